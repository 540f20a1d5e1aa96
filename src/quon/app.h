// The quon CLI: command dispatch, the handoff rules and the listener.
#pragma once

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
inline constexpr int exit_internal = 70;     // an unexpected error ended the command (EX_SOFTWARE)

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

// Whether `id` can name a listener folder and be printed on one line: valid
// UTF-8, not empty, at most 128 bytes, not "." or "..", without '/', '\'
// and control characters (C0, DEL, C1; so no NUL, tab, line break or escape).
bool valid_listener_id(std::string_view id);

}  // namespace quon
