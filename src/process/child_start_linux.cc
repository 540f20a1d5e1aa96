// Starting a child the Linux way: clone(CLONE_VM | CLONE_VFORK) on a stack
// inside the caller's own frame, as a posix_spawn does, but without mapping a
// fresh stack and unmapping it again for every start (on a virtual machine
// those two calls and the page faults between them cost more than the rest of
// the start); moving itself into the run's cgroup, dying with its parent
// (PR_SET_PDEATHSIG), its descriptors marked with close_range. The start is
// Linux's way only (HANDOFF_LINUX_WAYS); the descriptor listing is built on
// every Linux build, as its test runs there.
#include <fcntl.h>
#include <linux/close_range.h>
#include <sched.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <cstdint>

#include "platform/build.h"
#include "process/posix.h"

// The C library's own name for clone. ThreadSanitizer intercepts `clone`
// and treats the new process as a fork: it would reset its bookkeeping in the
// memory a child shares with us, and lose track of our threads.
extern "C" int __clone(int (*fn)(void*), void* stack, int flags, void* argument, ...);

// Code that runs in a child sharing our memory must not touch the
// sanitizers' shadow memory or their interceptors, nor anything else of ours
// (no allocation, no lock, no C++ library): it is left uninstrumented and
// calls the kernel only.
#define CHILD_CODE [[gnu::noinline, gnu::no_sanitize("address", "undefined", "thread")]]

