// The cgroup watchdog: a process that outlives the harness to end and remove
// the harness cgroup. It shares the harness's memory (clone with CLONE_VM)
// rather than being forked: a fork copies every page table, and afterwards
// each page the harness writes faults and is copied, which on a virtual
// machine costs more than the harness's own start.
//
// Its code is CHILD_CODE: the harness goes on using and freeing the memory
// they share, and may have exited (its memory stays, as the watchdog holds
// it), so the watchdog reads only `plan`, written once before it starts, and
// its own stack. It calls the kernel directly: the C library's syscall()
// would set errno, a variable of the harness thread that started it.
#include <dirent.h>
#include <fcntl.h>
#include <sched.h>
#include <signal.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <type_traits>

#include "process/child_start_linux.h"

namespace process::detail {
namespace {

struct Plan {
  int pipe_read;
  int pipe_write;
  int parent_dir;
  char name[64];
};
Plan plan;
alignas(64) char watchdog_stack[64 << 10];

// A system call: its result, or -errno.
#if defined(__x86_64__)
CHILD_CODE long kernel_call(long number, long a = 0, long b = 0, long c = 0, long d = 0) {
  register long r10 asm("r10") = d;
  long result;
  asm volatile("syscall" : "=a"(result) : "a"(number), "D"(a), "S"(b), "d"(c), "r"(r10) : "rcx", "r11", "memory");
  return result;
}
#elif defined(__aarch64__)
CHILD_CODE long kernel_call(long number, long a = 0, long b = 0, long c = 0, long d = 0) {
  register long x8 asm("x8") = number;
  register long x0 asm("x0") = a;
  register long x1 asm("x1") = b;
  register long x2 asm("x2") = c;
  register long x3 asm("x3") = d;
  asm volatile("svc 0" : "+r"(x0) : "r"(x8), "r"(x1), "r"(x2), "r"(x3) : "memory");
  return x0;
}
#else
// Elsewhere through the C library: a failing call then also sets errno in
// the thread that started the watchdog.
CHILD_CODE long kernel_call(long number, long a = 0, long b = 0, long c = 0, long d = 0) {
  const long result = ::syscall(number, a, b, c, d);
  return result < 0 ? -errno : result;
}
#endif

// kernel_call with its arguments as machine words.
template <typename T>
CHILD_CODE long word(T value) {
  if constexpr (std::is_null_pointer_v<T>) {
    return 0;
  } else if constexpr (std::is_pointer_v<T>) {
    return reinterpret_cast<long>(value);
  } else {
    return static_cast<long>(value);
  }
}
template <typename... Args>
CHILD_CODE long call(long number, Args... args) {
  return kernel_call(number, word(args)...);
}

// Deeper than this (a harness inside a run inside a harness, several times
// over) the watchdog leaves a cgroup as it is.
constexpr int max_depth = 12;

CHILD_CODE void pause_for(long nanoseconds) {
  const timespec pause{nanoseconds / 1'000'000'000L, nanoseconds % 1'000'000'000L};
  call(SYS_nanosleep, &pause, nullptr);
}

CHILD_CODE bool is_cgroup_entry(const LinuxDirent64* entry) {
  const char* name = reinterpret_cast<const char*>(entry) + offsetof(LinuxDirent64, name);
  return entry->type == DT_DIR && !(name[0] == '.' && (name[1] == '\0' || (name[1] == '.' && name[2] == '\0')));
}

// Sends SIGKILL to each pid listed in `dir`'s cgroup.procs; whether any was.
CHILD_CODE bool kill_listed(int dir) {
  const long fd = call(SYS_openat, dir, "cgroup.procs", O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  bool any = false;
  char buffer[512];
  long pid = 0;
  bool in_number = false;
  for (;;) {
    const long n = call(SYS_read, fd, buffer, sizeof buffer);
    if (n <= 0) break;
    for (long i = 0; i < n; ++i) {
      if (buffer[i] >= '0' && buffer[i] <= '9') {
        pid = pid * 10 + (buffer[i] - '0');
        in_number = true;
      } else if (in_number) {
        any |= pid > 0 && call(SYS_kill, pid, SIGKILL) == 0;
        pid = 0;
        in_number = false;
      }
    }
  }
  if (in_number) any |= pid > 0 && call(SYS_kill, pid, SIGKILL) == 0;
  call(SYS_close, fd);
  return any;
}

// Kills the members of the cgroup `dir` and of every cgroup below it, for
// kernels without cgroup.kill (before 5.14); whether any was found.
CHILD_CODE bool kill_members(int dir, int depth) {
  bool any = kill_listed(dir);
  if (depth >= max_depth) return any;
  alignas(8) char buffer[2048];
  for (long n; (n = call(SYS_getdents64, dir, buffer, sizeof buffer)) > 0;) {
    for (long at = 0; at < n;) {
      const auto* entry = reinterpret_cast<const LinuxDirent64*>(buffer + at);
      at += entry->reclen;
      if (!is_cgroup_entry(entry)) continue;
      const char* name = reinterpret_cast<const char*>(entry) + offsetof(LinuxDirent64, name);
      const long below = call(SYS_openat, dir, name, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
      if (below < 0) continue;
      any |= kill_members(static_cast<int>(below), depth + 1);
      call(SYS_close, below);
    }
  }
  return any;
}

// Removes the cgroup `name` below `parent` and the cgroups below it, retrying
// for a while as long as one still has members (processes still exiting).
CHILD_CODE void remove_tree(int parent, const char* name, int depth) {
  if (depth < max_depth) {
    const long dir = call(SYS_openat, parent, name, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dir < 0) return;
    alignas(8) char buffer[2048];
    for (long n; (n = call(SYS_getdents64, dir, buffer, sizeof buffer)) > 0;) {
      for (long at = 0; at < n;) {
        const auto* entry = reinterpret_cast<const LinuxDirent64*>(buffer + at);
        at += entry->reclen;
        if (is_cgroup_entry(entry))
          remove_tree(static_cast<int>(dir), reinterpret_cast<const char*>(entry) + offsetof(LinuxDirent64, name),
                      depth + 1);
      }
    }
    call(SYS_close, dir);
  }
  long pause = 100'000;  // ns, doubling up to 100 ms: about 2 s in all
  for (int attempt = 0; attempt < 40; ++attempt) {
    if (call(SYS_unlinkat, parent, name, AT_REMOVEDIR) != -EBUSY) return;  // removed, or refused for good
    pause_for(pause);
    pause = pause * 2 < 100'000'000 ? pause * 2 : 100'000'000;
  }
}

CHILD_CODE int watchdog_main(void*) {
  // Every signal but SIGKILL and SIGSTOP arrived blocked from our start (see
  // below) and stays so; a session of its own keeps it out of the terminal's
  // and the harness's process groups.
  call(SYS_setsid);
  // Only its pipe and the directory stay open: a copy of the harness's
  // output pipe held here would keep the harness's reader waiting.
  const int low = plan.pipe_read < plan.parent_dir ? plan.pipe_read : plan.parent_dir;
  const int high = plan.pipe_read < plan.parent_dir ? plan.parent_dir : plan.pipe_read;
  if (low > 0) call(SYS_close_range, 0u, low - 1u, 0u);
  if (high > low + 1) call(SYS_close_range, low + 1u, high - 1u, 0u);
  if (call(SYS_close_range, high + 1u, ~0u, 0u) != 0) call(SYS_close, plan.pipe_write);
  for (char byte;;) {
    const long n = call(SYS_read, plan.pipe_read, &byte, 1);
    if (n == 0 || (n < 0 && n != -EINTR)) break;
  }
  const long harness = call(SYS_openat, plan.parent_dir, plan.name, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (harness >= 0) {
    bool killed = false;
    const long kill_file = call(SYS_openat, harness, "cgroup.kill", O_WRONLY | O_CLOEXEC);
    if (kill_file >= 0) {
      killed = call(SYS_write, kill_file, "1", 1) == 1;
      call(SYS_close, kill_file);
    }
    // Without cgroup.kill: rounds of SIGKILL until no member is listed (one
    // may fork between the listing and the kill).
    for (int round = 0; !killed && round < 20; ++round) {
      call(SYS_lseek, harness, 0, SEEK_SET);
      if (!kill_members(static_cast<int>(harness), 0)) break;
      pause_for(10'000'000);
    }
    call(SYS_close, harness);
  }
  remove_tree(plan.parent_dir, plan.name, 0);
  call(SYS_exit, 0);
  return 0;
}

}  // namespace

CgroupWatchdog start_cgroup_watchdog(int parent_dir, const char* name) {
  std::size_t length = 0;
  while (name[length] != '\0') ++length;
  if (length >= sizeof plan.name) return {};
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return {};
  plan.pipe_read = fds[0];
  plan.pipe_write = fds[1];
  plan.parent_dir = parent_dir;
  for (std::size_t i = 0; i <= length; ++i) plan.name[i] = name[i];
  // Blocked from before it exists: no handler of ours may ever run in it, and
  // it inherits the mask. The raw call also blocks the C library's own
  // signals, which sigprocmask would leave out.
  const std::uint64_t all = ~std::uint64_t{0};
  std::uint64_t previous = 0;
  ::syscall(SYS_rt_sigprocmask, SIG_BLOCK, &all, &previous, 8);
  const pid_t pid = ::__clone(watchdog_main, watchdog_stack + sizeof watchdog_stack, CLONE_VM | SIGCHLD, nullptr);
  ::syscall(SYS_rt_sigprocmask, SIG_SETMASK, &previous, nullptr, 8);
  ::close(fds[0]);
  if (pid < 0) {
    ::close(fds[1]);
    return {};
  }
  return {pid, fds[1]};
}

}  // namespace process::detail
