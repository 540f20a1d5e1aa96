// Running the CLI under test once and checking what it did. A failed step or
// check ends the running case (runner::fail) with the message given.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "process/process.h"
#include "runner/check.h"

namespace checks {

// One finished run of the CLI, decoded.
struct CliOutput {
  int exit_code = -1;        // -1 when the child ended without one (a signal)
  std::string stdout_text;   // decoded with platform::decode_utf8_lossy
  std::string stderr_text;
  std::optional<int> signal;  // the signal that ended the child, when one did
};

// How a run that did not end by itself ended, for failure messages:
// "ended by signal 11 (SIGSEGV)", or on Windows "ended by exception
// 0xC0000005". Empty when the child exited by itself.
std::string describe_forced_end(const CliOutput& output);

// Runs `command` to completion. What the CLI left running (each ended by the
// process runner) is noted on the running case (runner::note_leftovers). The
// case ends, before any check of the output, with "<run_failure_text>: " and
// - the error's description, when the CLI cannot be started or waited for;
// - "the CLI wrote more than <limit> to standard output|standard error and was
//   stopped", when a stream passed the command's output limit;
// - "the CLI was stopped at its time limit of <limit>; stderr: <stderr>", when
//   its time limit passed.
CliOutput run_cli(const process::Command& command, std::string_view run_failure_text);

// Containment and absence: plain byte-for-byte substring tests. On failure
// the case ends with the message parts joined (runner::message_of), built
// only then.
template <typename... Message>
void check_contains(std::string_view text, std::string_view needle, const Message&... message) {
  runner::check(text.find(needle) != std::string_view::npos, message...);
}
template <typename... Message>
void check_absent(std::string_view text, std::string_view needle, const Message&... message) {
  runner::check(text.find(needle) == std::string_view::npos, message...);
}

}  // namespace checks
