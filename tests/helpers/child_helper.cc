// A child program for the process-runner tests, switched by its first argument.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>

#include "helpers/child_os.h"

int main(int argc, char** argv) {
  const std::vector<std::string> args = child_os::arguments(argc, argv);
  const std::string mode = args.size() > 1 ? args[1] : "";
  auto arg = [&](std::size_t i) { return i < args.size() ? args[i] : std::string(); };
  auto print = [](const std::string& text) { child_os::write_all(1, text.data(), text.size()); };
  if (mode == "exit") return std::atoi(arg(2).c_str());
  if (mode == "args") {
    for (std::size_t i = 2; i < args.size(); ++i) print("[" + args[i] + "]\n");
    return 0;
  }
  if (mode == "env") {
    const char* v = std::getenv(arg(2).c_str());
    print(v ? v : "<unset>");
    return 0;
  }
  if (mode == "environ") {
    for (const auto& entry : child_os::environment_entries()) print(entry + "\n");
    return 0;
  }
  if (mode == "stdin") {
    print("read " + std::to_string(child_os::read_all_input()) + " bytes\n");
    return 0;
  }
  if (mode == "write") {
    // Interleaves N bytes to stdout and M bytes to stderr in 64 KiB chunks of
    // a pattern, so that a reader that does not drain both would block.
    std::size_t out = std::strtoull(arg(2).c_str(), nullptr, 10), err = std::strtoull(arg(3).c_str(), nullptr, 10);
    std::string chunk(1 << 16, '\0');
    for (std::size_t i = 0; i < chunk.size(); ++i) chunk[i] = static_cast<char>('a' + i % 26);
    while (out > 0 || err > 0) {
      std::size_t o = std::min(out, chunk.size()), e = std::min(err, chunk.size());
      child_os::write_all(1, chunk.data(), o);
      child_os::write_all(2, chunk.data(), e);
      out -= o;
      err -= e;
    }
    return 0;
  }
  if (mode == "flood") {
    // Writes the same pattern as `write` without end, to stdout ("out") or
    // stderr ("err"), until it is ended (or a write fails).
    const int stream = arg(2) == "err" ? 2 : 1;
    std::string chunk(1 << 16, '\0');
    for (std::size_t i = 0; i < chunk.size(); ++i) chunk[i] = static_cast<char>('a' + i % 26);
    for (;;) child_os::write_all(stream, chunk.data(), chunk.size());
  }
  if (mode == "hex") {
    std::string bytes;
    const std::string hex = arg(2);
    for (std::size_t i = 0; i + 1 < hex.size(); i += 2) bytes += static_cast<char>(std::stoi(hex.substr(i, 2), nullptr, 16));
    print(bytes);
    return 0;
  }
  if (mode == "sleep") {
    std::this_thread::sleep_for(std::chrono::seconds(std::atoi(arg(2).c_str())));
    return 0;
  }
  if (mode == "kill-self") child_os::end_abruptly();
  if (mode == "grandchild") {
    // Leaves a grandchild that keeps stdout and stderr open for 60 s; then
    // sleeps the seconds given, if any.
    const int pid = child_os::start_sleeper();
    if (pid < 0) return 4;
    print("grandchild " + std::to_string(pid) + "\n");
    std::this_thread::sleep_for(std::chrono::seconds(std::atoi(arg(2).c_str())));
    return 0;
  }
  if (const int code = child_os::run_platform_mode(mode, argc, argv); code >= 0) return code;
  if (mode == "fds") {
    child_os::print_inherited(std::vector<std::string>(args.begin() + std::min<std::size_t>(2, args.size()), args.end()));
    return 0;
  }
  if (mode == "token") {
    // Echoes its argument on both streams: lets concurrent runs check that
    // each got its own output.
    const std::string line = arg(2) + "\n";
    child_os::write_all(1, line.data(), line.size());
    child_os::write_all(2, line.data(), line.size());
    return 0;
  }
  const std::string unknown = "child_helper: unknown mode '" + mode + "'\n";
  child_os::write_all(2, unknown.data(), unknown.size());
  return 64;
}
