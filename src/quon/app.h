// The quon CLI: command dispatch, the handoff rules and the listener.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "handoff/decision.h"
#include "platform/printable.h"

namespace quon {

// Exit codes.
inline constexpr int exit_ok = 0;
inline constexpr int exit_failure = 1;       // also: the listener id is held (DUPLICATE)
inline constexpr int exit_defer = 2;         // under a wrapper, a newer copy should take over
inline constexpr int exit_bubble = 42;       // as a handoff child, a newer copy should take over
inline constexpr int exit_usage = 64;        // bad command line (EX_USAGE)
inline constexpr int exit_internal = 70;     // an unexpected error ended the command (EX_SOFTWARE)

// Text the CLI writes to one stream, held until the host's flush hands it
// on. Not an std::ostream: building one sets up locales, which costs more
// than the rest of a one-shot command's start-up.
class Output {
 public:
  Output& operator<<(std::string_view text) {
    text_.append(text);
    return *this;
  }
  Output& operator<<(const char* text) { return *this << std::string_view(text); }
  Output& operator<<(const std::string& text) { return *this << std::string_view(text); }
  Output& operator<<(char c) {
    text_.push_back(c);
    return *this;
  }
  template <typename Integer>
    requires(std::is_integral_v<Integer> && !std::is_same_v<Integer, char> && !std::is_same_v<Integer, bool>)
  Output& operator<<(Integer n) {
    return *this << std::to_string(n);
  }
  // Hands over what was written so far and starts empty again.
  std::string take() { return std::exchange(text_, {}); }

 private:
  std::string text_;
};

// What the CLI reads and where it writes. main() wires the process's own
// environment and streams; tests and tools may wire others.
struct Host {
  std::function<std::optional<std::string>(const std::string& name)> getenv;
  // Decides the handoff; `find_self` names the running program's file.
  using FindSelf = std::filesystem::path (*)();
  std::function<handoff::HandoffProbe(const std::filesystem::path& home, FindSelf find_self)> find_handoff =
      static_cast<handoff::HandoffProbe (*)(const std::filesystem::path&, FindSelf) noexcept>(handoff::find_pending_handoff);
  Output* out = nullptr;
  Output* err = nullptr;
  // Called before this process is replaced or lets a child write to its
  // streams, after each listener pulse and before the command returns:
  // whatever was written must be out.
  std::function<void()> flush;
};

// Runs the command line `args` (without the program name); returns the exit code.
int run(const std::vector<std::string>& args, const Host& host);

// Whether `id` can name a listener folder and be printed on one line: valid
// UTF-8, not empty, at most 128 bytes, not "." or "..", without '/', '\',
// control characters (C0, DEL, C1; so no NUL, tab, line break or escape) and
// characters that reorder, break or hide text when shown (bidirectional
// controls and marks, U+2028/U+2029, the byte order mark U+FEFF).
bool valid_listener_id(std::string_view id);

// How a listener id, a path or a message naming one is printed, so that it
// cannot forge or hide output: ids escape their backslashes, paths keep them
// (platform/printable.h).
using platform::Backslashes;
using platform::printable;

// What a listener's info.json records, as the CLI reads it.
struct ListenerState {
  std::optional<std::uint64_t> pid;             // set when "pid" is an unsigned integer
  std::optional<std::uint64_t> pid_start_time;  // "pid_start_time", likewise (older files lack it)
  bool stopped = false;                         // "state" is the string "stopped"
};

// Reads the text of an info.json: nothing when it is not a JSON object; any
// member of another type than expected reads as absent. Never throws. This is
// the reader `list`, the duplicate guard and a leaving listener use.
std::optional<ListenerState> parse_listener_state(std::string_view text) noexcept;

// Whether the state names a live listener: a pid is recorded, the state is
// not marked stopped, that process exists and, when the state records its
// start time, the process with that pid started then (else the pid was
// given to another process after the listener died).
bool listener_alive(const ListenerState& state);

}  // namespace quon
