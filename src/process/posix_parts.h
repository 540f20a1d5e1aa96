// The hooks between the POSIX process runner's portable core
// (process_posix.cc) and the parts each system or build flavour supplies
// (inside the process component only). Linux's accelerations live in
// *_linux.cc, macOS's parts in *_macos.cc, the portable flavour's plain twins
// in *_portable.cc; what only the system can tell (its process list) in a
// file named for the system, used by every flavour built for it.
#pragma once

#include <spawn.h>
#include <sys/types.h>

#include <cstddef>
#include <cstdint>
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
  // Linux only: a cgroup (its directory, and its cgroup.procs opened for
  // writing), or -1 for both, where the child is born or moves itself first;
  // *cgroup_error (when not null) gets the error number, 0 when it is in it.
  int cgroup_dir_fd;
  int cgroup_procs_fd;
  int* cgroup_error;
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
// caller's signal mask is as it was when this returns.
std::variant<pid_t, StartFailure> start_child(const ChildStart& start);

// The step a start names when the program itself cannot be run (missing,
// not executable, not a program): "execve" or "posix_spawn".
extern const char* const program_step;

// Where children start with posix_spawn (macos, portable): what the system
// adds to the start, on top of a new session, an empty signal mask, every
// signal at its default action and the three descriptors placed. May add to
// `flags` (set on `attr` afterwards). 0, or the error number with `step`
// naming the call that failed.
int add_spawn_options(posix_spawnattr_t* attr, posix_spawn_file_actions_t* actions, short& flags,
                      const char*& step);

// ---- Descriptors and waits ---------------------------------------------

// A pipe, both ends close-on-exec from the moment any child could start.
// 0, or the error number; `operation` names the failed call ("pipe2",
// "pipe", "fcntl").
int make_pipe(int fds[2], const char*& operation);

// A descriptor that becomes readable (for poll) once `pid`, a child of ours,
// has exited; the caller closes it. -1 where the flavour has none or the
// system refused: the core then looks for the exit with waitid(WNOHANG) at
// growing intervals.
int open_exit_watch(pid_t pid);

// Called once a capture's pipe has delivered a lot: may enlarge the pipe.
void enlarge_pipe(int fd);

// Whether a capture past a megabyte jumps to a large reserve with huge-page
// advice (advise_huge_pages) instead of plain doubling.
extern const bool large_capture_reserve;
void advise_huge_pages(void* p, std::size_t n);
// Maps the whole pages of [p, p + n) for writing in one call, ahead of the
// writes, where the system can (best effort: otherwise each page faults as
// it is written). Only for the large reserve.
void populate_for_writing(void* p, std::size_t n);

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

// The symbolic name of an error number ("ENOENT"), or "E?".
const char* error_name(int err);

// ---- Leftovers of a run ------------------------------------------------

// The flavour's way of finding what a run's child left behind beyond its
// process group (which the core ends and reports itself). One per run, on
// the run's thread. `child` is the run's child: the id of its session and
// process group. What is found is noted with note_leak and killed.
class RunLeaks {
 public:
  explicit RunLeaks(std::uint64_t serial);
  ~RunLeaks();
  RunLeaks(const RunLeaks&) = delete;
  RunLeaks& operator=(const RunLeaks&) = delete;

  // Under the start gate's shared side, right before start_child: fills the
  // flavour's fields of `start`.
  void before_start(ChildStart& start);
  // Under the same hold, once the child started.
  void started(pid_t child);
  // After the gate is released, for a child that started.
  void after_start();
  // The time limit passed, or the output went over its limit, and the
  // child's group was killed.
  void on_limit(pid_t child);
  // The child exited, ended by its limit or an interrupt.
  void on_early_exit(pid_t child);
  // The child exited and something kept its pipes open past the grace.
  void on_held_open(pid_t child);
  // Waiting failed; the child's group was killed and it is about to be reaped.
  void on_failure(pid_t child);
  // The child is about to be reaped.
  void before_reap(pid_t child);
  // The child is reaped; its pid may be reused.
  void reaped();
  // After the run's end (the child reaped): the last look. `killed`: its
  // group was ended by the limit, an interrupt or the grace.
  void after_run(pid_t child, bool killed);
  // After a wait failure (the child reaped).
  void after_failure();
  // Whether the core's own look at the child's group at the grace's end
  // notes what it finds (false where this already did).
  bool core_reports_group() const;

 private:
  struct State;
  std::unique_ptr<State> state_;
};

// Notes a leftover on the calling thread's leak report (pid (command)).
void note_leak(const std::string& member);
// Notes one that no run could be told to own.
void note_unattributed(const std::string& member);
// "pid (command)", the command name escaped for one line (platform::printable).
std::string describe_process(const ProcessInfo& p);

// The process groups of the runs being waited for right now, killed by
// terminate_all_running; whether it was called.
bool is_terminating();

}  // namespace process::detail
