// The quon CLI: command dispatch, the handoff rules and the listener.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <ostream>
#include <string>
#include <string_view>
#include <vector>

#include "handoff/pending.h"

namespace quon {

// Exit codes.
inline constexpr int exit_ok = 0;
inline constexpr int exit_failure = 1;       // also: the listener id is held (DUPLICATE)
inline constexpr int exit_defer = 2;         // under a wrapper, a newer copy should take over
inline constexpr int exit_bubble = 42;       // as a handoff child, a newer copy should take over
inline constexpr int exit_usage = 64;        // bad command line (EX_USAGE)

// What the CLI reads and where it writes. main() wires the process's own
// environment and streams; tests and tools may wire others.
struct Host {
  std::function<std::optional<std::string>(const std::string& name)> getenv;
  std::function<handoff::HandoffProbe(const std::filesystem::path& home, const std::filesystem::path& self)>
      find_handoff = handoff::find_pending_handoff;
  std::ostream* out = nullptr;
  std::ostream* err = nullptr;
  // Called before this process is replaced or lets a child write to its
  // streams, and after each listener pulse: whatever was written must be out.
  std::function<void()> flush;
};

// Runs the command line `args` (without the program name); returns the exit code.
int run(const std::vector<std::string>& args, const Host& host);

// Whether `id` can name a listener folder: one path component, not "." or
// "..", no separator, no NUL, not empty, at most 128 bytes.
bool valid_listener_id(const std::string& id);

// What a listener's info.json records, as the CLI reads it.
struct ListenerState {
  std::optional<std::uint64_t> pid;  // set when "pid" is an unsigned integer
  bool stopped = false;              // "state" is the string "stopped"
};

// Reads the text of an info.json: nothing when it is not a JSON object; any
// member of another type than expected reads as absent. Never throws.
std::optional<ListenerState> parse_listener_state(std::string_view text) noexcept;

}  // namespace quon
