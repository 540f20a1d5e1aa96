// The watchdog: a process that outlives the harness to end what the harness's
// runs started. Each running child's session is named in a slot of memory it
// shares with us (the child writes it itself where it can, else we do as soon
// as it runs); when the harness is gone, however it went (an exit, or
// SIGKILL: a CI time-out, the OOM killer), the watchdog ends every process in
// the sessions still named, then does what its starter asked for at the end
// (Linux: the harness cgroup's end), and exits.
//
// It is forked from the harness before any other thread starts, so it may
// use the C library as any single-threaded process does. The fork copies
// only a young harness's page tables, and a few pages are copied as the
// harness writes them afterwards.
#include <fcntl.h>
#include <signal.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <utility>

#include "platform/build.h"
#include "process/posix.h"

namespace process::detail {
namespace {

// As many runs at once as any harness has, in 16 KiB of memory the watchdog
// shares with us (and a child started the Linux way, which writes its own).
constexpr int session_slot_count = 4096;
pid_t* session_slots = nullptr;

pid_t watchdog = -1;
int watchdog_fd = -1;  // our end of its pipe: its closing (our exit, however it comes) sets it to work

// Kills every live process in one of the `count` sessions (the leaders'
// groups at once), in rounds until a look at the process list finds none
// alive: one may fork during a round, and a killed one is listed until it
// has exited.
void end_sessions(const pid_t* sessions, int count) {
  if (count == 0) return;
  for (int i = 0; i < count; ++i) ::kill(-sessions[i], SIGKILL);
  useconds_t pause = 1000;  // doubling up to 50 ms: about 2 s in all
  for (int round = 0; round < 50; ++round) {
    bool found = false;
    for (const ProcessInfo& p : list_processes())
      if (!p.zombie && std::find(sessions, sessions + count, p.sid) != sessions + count) {
        ::kill(p.pid, SIGKILL);
        found = true;
      }
    if (!found) break;
    ::usleep(pause);
    pause = std::min<useconds_t>(pause * 2, 50'000);
  }
}

// Closes every descriptor but `a` and `b` (either may be -1): a copy of a
// run's pipe or the test runner's output held here would keep its reader
// waiting.
void close_all_but(int a, int b) {
  const int low = std::min(a, b) < 0 ? std::max(a, b) : std::min(a, b), high = std::max(a, b);
#if HANDOFF_LINUX_WAYS
  int from = 0;
  for (int keep : {low, high}) {
    if (keep < 0 || keep < from) continue;
    if (keep > from) ::close_range(static_cast<unsigned>(from), static_cast<unsigned>(keep - 1), 0);
    from = keep + 1;
  }
  ::close_range(static_cast<unsigned>(from), ~0u, 0);
#else
  const long open_max = ::sysconf(_SC_OPEN_MAX);
  for (int fd = 0; fd < (open_max > 0 && open_max < 65536 ? open_max : 65536); ++fd)
    if (fd != low && fd != high) ::close(fd);
#endif
}

[[noreturn]] void watchdog_main(int pipe_read, int keep_fd, const std::function<void()>& at_end) {
  ::setsid();
  for (int sig = 1; sig < NSIG; ++sig)
    if (sig != SIGKILL && sig != SIGSTOP && sig != SIGCHLD) ::signal(sig, SIG_IGN);
  sigset_t none;
  sigemptyset(&none);
  ::sigprocmask(SIG_SETMASK, &none, nullptr);
  close_all_but(pipe_read, keep_fd);
  for (char byte;;) {
    const ssize_t n = ::read(pipe_read, &byte, 1);
    if (n == 0 || (n < 0 && errno != EINTR)) break;
  }
  pid_t sessions[session_slot_count];
  int count = 0;
  for (int i = 0; i < session_slot_count; ++i)
    if (const pid_t session = __atomic_load_n(&session_slots[i], __ATOMIC_ACQUIRE); session > 0) sessions[count++] = session;
  end_sessions(sessions, count);
  if (at_end) at_end();
  ::_exit(0);
}

// At our exit: the watchdog does its work now (nothing is running then), and
// is reaped.
void stop_watchdog() {
  if (watchdog_fd < 0) return;
  ::close(watchdog_fd);
  watchdog_fd = -1;
  reap(watchdog, nullptr);
}

}  // namespace

bool start_watchdog(std::function<void()> at_end, int keep_fd) {
  if (watchdog >= 0) return true;
  void* slots = ::mmap(nullptr, session_slot_count * sizeof(pid_t), PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0);
  if (slots == MAP_FAILED) return false;
  int fds[2];
  if (::pipe(fds) != 0) {
    ::munmap(slots, session_slot_count * sizeof(pid_t));
    return false;
  }
  for (int fd : fds) ::fcntl(fd, F_SETFD, FD_CLOEXEC);
  session_slots = static_cast<pid_t*>(slots);
  const pid_t pid = ::fork();
  if (pid == 0) watchdog_main(fds[0], keep_fd, at_end);
  ::close(fds[0]);
  if (pid < 0) {
    ::close(fds[1]);
    ::munmap(slots, session_slot_count * sizeof(pid_t));
    session_slots = nullptr;
    return false;
  }
  watchdog = pid;
  watchdog_fd = fds[1];
  std::atexit(stop_watchdog);
  return true;
}

pid_t watchdog_pid() { return watchdog; }

pid_t* reserve_session_slot() {
  if (!session_slots) return nullptr;
  for (int i = 0; i < session_slot_count; ++i) {
    pid_t free = 0;
    if (__atomic_load_n(&session_slots[i], __ATOMIC_RELAXED) == 0 &&
        __atomic_compare_exchange_n(&session_slots[i], &free, session_slot_reserved, false, __ATOMIC_ACQ_REL,
                                    __ATOMIC_RELAXED))
      return &session_slots[i];
  }
  return nullptr;
}

void name_session(pid_t* slot, pid_t session) {
  if (slot) __atomic_store_n(slot, session, __ATOMIC_RELEASE);
}

void release_session_slot(pid_t* slot) {
  if (slot) __atomic_store_n(slot, 0, __ATOMIC_RELEASE);
}

}  // namespace process::detail
