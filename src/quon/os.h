// What the quon CLI needs from the operating system that is the CLI's own:
// its arguments and environment, its standard streams, replacing itself and
// running a child, waiting for a stop signal. Files, folders and facts about
// processes come from the platform layer (platform/folder.h,
// platform/process_facts.h).
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "platform/error.h"

namespace quon::os {

using EnvAdditions = std::vector<std::pair<std::string, std::string>>;

// Maps the program's own code and read-only data into this process in one
// call, so that a short run takes no page fault for each part of the program
// it reaches (where a fault is dear, as on some virtual machines, those
// faults are most of a start). Best effort: does nothing where the system
// offers no such call.
void map_program_code();

// Makes standard output and error write bytes unchanged ("\n" stays "\n" on
// Windows, where the C runtime's text mode would write "\r\n").
void use_binary_standard_streams();

// The command-line arguments after the program name, as UTF-8.
std::vector<std::string> command_line_arguments(int argc, char** argv);

// The value of environment variable `name` (UTF-8), or nothing when unset.
std::optional<std::string> environment_variable(const std::string& name);

// Replaces this process with `program`, passing `args` (without argv[0]) and
// this environment plus `additions`. A program file that is busy (still open
// for writing somewhere, as right after a copy) is tried again with a growing
// pause, about 1.6 s in all. Returns only on failure, with the reason
// ("execve /x: No such file or directory (os error 2)").
// Where processes cannot be replaced (Windows), `program` runs as a child with
// our standard handles, ending with us, and we exit with its exit code.
platform::Error replace_process(const std::filesystem::path& program, const std::vector<std::string>& args,
                                const EnvAdditions& additions);

struct ChildExit {
  int code = 0;                          // the child's exit code; 128 + signal number when a signal ended it
  std::optional<platform::Error> error;  // set when the child could not be started or waited for
};

// Runs `program` as a child sharing our standard streams, with this
// environment plus `additions`, and waits for it. SIGINT and SIGTERM that
// reach us meanwhile are passed on to it (on Windows the child, on our
// console, gets Ctrl+C and Ctrl+Break itself while we wait; it ends with us).
ChildExit run_child(const std::filesystem::path& program, const std::vector<std::string>& args,
                    const EnvAdditions& additions);

// Sleeps for the whole of `milliseconds`, resuming when a signal handler
// interrupts the sleep.
void pause_ms(long milliseconds);

// Makes SIGINT and SIGTERM (Windows: Ctrl+C, Ctrl+Break, console close) wait
// for sleep_or_signal instead of killing us.
void hold_stop_signals();

// Sleeps for `seconds`, or less when SIGINT/SIGTERM arrives (after
// hold_stop_signals); a stop signal that is already pending is taken however
// short the time, even 0. Other signals' handlers do not end the sleep early.
// Returns the signal's number, or 0 when the time passed.
int sleep_or_signal(double seconds);

}  // namespace quon::os
