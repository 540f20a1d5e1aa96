// What a test case is to the runner, and how a case body fails.
#pragma once

#include <cstdint>
#include <exception>
#include <functional>
#include <string>

namespace runner {

// Where a case is defined: the file, and the line and column span of its name.
struct SourceLocation {
  const char* file = "";  // static text (the compiler's file name): no copy per case
  std::uint32_t line = 0;
  std::uint32_t start_col = 0;  // column of the name's first character, from 1
  std::uint32_t end_col = 0;    // one past its last character
};

struct TestCase {
  std::string name;
  bool ignored = false;
  std::string ignore_message;  // empty when the case is ignored without a reason
  SourceLocation location;
  std::function<void()> body;  // passes by returning; fails by throwing
};

// Thrown by a failed check (runner::fail, runner/check.h): the case ends,
// and the runner reports `message` exactly as given.
class CheckFailure : public std::exception {
 public:
  explicit CheckFailure(std::string message) : message_(std::move(message)) {}
  const char* what() const noexcept override { return message_.c_str(); }
  const std::string& message() const noexcept { return message_; }

 private:
  std::string message_;
};

// Notes that the run leaves `path` behind: something a case made and could
// not remove, for `reason` (the system's). Never fails a case: once the cases
// have ended, the run says so on stderr ("warning: could not remove PATH:
// REASON") and in the JSON and JUnit reports, and under --leak fail the run
// fails. Outside a run the warning goes to stderr at once. Safe from any
// thread; nothing is lost but on running out of memory.
void note_left_behind(std::string path, std::string reason) noexcept;

// Notes on the running case processes it left running, which were ended:
// `description` as "pid (command), ..." (a child process run's leftovers).
// After the case the runner reports everything noted on it in one line,
// "left running after the case ended, and ended: a, b", beside its outcome,
// or under --leak fail as its failure when it passed. Call it on the case's
// own thread; outside a case, and for an empty description, it does nothing.
void note_leftovers(const std::string& description);

}  // namespace runner
