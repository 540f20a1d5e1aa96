// Runs a program as a child process to completion and captures its output.
// Safe to use from many threads at once: every descriptor or handle it opens
// reaches its own child only (close-on-exec from birth on POSIX, and nothing
// beyond the three standard streams reaches a child: Linux marks the rest
// close-on-exec in the child, macOS starts it with nothing inherited by
// default, the portable build closes the rest in the child; an explicit
// inheritance list on Windows), and the process environment is never changed.
#pragma once

#include <chrono>
#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "platform/error.h"

namespace process {

// How long output is still read after the child has exited while some other
// process (a descendant) keeps the output pipes open. Then the child's process
// group (on Windows: its job object) is ended and what was read so far is
// returned.
inline constexpr std::chrono::milliseconds output_grace{100};

// One of the child's two captured output streams.
enum class OutputStream { standard_output, standard_error };

// A program to run once: an absolute path (never looked up on PATH), its
// arguments in order, variables added to the inherited environment (a later
// one replaces an earlier one and an inherited one of the same name; on
// Windows names compare without letter case), an optional time limit on the
// wait for the child's exit, and an optional limit on the output kept of
// each stream (see output_limit).
class Command {
 public:
  explicit Command(std::filesystem::path program) : program_(std::move(program)) {}

  Command& arg(std::string value) {
    args_.push_back(std::move(value));
    return *this;
  }
  Command& args(const std::vector<std::string>& values) {
    args_.insert(args_.end(), values.begin(), values.end());
    return *this;
  }
  Command& env(std::string name, std::string value) {
    env_.emplace_back(std::move(name), std::move(value));
    return *this;
  }
  Command& env(std::string name, const char* value) { return env(std::move(name), std::string(value)); }
  Command& env(std::string name, const std::filesystem::path& value) { return env(std::move(name), value.string()); }
  Command& time_limit(std::chrono::milliseconds limit) {
    time_limit_ = limit;
    return *this;
  }
  // At most `bytes_per_stream` bytes of each output stream are kept: the
  // first ones. A stream that delivers exactly that many is within it; once
  // one delivers more (one byte more is enough), the child's process group
  // (Windows: its job) is ended as at the time limit, what either stream
  // delivers beyond the limit is read and dropped, and the run returns
  // normally with RunResult::output_over_limit set. So a child that writes
  // without end costs memory in proportion to the limit (at most about twice
  // it per stream), never to its output. Without it (the default) every
  // byte is kept.
  Command& output_limit(std::size_t bytes_per_stream) {
    output_limit_ = bytes_per_stream;
    return *this;
  }

  const std::filesystem::path& program() const { return program_; }
  const std::vector<std::string>& arguments() const { return args_; }
  const std::vector<std::pair<std::string, std::string>>& environment_additions() const { return env_; }
  const std::optional<std::chrono::milliseconds>& limit() const { return time_limit_; }
  // Absent: unlimited.
  const std::optional<std::size_t>& max_output() const { return output_limit_; }