namespace process::detail {

// One entry of getdents64, which the C library does not declare.
struct LinuxDirent64 {
  std::uint64_t ino;
  std::int64_t off;
  unsigned short reclen;
  unsigned char type;
  char name[1];
};

#if HANDOFF_LINUX_WAYS
namespace {

// The child shares our memory until it runs the program: CHILD_CODE.

// The kernel's sigaction layout; all zero is SIG_DFL with no flags and no
// mask on every architecture (the last word is the restorer or the mask).
struct KernelSigaction {
  unsigned long words[4];
};

struct Shared {
  const ChildStart* start;
  const char* failed_step;  // set by the child when a step fails
  int error;
};

// The signals (bit n - 1 for signal n) that are caught or ignored here, as
// the kernel lists them in /proc/self/status; all signals when that cannot
// be read. One read instead of a call per signal: the child's time before
// it runs the program is time its parent waits.
CHILD_CODE std::uint64_t non_default_signals() {
  constexpr std::uint64_t all = ~std::uint64_t{0};
  const long fd = ::syscall(SYS_openat, AT_FDCWD, "/proc/self/status", O_RDONLY | O_CLOEXEC);
  if (fd < 0) return all;
  char text[4096];
  long size = 0;
  for (long n; size < static_cast<long>(sizeof text) - 1; size += n)
    if ((n = ::syscall(SYS_read, fd, text + size, sizeof text - 1 - size)) <= 0) break;
  ::syscall(SYS_close, fd);
  text[size] = '\0';
  // Lines "SigIgn:\t<16 hex digits>" and "SigCgt:\t<16 hex digits>".
  std::uint64_t found = 0;
  int fields = 0;
  for (const char* line = text; *line != '\0';) {
    if (line[0] == 'S' && line[1] == 'i' && line[2] == 'g' &&
        ((line[3] == 'I' && line[4] == 'g' && line[5] == 'n') || (line[3] == 'C' && line[4] == 'g' && line[5] == 't')) &&
        line[6] == ':' && line[7] == '\t') {
      std::uint64_t mask = 0;
      int digits = 0;
      for (const char* c = line + 8;; ++c, ++digits) {
        const int value = *c >= '0' && *c <= '9' ? *c - '0' : *c >= 'a' && *c <= 'f' ? *c - 'a' + 10 : -1;
        if (value < 0) break;
        mask = mask << 4 | static_cast<std::uint64_t>(value);
      }
      if (digits != 16) return all;
      found |= mask;
      ++fields;
    }
    while (*line != '\0' && *line != '\n') ++line;
    if (*line == '\n') ++line;
  }
  return fields == 2 ? found : all;
}

// Every signal to its default action: a handler of ours must never run in
// the child, and an ignored signal must not stay ignored in the program.
CHILD_CODE void reset_signal_actions() {
  const KernelSigaction default_action{};
  const std::uint64_t to_reset = non_default_signals();
  for (long sig = 1; sig <= 64; ++sig)
    if (sig != SIGKILL && sig != SIGSTOP && (to_reset >> (sig - 1) & 1) != 0)
      ::syscall(SYS_rt_sigaction, sig, &default_action, nullptr, 8);
}

// Nothing beyond the standard streams reaches the program: marking is
// enough (and cheaper than closing); before 5.11 close, before 5.9 list.
// 0, or the errno of the failure.
CHILD_CODE int keep_only_standard_streams() {
  if (::syscall(SYS_close_range, 3u, ~0u, CLOSE_RANGE_CLOEXEC) == 0) return 0;
  if (errno != EINVAL && errno != ENOSYS) return errno;
  if (::syscall(SYS_close_range, 3u, ~0u, 0u) == 0) return 0;
  if (errno != ENOSYS) return errno;
  return mark_close_on_exec_by_listing(3);
}

CHILD_CODE int child_main(void* argument) {
  auto* shared = static_cast<Shared*>(argument);
  const ChildStart& start = *shared->start;
  const char* step = "prctl";
  reset_signal_actions();
  // Into the run's cgroup before it can start anything (every descendant
  // then stays there).
  if (start.cgroup_procs_fd >= 0) {
    const long moved = ::syscall(SYS_write, start.cgroup_procs_fd, "0", 1);
    if (start.cgroup_error) *start.cgroup_error = moved == 1 ? 0 : (moved < 0 ? errno : EIO);
  }
  // Dies with the harness, even one ended by SIGKILL; a harness already gone
  // (we were handed to a reaper meanwhile) means nothing is left to run for.
  if (::syscall(SYS_prctl, PR_SET_PDEATHSIG, SIGKILL, 0, 0, 0) != 0) goto failed;
  if (::syscall(SYS_getppid) != start.parent) {
    errno = ESRCH;
    goto failed;
  }
  // A session of its own: no process of another run can join its process
  // groups, so what is still in the session when the run ends is the run's.
  step = "setsid";
  {
    const long session = ::syscall(SYS_setsid);
    if (session < 0) goto failed;
    // Known to the watchdog before the program can start anything.
    if (start.session_slot) __atomic_store_n(start.session_slot, static_cast<pid_t>(session), __ATOMIC_RELEASE);
  }
  step = "dup2";
  if (::syscall(SYS_dup2, start.stdin_fd, 0) < 0 || ::syscall(SYS_dup2, start.stdout_fd, 1) < 0 ||
      ::syscall(SYS_dup2, start.stderr_fd, 2) < 0)
    goto failed;
  step = "close_range";
  if (const int error = keep_only_standard_streams(); error != 0) {
    errno = error;
    goto failed;
  }
  {
    const std::uint64_t none = 0;
    ::syscall(SYS_rt_sigprocmask, SIG_SETMASK, &none, nullptr, 8);
  }
  step = "execve";
  ::syscall(SYS_execve, start.program, start.argv, start.envp);
failed:
  shared->error = errno;
  shared->failed_step = step;
  ::syscall(SYS_exit, 127);
  return 127;
}

}  // namespace

const char* const program_step = "execve";

#endif  // HANDOFF_LINUX_WAYS

CHILD_CODE int mark_close_on_exec_by_listing(int lowest) {
  const long dir = ::syscall(SYS_openat, AT_FDCWD, "/proc/self/fd", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dir < 0) return errno;
  alignas(8) char buffer[2048];
  int error = 0;
  for (;;) {
    const long n = ::syscall(SYS_getdents64, dir, buffer, sizeof buffer);
    if (n <= 0) {
      if (n < 0) error = errno;
      break;
    }
    for (long at = 0; at < n;) {
      const auto* entry = reinterpret_cast<const LinuxDirent64*>(buffer + at);
      const char* name = buffer + at + offsetof(LinuxDirent64, name);
      long fd = 0;
      bool number = *name != '\0';
      for (const char* c = name; *c && number; ++c) {
        number = *c >= '0' && *c <= '9';
        fd = fd * 10 + (*c - '0');
      }
      if (number && fd >= lowest && fd != dir) ::syscall(SYS_fcntl, fd, F_SETFD, FD_CLOEXEC);
      at += entry->reclen;
    }
  }
  ::syscall(SYS_close, dir);
  return error;
}

#if HANDOFF_LINUX_WAYS

std::variant<pid_t, StartFailure> start_child(const ChildStart& start) {
  Shared shared{&start, nullptr, 0};
  // The child runs on this, while we wait for it to exec or exit.
  alignas(64) char stack[16 << 10];
  // Blocked from before the child exists until its handlers are reset: no
  // handler of ours may run in it. The raw call also blocks the C library's
  // own signals, which sigprocmask would leave out.
  const std::uint64_t all = ~std::uint64_t{0};
  std::uint64_t previous = 0;
  ::syscall(SYS_rt_sigprocmask, SIG_BLOCK, &all, &previous, 8);
  const pid_t pid = ::__clone(child_main, stack + sizeof stack, CLONE_VM | CLONE_VFORK | SIGCHLD, &shared);
  const int clone_error = errno;
  ::syscall(SYS_rt_sigprocmask, SIG_SETMASK, &previous, nullptr, 8);
  if (pid < 0) return StartFailure{"clone", clone_error};
  if (shared.failed_step) {
    // Before the reap: the slot must not name a pid that may be reused.
    if (start.session_slot) __atomic_store_n(start.session_slot, session_slot_reserved, __ATOMIC_RELEASE);
    reap(pid, nullptr);
    return StartFailure{shared.failed_step, shared.error};
  }
  return pid;
}

#endif  // HANDOFF_LINUX_WAYS

}  // namespace process::detail
