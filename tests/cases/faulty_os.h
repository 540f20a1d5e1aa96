// The operating-system side of faulty_quon and of the tests that read what it
// did: leaving processes behind, ending as the system ends a crashed program,
// and how those ends look in the harness's messages. One file per platform.
#pragma once

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>

namespace faulty_os {

enum class Leftover {
  hold,    // keeps our standard output and error open
  orphan,  // its output streams closed
  escape,  // holds the streams and tries to leave the run (POSIX: a new session;
           // Windows: breakaway from the job)
  daemon,  // streams closed, and tries to leave the run as `escape` does
};

// Starts a descendant of this process that sleeps for a minute, and does not
// wait for it. Best effort: a leftover that cannot be started is none.
void leave_behind(Leftover kind);

// When this process was started by leave_behind as a separate program
// (Windows), sleeps for a minute and exits; otherwise returns at once.
void sleep_if_left_behind();

// When QUON_FAULT_PROCESS_DIR names a directory (Windows), notes this process
// there (one file per process: its id and creation time) so that a test can
// tell whether every process of a run has ended; POSIX tests find processes
// by their environment, and this does nothing there.
void note_process();

// When process `pid`, noted in `dir` as above, was created: it tells that
// process apart from a later one given the same id. Nothing when it was not
// noted (always on POSIX).
std::optional<std::chrono::system_clock::time_point> noted_creation(const std::filesystem::path& dir, int pid);

// Ends this process now as the system ends a crashed one: POSIX by signal
// `signal_number` (its default action, whatever handler or mask is in
// place); Windows with the exception status that stands for that signal
// (see the .cc). 0 means SIGKILL.
[[noreturn]] void end_forcibly(int signal_number);

// How the harness shows a CLI that end_forcibly(signal_number) ended: the
// exit code it reports ("-1" on POSIX, where there is none; the status as a
// signed number on Windows) and the forced-end description ("signal 9
// (SIGKILL)", "exception 0xC0000005"). Literal per platform; empty for a
// number the tests do not use.
std::string forced_exit_code(int signal_number);
std::string forced_end_description(int signal_number);

// Creates the directory `dir` holding one file, `stuck`, and makes `dir`
// impossible to remove as a program of the user's can: the file immutable
// (Linux: the immutable attribute, which needs root; macOS: the user's
// immutable flag) or, where that is refused and we are not root, `dir`
// without write permission. Returns whether `dir` can no longer be removed;
// false where no such way exists (Windows, root without the attribute).
bool make_undeletable(const std::filesystem::path& dir);

// Undoes make_undeletable, so that `dir` can be removed again.
void make_deletable(const std::filesystem::path& dir);

}  // namespace faulty_os
