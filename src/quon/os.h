// What the quon CLI needs from the operating system, behind one neutral face.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace quon::os {

using EnvAdditions = std::vector<std::pair<std::string, std::string>>;

// Makes standard output and error write bytes unchanged ("\n" stays "\n" on
// Windows, where the C runtime's text mode would write "\r\n").
void use_binary_standard_streams();

// The command-line arguments after the program name, as UTF-8.
std::vector<std::string> command_line_arguments(int argc, char** argv);

// The value of environment variable `name` (UTF-8), or nothing when unset.
std::optional<std::string> environment_variable(const std::string& name);

// The running program's file as the operating system knows it (not argv[0]);
// empty when it cannot be found.
std::filesystem::path running_program();

// Replaces this process with `program`, passing `args` (without argv[0]) and
// this environment plus `additions`. A program file that is busy (still open
// for writing somewhere, as right after a copy) is tried again with a growing
// pause, about 1.6 s in all. Returns only on failure, with the reason.
// Where processes cannot be replaced (Windows), `program` runs as a child with
// our standard handles, ending with us, and we exit with its exit code.
std::string replace_process(const std::filesystem::path& program, const std::vector<std::string>& args,
                            const EnvAdditions& additions);

struct ChildExit {
  int code = 0;       // the child's exit code; 128 + signal number when a signal ended it
  std::string error;  // set when the child could not be started or waited for
};

// Runs `program` as a child sharing our standard streams, with this
// environment plus `additions`, and waits for it. SIGINT and SIGTERM that
// reach us meanwhile are passed on to it (on Windows the child, on our
// console, gets Ctrl+C and Ctrl+Break itself while we wait; it ends with us).
ChildExit run_child(const std::filesystem::path& program, const std::vector<std::string>& args,
                    const EnvAdditions& additions);

// Replaces the file at `path` with `text` so that after a crash or power
// loss it holds the old or the new text, whole: writes a temporary file
// beside it, flushes it to disk, renames it over `path`, flushes the folder.
// Returns "" on success, else the failed operation, the file and the system's
// reason; no temporary file is left behind.
std::string write_file_durably(const std::filesystem::path& path, std::string_view text);

std::uint64_t current_pid();

// Whether a process with this id exists (also one we may not signal).
bool process_alive(std::uint64_t pid);

// Makes SIGINT and SIGTERM (Windows: Ctrl+C, Ctrl+Break, console close) wait
// for sleep_or_signal instead of killing us.
void hold_stop_signals();

// Sleeps for `seconds`, or less when SIGINT/SIGTERM arrives (after
// hold_stop_signals). Returns the signal's number, or 0 when the time passed.
int sleep_or_signal(double seconds);

}  // namespace quon::os
