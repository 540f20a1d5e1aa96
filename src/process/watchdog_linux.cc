// The watchdog: a process that outlives the harness to end what the harness
// started. When the harness is gone, however it went, it ends every process
// in the sessions of the children that were running (each leads its own),
// and with per-run cgroups ends and removes the harness cgroup. It shares
// the harness's memory (clone with CLONE_VM) rather than being forked: a
// fork copies every page table, and afterwards each page the harness writes
// faults and is copied, which on a virtual machine costs more than the
// harness's own start.
//
// Its code is CHILD_CODE: the harness goes on using and freeing the memory
// they share, and may have exited (its memory stays, as the watchdog holds
// it), so the watchdog reads only `plan`, written once before it starts, the
// session slots (atomically) and its own stack. It calls the kernel directly:
// the C library's syscall() would set errno, a variable of the harness
// thread that started it.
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
  int parent_dir;  // -1: no harness cgroup
  char name[64];
};
Plan plan;
alignas(64) char watchdog_stack[64 << 10];

// The session slots (see child_start_linux.h): as many runs at once as any
// harness has, and only 16 KiB, which a scan at the harness's end reads.
constexpr int session_slot_count = 4096;
pid_t session_slots[session_slot_count];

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

// The session of the process /proc/<name> describes, or 0 when it is gone,
// cannot be read or is a zombie. `proc` is /proc, open.
CHILD_CODE long live_session_of(long proc, const char* name) {
  static constexpr char tail[] = "/stat";
  char path[32];
  int length = 0;
  for (; name[length] != '\0'; ++length) {
    if (length >= 20) return 0;
    path[length] = name[length];
  }
  for (const char c : tail) path[length++] = c;
  const long fd = call(SYS_openat, proc, path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return 0;
  char text[512];
  const long size = call(SYS_read, fd, text, sizeof text);
  call(SYS_close, fd);
  // "pid (comm) state ppid pgrp session ...": comm may hold spaces and
  // parentheses, so the fields start after the last ')'.
  long at = size - 1;
  while (at >= 0 && text[at] != ')') --at;
  if (at < 0 || at + 3 >= size || text[at + 2] == 'Z' || text[at + 2] == 'X') return 0;
  at += 3;
  long value = 0;
  for (int field = 0; field < 3; ++field) {  // ppid, pgrp, session
    while (at < size && text[at] == ' ') ++at;
    const long first = at;
    for (value = 0; at < size && text[at] >= '0' && text[at] <= '9'; ++at) value = value * 10 + (text[at] - '0');
    if (at == first || at == size) return 0;
  }
  return value;
}

// Sends SIGKILL to every live process in one of the `count` sessions;
// whether any was found.
CHILD_CODE bool kill_sessions(const pid_t* sessions, int count) {
  const long proc = call(SYS_openat, AT_FDCWD, "/proc", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (proc < 0) return false;
  bool any = false;
  alignas(8) char buffer[2048];
  for (long n; (n = call(SYS_getdents64, proc, buffer, sizeof buffer)) > 0;) {
    for (long at = 0; at < n;) {
      const auto* entry = reinterpret_cast<const LinuxDirent64*>(buffer + at);
      at += entry->reclen;
      const char* name = reinterpret_cast<const char*>(entry) + offsetof(LinuxDirent64, name);
      long pid = 0;
      bool number = *name != '\0';
      for (const char* c = name; *c && number; ++c) {
        number = *c >= '0' && *c <= '9';
        pid = pid * 10 + (*c - '0');
      }
      if (!number) continue;
      const long session = live_session_of(proc, name);
      for (int i = 0; session > 0 && i < count; ++i)
        if (sessions[i] == session) {
          any |= call(SYS_kill, pid, SIGKILL) == 0;
          break;
        }
    }
  }
  call(SYS_close, proc);
  return any;
}

// Ends the sessions named in the slots: the leaders' groups at once, then
// rounds of the whole list until a look finds no member alive (one may fork
// during a round, and a killed one is listed until it has exited).
CHILD_CODE void end_sessions() {
  pid_t sessions[session_slot_count];
  int count = 0;
  for (pid_t& slot : session_slots)
    if (const pid_t session = __atomic_load_n(&slot, __ATOMIC_ACQUIRE); session > 0) sessions[count++] = session;
  if (count == 0) return;
  for (int i = 0; i < count; ++i) call(SYS_kill, -sessions[i], SIGKILL);
  long pause = 1'000'000;  // ns, doubling up to 50 ms: about 2 s in all
  for (int round = 0; round < 50 && kill_sessions(sessions, count); ++round) {
    pause_for(pause);
    pause = pause * 2 < 50'000'000 ? pause * 2 : 50'000'000;
  }
}

// Ends whatever is in the harness cgroup and removes it.
CHILD_CODE void end_harness_cgroup() {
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
}

CHILD_CODE int watchdog_main(void*) {
  // Every signal but SIGKILL and SIGSTOP arrived blocked from our start (see
  // below) and stays so; a session of its own keeps it out of the terminal's
  // and the harness's process groups.
  call(SYS_setsid);
  // Only its pipe and the directory (when there is one: -1 is below every
  // descriptor) stay open: a copy of the harness's output pipe held here
  // would keep the harness's reader waiting.
  const int low = plan.pipe_read < plan.parent_dir ? plan.pipe_read : plan.parent_dir;
  const int high = plan.pipe_read < plan.parent_dir ? plan.parent_dir : plan.pipe_read;
  if (low > 0) call(SYS_close_range, 0u, low - 1u, 0u);
  if (high > low + 1) call(SYS_close_range, low + 1u, high - 1u, 0u);
  if (call(SYS_close_range, high + 1u, ~0u, 0u) != 0) call(SYS_close, plan.pipe_write);
  for (char byte;;) {
    const long n = call(SYS_read, plan.pipe_read, &byte, 1);
    if (n == 0 || (n < 0 && n != -EINTR)) break;
  }
  end_sessions();
  if (plan.parent_dir >= 0) end_harness_cgroup();
  call(SYS_exit, 0);
  return 0;
}

}  // namespace

Watchdog start_watchdog(int parent_dir, const char* name) {
  std::size_t length = 0;
  while (parent_dir >= 0 && name[length] != '\0') ++length;
  if (length >= sizeof plan.name) return {};
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return {};
  plan.pipe_read = fds[0];
  plan.pipe_write = fds[1];
  plan.parent_dir = parent_dir;
  for (std::size_t i = 0; i < length; ++i) plan.name[i] = name[i];
  plan.name[length] = '\0';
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

pid_t* reserve_session_slot() {
  for (pid_t& slot : session_slots) {
    pid_t free = 0;
    if (__atomic_load_n(&slot, __ATOMIC_RELAXED) == 0 &&
        __atomic_compare_exchange_n(&slot, &free, session_slot_reserved, false, __ATOMIC_ACQ_REL, __ATOMIC_RELAXED))
      return &slot;
  }
  return nullptr;
}

void release_session_slot(pid_t* slot) { __atomic_store_n(slot, 0, __ATOMIC_RELEASE); }

}  // namespace process::detail
