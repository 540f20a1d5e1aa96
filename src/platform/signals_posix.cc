#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <functional>
#include <limits>
#include <utility>

#include "platform/build.h"
#include "platform/signals.h"

namespace platform {
namespace {

sigset_t mask_of(const SignalSet& signals) {
  sigset_t set;
  sigemptyset(&set);
  for (const int sig : signals.numbers()) sigaddset(&set, sig);
  return set;
}

#if !HANDOFF_LINUX_WAYS
// The write end of the pipe that the handler reports to, while a wait runs.
volatile sig_atomic_t report_fd = -1;

void report(int sig) {
  const int saved = errno;
  const unsigned char byte = static_cast<unsigned char>(sig);
  if (report_fd >= 0) (void)!::write(report_fd, &byte, 1);
  errno = saved;
}

// Takes one signal of `set` that is pending already (for the process or
// this thread), or returns 0.
int take_pending(const sigset_t& set) {
  sigset_t pending;
  if (::sigpending(&pending) != 0) return 0;
  for (int sig = 1; sig < NSIG; ++sig) {
    if (sigismember(&set, sig) != 1 || sigismember(&pending, sig) != 1) continue;
    sigset_t just_this;
    sigemptyset(&just_this);
    sigaddset(&just_this, sig);
    int taken = 0;
    if (::sigwait(&just_this, &taken) == 0) return taken;
  }
  return 0;
}
#endif

// One wait of at most `limit` for a signal of `set`, blocked on this thread:
// its number, 0 when the time passed, -1 when the wait ended early without
// one (a handler of another signal ran; the caller waits for what is left).
int wait_once(const sigset_t& set, std::chrono::nanoseconds limit) {
#if HANDOFF_LINUX_WAYS
  const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(limit);
  // sigtimedwait takes the blocked signal itself: no handler, no descriptor.
  const timespec wait{static_cast<time_t>(seconds.count()), static_cast<long>((limit - seconds).count())};
  const int sig = ::sigtimedwait(&set, nullptr, &wait);
  if (sig > 0) return sig;
  return errno == EAGAIN ? 0 : -1;
#else
  // Without sigtimedwait: for the time of the wait the signals get a handler
  // that writes their number into a pipe and are unblocked on this thread;
  // poll waits on the pipe. A signal that comes at any moment after the
  // unblocking is in the pipe, so none is lost between the check and the wait.
  if (const int sig = take_pending(set)) return sig;
  if (limit <= std::chrono::nanoseconds::zero()) return 0;
  int ends[2];
  if (::pipe(ends) != 0) {
    // No descriptor to spare: look again after a short nap.
    timespec nap{0, static_cast<long>(std::min<std::chrono::nanoseconds>(limit, std::chrono::milliseconds(10)).count())};
    ::nanosleep(&nap, nullptr);
    const int sig = take_pending(set);
    return sig ? sig : -1;
  }
  for (int fd : ends) {
    ::fcntl(fd, F_SETFD, FD_CLOEXEC);
    ::fcntl(fd, F_SETFL, O_NONBLOCK);
  }
  report_fd = ends[1];
  struct sigaction handler{};
  handler.sa_handler = report;
  handler.sa_mask = set;
  struct sigaction previous[NSIG];
  for (int sig = 1; sig < NSIG; ++sig)
    if (sigismember(&set, sig) == 1) ::sigaction(sig, &handler, &previous[sig]);
  ::pthread_sigmask(SIG_UNBLOCK, &set, nullptr);
  // Whole milliseconds, rounded up: a wait never ends before its time.
  const auto ms = std::chrono::ceil<std::chrono::milliseconds>(limit).count();
  pollfd wake{ends[0], POLLIN, 0};
  const int polled = ::poll(&wake, 1, static_cast<int>(std::min<long long>(ms, std::numeric_limits<int>::max())));
  const int poll_error = errno;
  ::pthread_sigmask(SIG_BLOCK, &set, nullptr);
  for (int sig = 1; sig < NSIG; ++sig)
    if (sigismember(&set, sig) == 1) ::sigaction(sig, &previous[sig], nullptr);
  report_fd = -1;
  unsigned char byte = 0;
  const bool reported = ::read(ends[0], &byte, 1) == 1;
  // A second signal reported in the same wait stays pending for the next.
  for (unsigned char more; ::read(ends[0], &more, 1) == 1;) ::kill(::getpid(), more);
  ::close(ends[0]);
  ::close(ends[1]);
  if (reported) return byte;
  if (polled == 0) return 0;
  errno = poll_error;
  return -1;
#endif
}

// Waits for the whole of `limit` unless a signal of `set` comes first.
int wait_until_signal(const sigset_t& set, std::chrono::nanoseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  for (;;) {
    // Even when no time is left, one zero wait takes a pending signal:
    // however short the limit, the waiter can be stopped.
    const auto left = std::max<std::chrono::nanoseconds>(deadline - std::chrono::steady_clock::now(),
                                                          std::chrono::nanoseconds::zero());
    const int sig = wait_once(set, left);
    if (sig >= 0) return sig;
  }
}

// SIGUSR2 is only ever sent to a watch's own thread, to stop it. The thread
// is a plain pthread holding nothing on the heap: a std::thread frees its
// state on its own thread, and that first free makes glibc set up a malloc
// arena for it (four system calls and fresh pages) just before it exits.
struct Watch {
  sigset_t watched{};  // the signals, and SIGUSR2
  sigset_t previous{};
  std::chrono::milliseconds period{};
  std::function<void(int)> on_signal;
  std::function<void()> on_tick;
  pthread_t watcher{};
};

void* watch(void* state) {
  const auto& s = *static_cast<const Watch*>(state);
  for (;;) {
    const int sig = wait_until_signal(s.watched, s.period);
    if (sig == SIGUSR2) return nullptr;
    if (sig > 0) s.on_signal(sig);
    else s.on_tick();
  }
}

}  // namespace

SignalSet interrupt_signals() { return {SIGINT, SIGTERM}; }

SignalSet ending_signals() { return {SIGINT, SIGTERM, SIGHUP, SIGQUIT}; }

void block_signals(const SignalSet& signals) {
  const sigset_t set = mask_of(signals);
  ::pthread_sigmask(SIG_BLOCK, &set, nullptr);
}

void hold_signals(const SignalSet& signals) { block_signals(signals); }

struct ScopedSignalBlock::Mask {
  sigset_t set;
};

ScopedSignalBlock::ScopedSignalBlock(const SignalSet& signals) : previous_(std::make_unique<Mask>()) {
  const sigset_t set = mask_of(signals);
  ::pthread_sigmask(SIG_BLOCK, &set, &previous_->set);
}

ScopedSignalBlock::~ScopedSignalBlock() { ::pthread_sigmask(SIG_SETMASK, &previous_->set, nullptr); }

int wait_for_signal(const SignalSet& signals, std::chrono::nanoseconds limit) {
  return wait_until_signal(mask_of(signals), limit);
}

struct SignalWatch::State : Watch {};

SignalWatch::SignalWatch(std::unique_ptr<State> state) : state_(std::move(state)) {}
SignalWatch::SignalWatch(SignalWatch&&) noexcept = default;
// The watch it held before is stopped (by the moved-from temporary).
SignalWatch& SignalWatch::operator=(SignalWatch&& other) noexcept {
  SignalWatch taken(std::move(other));
  std::swap(state_, taken.state_);
  return *this;
}

Result<SignalWatch> SignalWatch::start(const SignalSet& signals, std::function<void(int)> on_signal,
                                       std::function<void()> on_tick, std::chrono::milliseconds period) {
  auto state = std::make_unique<State>();
  state->period = period;
  state->on_signal = std::move(on_signal);
  state->on_tick = std::move(on_tick);
  const sigset_t wanted = mask_of(signals);
  state->watched = wanted;
  sigaddset(&state->watched, SIGUSR2);
  ::pthread_sigmask(SIG_BLOCK, &state->watched, &state->previous);
  // A signal that came while they were blocked before the watch (from the
  // program's start on) is handled now, before the caller goes on.
  for (int sig; (sig = wait_once(wanted, std::chrono::nanoseconds::zero())) > 0;) state->on_signal(sig);
  if (const int e = ::pthread_create(&state->watcher, nullptr, watch, static_cast<Watch*>(state.get())); e != 0) {
    ::pthread_sigmask(SIG_SETMASK, &state->previous, nullptr);
    return os_error("pthread_create", "signal watch", e);
  }
  return SignalWatch(std::move(state));
}

SignalWatch::~SignalWatch() {
  if (!state_) return;
  ::pthread_kill(state_->watcher, SIGUSR2);
  ::pthread_join(state_->watcher, nullptr);
  ::pthread_sigmask(SIG_SETMASK, &state_->previous, nullptr);
}

// Every thread blocks the watched signals; only the watch takes them.
bool SignalWatch::creator_may_work() { return true; }

void ignore_broken_pipe_signal() { ::signal(SIGPIPE, SIG_IGN); }

void sleep_through_signals(std::chrono::milliseconds duration) {
  const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(duration);
  timespec t{static_cast<time_t>(seconds.count()),
             static_cast<long>(std::chrono::nanoseconds(duration - seconds).count())};
  while (::nanosleep(&t, &t) != 0 && errno == EINTR) {
  }
}

}  // namespace platform
