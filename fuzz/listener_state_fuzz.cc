// Fuzzes the listener state reader of quon.exe as the CLI uses it:
// quon::parse_listener_state and quon::listener_alive (the one reader of
// `list`, the duplicate guard and a leaving listener) on raw bytes, then
// `quon list --all` reading the same bytes as a listener's info.json. Neither
// may throw; the listing must say what the reader says.
#include <csignal>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>

#include "fuzz/require.h"
#include "fuzz/sandbox.h"
#include "platform/process_facts.h"
#include "quon/app.h"

namespace fs = std::filesystem;

namespace {

constexpr const char* listener_id = "fuzzed";

struct Sandbox {
  fuzz::SandboxDir dir{"listener_state_fuzz"};
  fs::path root = dir.root(), info = root / "quonery" / listener_id / "info.json";
  Sandbox() { fs::create_directories(info.parent_path()); }
};

Sandbox& sandbox() {
  static Sandbox box;
  return box;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string text(reinterpret_cast<const char*>(data), size);
  const auto state = quon::parse_listener_state(text);

  const Sandbox& box = sandbox();
  {
    std::ofstream out(box.info, std::ios::binary | std::ios::trunc);
    out << text;
    FUZZ_REQUIRE(static_cast<bool>(out.flush()));
  }
  quon::Output out, err;
  quon::Host host;
  host.getenv = [&](const std::string& name) -> std::optional<std::string> {
    if (name == "KVT_HOME") return box.root.string();
    return std::nullopt;
  };
  host.out = &out;
  host.err = &err;
  host.flush = [] {};
  FUZZ_REQUIRE(quon::run({"list", "--all"}, host) == quon::exit_ok);

  // A listener is online when its recorded process lives and it did not
  // mark itself stopped; an unreadable state is not listed at all.
  std::string expected;
  if (state) {
    const bool online = quon::listener_alive(*state);
    // Alive needs a live pid, not marked stopped, and a start time that (when
    // recorded) matches the process's own.
    if (online) {
      FUZZ_REQUIRE(state->pid && !state->stopped && platform::process_alive(*state->pid));
      const auto start = platform::process_start_time(*state->pid);
      FUZZ_REQUIRE(!state->pid_start_time || !start || *start == *state->pid_start_time);
    }
    expected = std::string(listener_id) + (online ? "\tonline" : "\toffline") +
               (state->pid ? "\tpid " + std::to_string(*state->pid) : "") + "\n";
  }
  FUZZ_REQUIRE(out.take() == expected);
  return 0;
}
