// Starting a child process the runner's way on Linux (inside the process
// component only).
//
// The child is made with clone(CLONE_VM | CLONE_VFORK) on a stack inside the
// caller's own frame, as a posix_spawn does, but without mapping a fresh stack
// and unmapping it again for every start: on a virtual machine those two
// calls and the page faults between them cost more than the rest of the start.
#pragma once

#include <sys/types.h>

#include <variant>

namespace process::detail {

// What the child becomes. Every pointer must stay valid for the call.
struct ChildStart {
  const char* program;  // absolute path, given to execve as it is
  char* const* argv;    // null-terminated
  char* const* envp;    // null-terminated
  // Become the child's descriptors 0, 1 and 2. Each must be 3 or above, so
  // that placing one never overwrites another.
  int stdin_fd;
  int stdout_fd;
  int stderr_fd;
  // The caller's process id: the child dies with it (PR_SET_PDEATHSIG), and
  // exits at once if it is already gone by the time that is set.
  pid_t parent;
  // A cgroup (its directory, and its cgroup.procs opened for writing), or
  // -1 for both: the child is born there (clone3 with CLONE_INTO_CGROUP, on
  // x86-64 from Linux 5.7), else moves itself there first, so that
  // everything it starts is born inside. Where neither works the child still
  // runs; *cgroup_error (when not null) gets the error number, 0 when it is
  // in the cgroup.
  int cgroup_dir_fd;
  int cgroup_procs_fd;
  int* cgroup_error;
};

// The step of the start that failed and the system's error number.
struct StartFailure {
  const char* step;  // "clone", "prctl", "setsid", "dup2", "close_range" or "execve"
  int error;
};

// Starts `start.program` as a child that leads a session (and so a process
// group) of its own, dies with its parent,
// has the three given descriptors as its standard streams and no other
// descriptor open, every signal at its default action and none blocked.
// Returns the child's pid once it has begun running the program, or the step
// that failed; a child that failed before running the program has been
// reaped. Nothing of the caller's changes: its signal mask is back as it
// was when this returns.
std::variant<pid_t, StartFailure> start_child(const ChildStart& start);

// Marks every open descriptor from `lowest` up close-on-exec, by listing
// /proc/self/fd; the child's way on kernels without close_range (before
// 5.9). Uses system calls only, so it is safe in the vfork-like child.
// Returns 0, or the error number of the listing.
int mark_close_on_exec_by_listing(int lowest);

}  // namespace process::detail
