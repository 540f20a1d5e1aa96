#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <cstring>

#include "quon/os.h"

extern char** environ;

namespace quon::os {
namespace {

struct Argv {
  std::vector<std::string> storage;
  std::vector<char*> pointers;
  char** data() { return pointers.data(); }
};

Argv make_argv(const std::filesystem::path& program, const std::vector<std::string>& args) {
  Argv a;
  a.storage.push_back(program.string());
  a.storage.insert(a.storage.end(), args.begin(), args.end());
  for (auto& s : a.storage) a.pointers.push_back(s.data());
  a.pointers.push_back(nullptr);
  return a;
}

Argv make_envp(const EnvAdditions& additions) {
  Argv e;
  for (char** p = environ; p && *p; ++p) {
    std::string_view entry(*p);
    std::string_view name = entry.substr(0, entry.find('='));
    bool replaced = false;
    for (const auto& [n, v] : additions) replaced |= n == name;
    if (!replaced) e.storage.emplace_back(entry);
  }
  for (const auto& [n, v] : additions) e.storage.push_back(n + "=" + v);
  for (auto& s : e.storage) e.pointers.push_back(s.data());
  e.pointers.push_back(nullptr);
  return e;
}

sigset_t stop_signals() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  return set;
}

}  // namespace

void use_binary_standard_streams() {}

std::vector<std::string> command_line_arguments(int argc, char** argv) {
  return std::vector<std::string>(argv + 1, argv + argc);
}

std::optional<std::string> environment_variable(const std::string& name) {
  const char* v = std::getenv(name.c_str());
  return v ? std::optional<std::string>(v) : std::nullopt;
}

std::filesystem::path running_program() {
  std::error_code ec;
  auto p = std::filesystem::read_symlink("/proc/self/exe", ec);
  return ec ? std::filesystem::path() : p;
}

std::string replace_process(const std::filesystem::path& program, const std::vector<std::string>& args,
                            const EnvAdditions& additions) {
  Argv argv = make_argv(program, args);
  Argv envp = make_envp(additions);
  ::execve(argv.data()[0], argv.data(), envp.data());
  return std::string("execve ") + program.string() + ": " + std::strerror(errno);
}

ChildExit run_child(const std::filesystem::path& program, const std::vector<std::string>& args,
                    const EnvAdditions& additions) {
  Argv argv = make_argv(program, args);
  Argv envp = make_envp(additions);
  const sigset_t stops = stop_signals();
  sigset_t previous;
  pthread_sigmask(SIG_BLOCK, &stops, &previous);
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  sigset_t empty;
  sigemptyset(&empty);
  posix_spawnattr_setsigmask(&attr, &empty);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK);
  pid_t pid = -1;
  const int rc = ::posix_spawn(&pid, argv.data()[0], nullptr, &attr, argv.data(), envp.data());
  posix_spawnattr_destroy(&attr);
  ChildExit exit;
  if (rc != 0) {
    pthread_sigmask(SIG_SETMASK, &previous, nullptr);
    exit.error = std::string("posix_spawn ") + program.string() + ": " + std::strerror(rc);
    return exit;
  }
  for (;;) {
    int status = 0;
    pid_t done = ::waitpid(pid, &status, WNOHANG);
    if (done == pid) {
      exit.code = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
      break;
    }
    if (done < 0 && errno != EINTR) {
      exit.error = std::string("waitpid: ") + std::strerror(errno);
      break;
    }
    timespec tick{0, 50'000'000};
    const int sig = ::sigtimedwait(&stops, nullptr, &tick);
    if (sig > 0) ::kill(pid, sig);
  }
  pthread_sigmask(SIG_SETMASK, &previous, nullptr);
  return exit;
}

std::uint64_t current_pid() { return static_cast<std::uint64_t>(::getpid()); }

bool process_alive(std::uint64_t pid) {
  if (pid == 0 || pid > static_cast<std::uint64_t>(INT32_MAX)) return false;
  return ::kill(static_cast<pid_t>(pid), 0) == 0 || errno == EPERM;
}

void hold_stop_signals() {
  const sigset_t stops = stop_signals();
  pthread_sigmask(SIG_BLOCK, &stops, nullptr);
}

int sleep_or_signal(double seconds) {
  const sigset_t stops = stop_signals();
  timespec now{};
  clock_gettime(CLOCK_MONOTONIC, &now);
  const double deadline = static_cast<double>(now.tv_sec) + now.tv_nsec / 1e9 + seconds;
  for (;;) {
    clock_gettime(CLOCK_MONOTONIC, &now);
    const double left = deadline - (static_cast<double>(now.tv_sec) + now.tv_nsec / 1e9);
    if (left <= 0) return 0;
    timespec wait{};
    wait.tv_sec = static_cast<time_t>(left);
    wait.tv_nsec = static_cast<long>((left - std::floor(left)) * 1e9);
    const int sig = ::sigtimedwait(&stops, nullptr, &wait);
    if (sig > 0) return sig;
    if (errno == EAGAIN) return 0;
    // EINTR: some other signal was handled; wait for the time that is left.
  }
}

}  // namespace quon::os
