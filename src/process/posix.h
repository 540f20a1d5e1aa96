// What the POSIX process runner's files share (inside the process component
// only): how a child starts, the system's process list, and leftover control.
//
// Where Linux has its own way and the plain POSIX way is what macOS and the
// portable build run, both live in files of their own and each is compiled
// to one side of HANDOFF_LINUX_WAYS (platform/build.h): start_child and
// Leftovers are defined in the `_linux` files when it is 1 and in the
// `_posix` files when it is 0, each file saying so in its one `#if`.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <variant>
#include <vector>

namespace process::detail {

// ---- Starting a child --------------------------------------------------

// What the child becomes. Every pointer must stay valid for the call.
struct ChildStart {
  const char* program;  // absolute path, run as it is
  char* const* argv;    // null-terminated
  char* const* envp;    // null-terminated
  // Become the child's descriptors 0, 1 and 2. Each must be 3 or above, so
  // that placing one never overwrites another.
  int stdin_fd;
  int stdout_fd;
  int stderr_fd;
  // The caller's process id (Linux: the child dies with it).
  pid_t parent;
  // Linux only: a cgroup's cgroup.procs opened for writing, or -1, which the
  // child moves itself into first; *cgroup_error (when not null) gets the
  // error number, 0 when it is in it.
  int cgroup_procs_fd = -1;
  int* cgroup_error = nullptr;
  // Linux only: where the child writes its pid once it leads its session,
  // before it runs the program (the watchdog's slot), or null.
  pid_t* session_slot = nullptr;
};

// The step of the start that failed and the system's error number.
struct StartFailure {
  const char* step;  // e.g. "posix_spawn", "clone", "setsid", "execve"
  int error;
};

// Starts `start.program` as a child that leads a session (and so a process
// group) of its own, has the three given descriptors as its standard streams
// and none of ours beyond them, every signal at its default action and none
// blocked. Returns its pid once it runs the program, or the step that failed
// (a child that failed before running the program has been reaped). The
// caller's signal mask is as it was when this returns. Linux: clone, in
// child_start_linux.cc; otherwise posix_spawn, in child_start_posix.cc.
std::variant<pid_t, StartFailure> start_child(const ChildStart& start);

// The step a start names when the program itself cannot be run (missing,
// not executable, not a program): "execve" or "posix_spawn".
extern const char* const program_step;

// Linux: marks every open descriptor from `lowest` up close-on-exec, by
// listing /proc/self/fd; the child's way on kernels without close_range
// (before 5.9). Uses system calls only, so it is safe in the vfork-like
// child. Returns 0, or the error number of the listing.
int mark_close_on_exec_by_listing(int lowest);

// Waits for `pid`, a child of ours, to end and reaps it (retrying EINTR);
// 0 or the waitpid error. `status` may be null.
int reap(pid_t pid, int* status);

// ---- The system's process list -----------------------------------------

// One process as the system lists it.
struct ProcessInfo {
  pid_t pid = 0;
  pid_t ppid = 0;
  pid_t pgid = 0;
  pid_t sid = 0;
  bool zombie = false;
  long long start = 0;  // when it started, in the system's own unit
  std::string comm;     // its command name, in parentheses, as the system gives it: "(child_helper)"
};

// One process, false when it is gone or cannot be read.
bool read_process(pid_t pid, ProcessInfo& out);

// Every process the system lists (zombies included); empty when it cannot.
std::vector<ProcessInfo> list_processes();

// "pid (command)", the command name escaped for one line (platform::printable).
std::string describe_process(const ProcessInfo& p);

// Kills process group `pgid`. With `report`, first notes there who other than
// its leader was in it (a look at the whole process list). The caller makes
// sure the group id is still ours: its leader unreaped, or members known to
// be there (a group id is not reused while the group has members).
void end_group(pid_t pgid, std::string* report);

// ---- The watchdog ------------------------------------------------------

// Starts the watchdog (watchdog_posix.cc), once, before any other thread
// starts: a process of ours in a session of its own that waits until this
// process is gone (an exit, or SIGKILL), then ends every process in the
// sessions named in the session slots at that moment (below), in rounds
// until a look at the process list finds none alive, then runs `at_end` (in
// the watchdog, with `keep_fd` still open there; -1 for none) and exits. At
// our exit it does that at once and is reaped. False, with nothing started,
// where the system refuses a pipe, shared memory or a process.
bool start_watchdog(std::function<void()> at_end, int keep_fd);

// Its pid (a child of ours that no run started), or -1.
pid_t watchdog_pid();

// The session slots: each holds 0 (free), session_slot_reserved, or the pid
// of a running child of ours, which leads its own session. A slot is emptied
// before its child is reaped, so it never names a pid that may be another
// process's.
inline constexpr pid_t session_slot_reserved = -1;

// A free slot, now reserved; null without a watchdog, or when all are taken
// (that many runs at once: this one is then not covered). A few atomic
// operations.
pid_t* reserve_session_slot();

// Names the session of a started child in `slot` (when not null); a child
// started the Linux way writes its own slot before it runs the program.
void name_session(pid_t* slot, pid_t session);

// Gives back a reserved or filled slot (when not null).
void release_session_slot(pid_t* slot);

// ---- Leftover control --------------------------------------------------

// Why a run ends its child's process group before the child's own end.
enum class Ending {
  limit,      // the time limit passed, or a stream went past the output limit
  held_open,  // the child exited and something kept its pipes open past the grace
  failure,    // waiting failed; the child is reaped next
};

// What one run's child leaves behind: found, noted on the run's report and
// ended. One per run, on the run's thread. Its events come in this order:
//
//   prepare(start)   once, under the start gate's shared side, right before
//                    start_child: fills where the child is born and where it
//                    names its session;
//   started(pid)     once, under the same hold, when the child runs the
//                    program: the run is registered from here on (for
//                    terminate_all_running and the sweep for orphans);
//   end(why)         at most once per Ending, in any order: the child's
//                    process group is ended (with what escaped it);
//   exited()         once, when the child's exit is seen: what escaped a
//                    group already ended (or ended by terminate_all_running)
//                    goes now, not after the grace;
//   reaping()        once, right before the child is reaped: nothing names
//                    its pid afterwards (the watchdog forgets it);
//   reaped()         once, after the reap: the last look; returns the report
//                    ("pid (command), ..."; empty when nothing was left).
//
// Linux (leftovers_linux.cc): a subreaper, cgroups or sessions with start
// times; otherwise (leftovers_posix.cc) sessions alone. Without
// adopt_orphans both end and report the child's process group only.
class Leftovers {
 public:
  explicit Leftovers(std::uint64_t serial);
  ~Leftovers();
  Leftovers(const Leftovers&) = delete;
  Leftovers& operator=(const Leftovers&) = delete;

  void prepare(ChildStart& start);
  void started(pid_t child);
  void end(Ending why);
  void exited();
  void reaping();
  std::string reaped();

 private:
  struct State;
  std::unique_ptr<State> state_;
};

}  // namespace process::detail
