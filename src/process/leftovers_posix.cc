// Leftover control where there is no subreaper (macOS, and Linux built
// without Linux's ways): each child leads a session of its own, and once
// adopt_orphans is in force whatever is still in that session when the run
// ends (found in the system's process list) is the run's, noted and killed.
// What left the session (setsid, a double fork into a new one) is not seen.
// A watchdog process ends every process in each running child's session once
// the harness is gone, however it went. Without adopt_orphans only the
// child's process group is ended and reported.
#include "platform/build.h"

#if !HANDOFF_LINUX_WAYS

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

#include "process/posix.h"
#include "process/process.h"
#include "process/running.h"

namespace process {
namespace {

std::atomic<bool> by_session_on{false};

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

// Notes (on `report`, when given) and kills every live member of session `sid` outside
// its leader's process group (the core ends that group itself), until a look
// finds none left: a member may start another while it is being ended.
// `ended` holds those this run ended already (each is noted once, even while
// it is still dying).
void end_session(pid_t sid, std::string* report, std::unordered_set<pid_t>& ended) {
  for (int round = 0; round < 20; ++round) {
    bool found = false;
    for (const detail::ProcessInfo& p : detail::list_processes()) {
      if (p.sid != sid || p.pid == sid || p.pgid == sid || p.zombie || ended.contains(p.pid)) continue;
      if (report) detail::append_leftover(*report, detail::describe_process(p));
      ::kill(p.pid, SIGKILL);
      ended.insert(p.pid);
      found = true;
    }
    if (!found) break;
  }
}

}  // namespace

struct detail::Leftovers::State {
  std::uint64_t serial;
  bool by_session = by_session_on.load(std::memory_order_relaxed);
  pid_t child = -1;
  bool told = false;          // the watchdog knows the child
  bool group_ended = false;   // its process group was ended before its exit
  Registration registration;  // made after the child started, gone before the state
  std::unordered_set<pid_t> ended;
  std::string report;

  // What is still in the child's session, outside its group, when adopt_orphans is in force.
  void end_session_members(bool record) {
    if (by_session) end_session(child, record ? &report : nullptr, ended);
  }
};

detail::Leftovers::Leftovers(std::uint64_t serial) : state_(std::make_unique<State>()) { state_->serial = serial; }

detail::Leftovers::~Leftovers() = default;

void detail::Leftovers::prepare(ChildStart&) {}

void detail::Leftovers::started(pid_t child) {
  state_->child = child;
  state_->registration.enter(state_->serial, child);
  if (watchdog_fd < 0) return;
  tell_watchdog('A', child);
  state_->told = true;
}

void detail::Leftovers::end(Ending why) {
  state_->group_ended = true;
  if (why == Ending::held_open) {
    // Whoever holds the pipes is noted before anything is killed, in the
    // session first, then in the group (the child is a zombie, so the group
    // id is still its own).
    state_->end_session_members(true);
    end_group(state_->child, &state_->report);
    return;
  }
  end_tree(state_->child);
  state_->end_session_members(why != Ending::failure);
}

void detail::Leftovers::exited() {
  if (state_->group_ended || is_terminating()) state_->end_session_members(true);
}

// Before the pid can be reused: the watchdog must never end another's
// session. Whatever joined an ended group since goes while the unreaped
// child still holds the group id.
void detail::Leftovers::reaping() {
  if (state_->told) tell_watchdog('D', state_->child);
  state_->told = false;
  if (state_->group_ended) end_tree(state_->child);
}

// The child is reaped, but its session and group ids stay reserved while they
// have members: one kill(pgid, 0) tells whether a look at the process list is
// needed.
std::string detail::Leftovers::reaped() {
  state_->registration.mark_reaped();
  state_->end_session_members(true);
  if (::kill(-state_->child, 0) == 0) end_group(state_->child, state_->group_ended ? nullptr : &state_->report);
  return std::move(state_->report);
}

std::optional<RunError> adopt_orphans(bool) {
  if (by_session_on.exchange(true)) return std::nullopt;
  start_watchdog();
  return std::nullopt;
}

LeakControl leak_control() { return by_session_on.load() ? LeakControl::session_only : LeakControl::none; }

// Nothing is kept between runs: each run ends its session's members itself.
void end_remaining_orphans() {}

}  // namespace process

#endif  // !HANDOFF_LINUX_WAYS
