// Running the CLI under test once and checking what it did. A failed step or
// check ends the running case (runner::fail) with the message given.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "process/process.h"

namespace checks {

// One finished run of the CLI, decoded.
struct CliOutput {
  int exit_code = -1;        // -1 when the child ended without one (a signal)
  std::string stdout_text;   // decoded with decode_utf8_lossy
  std::string stderr_text;
  std::optional<int> signal;  // the signal that ended the child, when one did
  bool timed_out = false;     // the child was stopped at its time limit
};

// How a run that did not end by itself ended, for failure messages:
// "ended by signal 11 (SIGSEGV)", "stopped at its time limit (signal 9,
// SIGKILL)", or on Windows "ended by exception 0xC0000005". Empty when the
// child exited by itself.
std::string describe_forced_end(const CliOutput& output);

// Runs `command` to completion. When it cannot be started or waited for, the
// case ends with "<run_failure_text>: <the error's description>".
CliOutput run_cli(const process::Command& command, std::string_view run_failure_text);

// Containment and absence: plain byte-for-byte substring tests. On failure
// the case ends with `message` exactly.
void check_contains(std::string_view text, std::string_view needle, std::string_view message);
void check_absent(std::string_view text, std::string_view needle, std::string_view message);

}  // namespace checks
