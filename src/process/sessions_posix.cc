// Leftovers found by session, for systems without a subreaper (macOS, and
// Linux built on the portable core): each child leads a session of its own,
// and once adopt_orphans is in force whatever is still in that session when
// the run ends (found in the system's process list) is the run's, noted and
// killed. What left the session (setsid, a double fork into a new one) is not
// seen. A watchdog process ends every process in each running child's
// session once the harness is gone, however it went.
#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <unordered_set>

#include "process/posix_parts.h"
#include "process/process.h"

namespace process {
namespace {

std::atomic<bool> by_session{false};

// The watchdog: a child of ours in a session of its own, told which
// children run (their pids, which are also their sessions) through a pipe.
// Once our end closes (we exited, even by SIGKILL) it ends every process in
// the sessions of those still running.
pid_t watchdog_pid = -1;
int watchdog_fd = -1;

struct Message {
  pid_t pid;
  char op;  // 'A': a child started; 'D': it is about to be reaped
};

void tell_watchdog(char op, pid_t pid) {
  if (watchdog_fd < 0) return;
  Message m;
  std::memset(&m, 0, sizeof m);
  m.pid = pid;
  m.op = op;
  // One write of less than PIPE_BUF bytes: whole, never interleaved.
  while (::write(watchdog_fd, &m, sizeof m) < 0 && errno == EINTR) {}
}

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
    for (const detail::ProcessInfo& p : detail::list_processes())
      if (!p.zombie && std::find(sessions, sessions + count, p.sid) != sessions + count) {
        ::kill(p.pid, SIGKILL);
        found = true;
      }
    if (!found) break;
    ::usleep(pause);
    pause = std::min<useconds_t>(pause * 2, 50'000);
  }
}

// The watchdog's whole life, in a child forked from a process that had no
// other thread (adopt_orphans is called before any starts). Until the end it
// only reads its pipe; the process list it reads then allocates, which the
// C library allows in a forked child.
[[noreturn]] void watchdog_main(int fd) {
  ::setsid();
  for (int sig = 1; sig < NSIG; ++sig)
    if (sig != SIGKILL && sig != SIGSTOP && sig != SIGCHLD) ::signal(sig, SIG_IGN);
  sigset_t none;
  sigemptyset(&none);
  ::sigprocmask(SIG_SETMASK, &none, nullptr);
  // Holds nothing of ours open (a pipe of a run, the test runner's output).
  const long open_max = ::sysconf(_SC_OPEN_MAX);
  for (int other = 0; other < (open_max > 0 && open_max < 65536 ? open_max : 65536); ++other)
    if (other != fd) ::close(other);
  static pid_t running[1 << 14];
  int count = 0;
  static Message batch[64];
  for (;;) {
    const ssize_t n = ::read(fd, batch, sizeof batch);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    for (ssize_t i = 0; i < n / static_cast<ssize_t>(sizeof(Message)); ++i) {
      if (batch[i].op == 'A' && count < static_cast<int>(sizeof running / sizeof running[0])) {
        running[count++] = batch[i].pid;
      } else if (batch[i].op == 'D') {
        for (int j = 0; j < count; ++j)
          if (running[j] == batch[i].pid) {
            running[j] = running[--count];
            break;
          }
      }
    }
  }
  end_sessions(running, count);
  ::_exit(0);
}

// At our exit: the watchdog ends (nothing is running then) and is reaped.
void stop_watchdog() {
  if (watchdog_fd < 0) return;
  ::close(watchdog_fd);
  watchdog_fd = -1;
  while (::waitpid(watchdog_pid, nullptr, 0) < 0 && errno == EINTR) {}
}

void start_watchdog() {
  int fds[2];
  if (::pipe(fds) != 0) return;
  for (int fd : fds) ::fcntl(fd, F_SETFD, FD_CLOEXEC);
  const pid_t pid = ::fork();
  if (pid < 0) {
    ::close(fds[0]);
    ::close(fds[1]);
    return;
  }
  if (pid == 0) watchdog_main(fds[0]);
  ::close(fds[0]);
  watchdog_pid = pid;
  watchdog_fd = fds[1];
  std::atexit(stop_watchdog);
}

// Notes (with `record`) and kills every live member of session `sid` outside
// its leader's process group (the core ends that group itself), until a look
// finds none left: a member may start another while it is being ended.
// `ended` holds those this run ended already (each is noted once, even while
// it is still dying).
void end_session(pid_t sid, bool record, std::unordered_set<pid_t>& ended) {
  for (int round = 0; round < 20; ++round) {
    bool found = false;
    for (const detail::ProcessInfo& p : detail::list_processes()) {
      if (p.sid != sid || p.pid == sid || p.pgid == sid || p.zombie || ended.contains(p.pid)) continue;
      if (record) detail::note_leak(detail::describe_process(p));
      ::kill(p.pid, SIGKILL);
      ended.insert(p.pid);
      found = true;
    }
    if (!found) break;
  }
}

}  // namespace

struct detail::RunLeaks::State {
  bool by_session = false;
  bool told = false;  // the watchdog knows the child
  std::unordered_set<pid_t> ended;
};

detail::RunLeaks::RunLeaks(std::uint64_t) : state_(std::make_unique<State>()) {
  state_->by_session = by_session.load(std::memory_order_relaxed);
}

detail::RunLeaks::~RunLeaks() = default;

void detail::RunLeaks::before_start(ChildStart&) {}

void detail::RunLeaks::started(pid_t child) {
  if (watchdog_fd < 0) return;
  tell_watchdog('A', child);
  state_->told = true;
}

void detail::RunLeaks::after_start() {}

void detail::RunLeaks::on_limit(pid_t child) {
  if (state_->by_session) end_session(child, true, state_->ended);
}

void detail::RunLeaks::on_early_exit(pid_t child) {
  if (state_->by_session) end_session(child, true, state_->ended);
}

void detail::RunLeaks::on_held_open(pid_t child) {
  if (state_->by_session) end_session(child, true, state_->ended);
}

void detail::RunLeaks::on_failure(pid_t child) {
  if (state_->by_session) end_session(child, false, state_->ended);
}

// Before the pid can be reused: the watchdog must never end another's session.
void detail::RunLeaks::before_reap(pid_t child) {
  if (state_->told) tell_watchdog('D', child);
  state_->told = false;
}

void detail::RunLeaks::reaped() {}

// The child is reaped, but its session id stays reserved while the session
// has members.
void detail::RunLeaks::after_run(pid_t child, bool) {
  if (state_->by_session) end_session(child, true, state_->ended);
}

void detail::RunLeaks::after_failure() {}

bool detail::RunLeaks::core_reports_group() const { return true; }

std::optional<RunError> adopt_orphans(bool) {
  if (by_session.exchange(true)) return std::nullopt;
  start_watchdog();
  return std::nullopt;
}

LeakControl leak_control() { return by_session.load() ? LeakControl::session_only : LeakControl::none; }

// Nothing is kept between runs: each run ends its session's members itself.
void end_remaining_orphans() {}

}  // namespace process