 private:
  std::filesystem::path program_;
  std::vector<std::string> args_;
  std::vector<std::pair<std::string, std::string>> env_;
  std::optional<std::chrono::milliseconds> time_limit_;
  std::optional<std::size_t> output_limit_;
};

struct RunResult {
  std::optional<int> exit_code;     // absent when the child was ended by a signal
  std::optional<int> signal;        // the signal that ended it, when one did
  // Everything written, in order; with an output limit, the first bytes up
  // to it. Empty when reading the stream failed (a read error, not its end):
  // the stream then counts as empty, not as an error of the run, and is no
  // longer read (the child sees a broken pipe if it writes to it again).
  std::string stdout_bytes;
  std::string stderr_bytes;
  bool timed_out = false;           // the time limit passed and the child was ended
  bool output_held_open = false;    // a descendant kept the pipes open past output_grace
  // The first stream that delivered more than the output limit; the child
  // (its process group, on Windows its job) was then ended as at the time
  // limit, and the exit status is the one the system reports for that
  // (unless the child had exited already).
  std::optional<OutputStream> output_over_limit;
  // The processes this run found still alive after its child had exited
  // (each was killed) and could tell as its own: those left in the child's
  // process group (Windows: its job) or session and, with adopt_orphans,
  // descendants traced to the run (see LeakControl). Each as "pid (command)",
  // separated by ", ", the command (a name the process chose) with control
  // characters, line separators and the characters that reorder or hide
  // text, backslashes and bytes that are not UTF-8 escaped (\n, \x1b,
  // \u2028, \\, \xff): one line, whatever the names hold; an ordinary name as
  // it is. Empty when there were none.
  std::string leftovers;
};

// Starts the child with standard input a pipe that is closed at once (it sees
// end of input), reads both output pipes to their end while waiting, and
// returns once the child has exited and its output is read. With a time limit
// the child's process group is killed when the limit passes (on Windows its
// job is ended and the exit code is 1); that is a normal result, not an
// error. So is output past the command's output limit (see output_limit).
// Descendants still in the child's process group (job) when it ends are
// killed too, so a run leaves no process behind. On POSIX the child leads
// a session of its own and is killed when this process dies, however it dies
// (Linux: always; macOS and the portable build: once adopt_orphans is in
// force, which on every POSIX system also ends everything still in its
// session then; Windows: its job is closed then). Never throws for
// operating-system failures; returns the error instead.
//
// The error (the child could not be started or waited for): the step that
// failed (operation, e.g. "execve"), its object (the program, a pid), the
// system's error number, its symbolic name (POSIX: "ENOENT"; empty on
// Windows) and its text. describe() gives "execve /usr/bin/x: No such file or
// directory (os error 2, ENOENT)"; without a kind: "CreateProcessW
// C:\x\quon.exe: The system cannot find the file specified. (os error 2)".
platform::Result<RunResult> run(const Command& command);

// Kills the process groups (Windows: jobs) of every child being waited for
// right now, from any thread; their runs then return as ended by a signal (on
// Windows with exit code 1), and descendants that left the group are ended as
// those runs finish (with adopt_orphans). For interrupt handling.
void terminate_all_running();

// How adopted descendants are traced back to their run.
enum class LeakControl {
  // POSIX without adopt_orphans: only the child's process group and session
  // are ended and reported.
  none,
  // Linux: each run's child starts in a cgroup (v2) of its own, below one the
  // harness makes in its own cgroup. Every descendant stays in it however it
  // detaches (new session, double fork, empty environment), so the run's
  // leftovers are exactly its cgroup's members: ended together (cgroup.kill)
  // and reported on the run.
  cgroup,
  // Linux without a usable cgroup v2 (not mounted, read-only, not delegated
  // to us): each child leads a session of its own, and a descendant still in
  // that session is the run's. One that left it (setsid) is the run's only
  // when no other run was going when it started; otherwise it is ambiguous:
  // ended once no running run could own it (none that started before it is
  // still going) and reported on take_unattributed_leak_report, never on a run.
  // A watchdog ends everything in the sessions of the children still running
  // once this process is gone, even by SIGKILL; what left them survives.
  session,
  // macOS, and the portable build on Linux: no subreaper. Each child
  // leads a session of its own; whatever is still in that session when the
  // run ends, times out or is interrupted (found in the system's process
  // list) is the run's: noted on its RunResult::leftovers and ended. A descendant
  // that left the session (setsid, a double fork into a new session) is not
  // seen and outlives the run. A watchdog process ends everything in the
  // session of every running child once this process is gone, even by
  // SIGKILL; what left that session is not reached then.
  session_only,
  // Windows, always: every child runs in a job of its own that holds its
  // descendants whatever they do, and is ended when its last handle closes
  // (kill-on-close, so also when the harness dies).
  job,
};

// Makes this process the reaper of its orphaned descendants (Linux: a child
// subreaper), so that a descendant that leaves its run's process group (setsid,
// setpgid, a double fork) is still found, ended and reported when its run
// finishes (on RunResult::leftovers), and counts toward time limits and
// terminate_all_running. With
// `per_run_cgroup` (Linux) each run gets a cgroup of its own where the system
// lets us make one, else the session rule applies (see LeakControl); the
// harness's cgroup goes with this process's exit. Without a subreaper
// (macOS, the portable build) it turns on `session_only` instead, and never
// fails. On POSIX, in every mode, it starts a watchdog process that, once
// this process is gone (even by SIGKILL), ends everything in the sessions of
// the children still running and, with cgroups, whatever is in the harness's
// cgroup; where the system refuses one, those sessions may outlive a killed
// process. Call it once, before the first run and before any other thread
// starts. Children the program already has then (a wrapper's `tee` that ran
// it in its place) are never taken for orphans: not ended, reported or
// reaped; any it starts later other than through run() would be.
// Returns the error when the system refuses to make us a subreaper; runs
// then work as without it.
std::optional<platform::Error> adopt_orphans(bool per_run_cgroup = true);

// The mode in force. POSIX: `none` until adopt_orphans took effect; then on
// Linux `cgroup`, which may fall back to `session` when the system refuses to
// place a child in its cgroup; on macOS and the portable build
// `session_only`. Windows: always `job`.
LeakControl leak_control();

// Describes, and clears, the adopted descendants that no single run could be
// told to own, which were ended once no running run could own them: for the
// run as a whole. Same form as RunResult::leftovers. Any thread.
std::string take_unattributed_leak_report();

// Ends every adopted descendant still alive (those kept because a running run
// might own them), noting them on take_unattributed_leak_report. For after the
// last run; runs started afterwards work as before.
void end_remaining_orphans();

// Held (exclusively) from the open of a program file for writing until its
// close: no child starts meanwhile, so no child's copy of the descriptor table
// holds the file open for writing when something tries to execute it (which
// would fail with ETXTBSY). Children start under the shared side; a waiting
// writer goes before new starts.
class ProgramWriteLock {
 public:
  ProgramWriteLock();
  ~ProgramWriteLock();
  ProgramWriteLock(const ProgramWriteLock&) = delete;
  ProgramWriteLock& operator=(const ProgramWriteLock&) = delete;
};

}  // namespace process
