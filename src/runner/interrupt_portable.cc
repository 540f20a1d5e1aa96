#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <functional>
#include <string>
#include <system_error>

#include "runner/interrupt.h"
#include "runner/interrupt_parts.h"

namespace runner {

// Without sigtimedwait: while the watch lives, the ending signals have a
// handler that writes their number into a pipe, and only the watch's thread
// leaves them unblocked, so the handler runs there; the thread polls the pipe
// with the period as its timeout. A byte 0 in the pipe asks the thread to
// stop. As in the Linux watch, the thread is a plain pthread holding nothing
// on the heap.
namespace {

// The pipe's write end, for the handler; -1 when no watch is alive.
volatile sig_atomic_t report_fd = -1;

void report(int sig) {
  const int saved = errno;
  const unsigned char byte = static_cast<unsigned char>(sig);
  if (report_fd >= 0) (void)!::write(report_fd, &byte, 1);
  errno = saved;
}

struct Watch {
  sigset_t ending{};
  sigset_t previous{};
  int period_ms = 0;
  int reader = -1;
  int writer = -1;
  struct sigaction replaced[NSIG]{};
  std::function<void(int)> on_signal;
  std::function<void()> on_tick;
  pthread_t watcher{};
};

void* watch(void* state) {
  const auto& s = *static_cast<const Watch*>(state);
  pthread_sigmask(SIG_UNBLOCK, &s.ending, nullptr);
  for (;;) {
    pollfd wake{s.reader, POLLIN, 0};
    const int polled = ::poll(&wake, 1, s.period_ms);
    if (polled == 0) {
      s.on_tick();
      continue;
    }
    unsigned char bytes[64];
    const ssize_t n = polled > 0 ? ::read(s.reader, bytes, sizeof bytes) : 0;
    for (ssize_t i = 0; i < n; ++i) {
      if (bytes[i] != 0) {
        s.on_signal(bytes[i]);
        continue;
      }
      // Stopping. Signals that come from now on stay pending, as they would
      // with no watch; the ones already reported are made pending again.
      pthread_sigmask(SIG_BLOCK, &s.ending, nullptr);
      for (ssize_t j = i + 1; j < n; ++j)
        if (bytes[j] != 0) ::kill(::getpid(), bytes[j]);
      for (ssize_t m; (m = ::read(s.reader, bytes, sizeof bytes)) > 0;)
        for (ssize_t j = 0; j < m; ++j)
          if (bytes[j] != 0) ::kill(::getpid(), bytes[j]);
      return nullptr;
    }
  }
}

void for_each_ending_signal(const sigset_t& ending, const std::function<void(int)>& f) {
  for (int sig = 1; sig < NSIG; ++sig)
    if (sigismember(&ending, sig) == 1) f(sig);
}

}  // namespace

struct InterruptWatch::State : Watch {};

InterruptWatch::InterruptWatch(std::function<void(int)> on_signal, std::function<void()> on_tick,
                               std::chrono::milliseconds period)
    : state_(std::make_unique<State>()) {
  Watch& s = *state_;
  s.period_ms = static_cast<int>(period.count());
  s.on_signal = std::move(on_signal);
  s.on_tick = std::move(on_tick);
  sigemptyset(&s.ending);
  parts::add_ending_signals(s.ending);
  pthread_sigmask(SIG_BLOCK, &s.ending, &s.previous);
  // A signal that came while they were blocked before the watch (from the
  // program's start on) is handled now, before any case can start.
  for (;;) {
    sigset_t pending;
    sigemptyset(&pending);
    sigpending(&pending);
    int sig = 0;
    for_each_ending_signal(s.ending, [&](int n) { sig = sig ? sig : sigismember(&pending, n) == 1 ? n : 0; });
    if (sig == 0) break;
    sigset_t just_this;
    sigemptyset(&just_this);
    sigaddset(&just_this, sig);
    if (sigwait(&just_this, &sig) != 0) break;
    s.on_signal(sig);
  }
  // The pipe is made before any other thread starts (see interrupt.h), so
  // no child inherits it between pipe and fcntl.
  int ends[2];
  if (::pipe(ends) != 0) {
    const int e = errno;
    pthread_sigmask(SIG_SETMASK, &s.previous, nullptr);
    throw std::system_error(e, std::generic_category(), "pipe (interrupt watch)");
  }
  s.reader = ends[0];
  s.writer = ends[1];
  for (int fd : ends) ::fcntl(fd, F_SETFD, FD_CLOEXEC);
  ::fcntl(s.writer, F_SETFL, O_NONBLOCK);  // a handler never blocks
  ::fcntl(s.reader, F_SETFL, O_NONBLOCK);  // the stopping thread drains it
  report_fd = s.writer;
  struct sigaction handler{};
  handler.sa_handler = report;
  handler.sa_mask = s.ending;
  handler.sa_flags = SA_RESTART;
  for_each_ending_signal(s.ending, [&](int sig) { ::sigaction(sig, &handler, &s.replaced[sig]); });
  if (const int e = pthread_create(&s.watcher, nullptr, watch, static_cast<Watch*>(&s)); e != 0) {
    for_each_ending_signal(s.ending, [&](int sig) { ::sigaction(sig, &s.replaced[sig], nullptr); });
    report_fd = -1;
    ::close(s.reader);
    ::close(s.writer);
    pthread_sigmask(SIG_SETMASK, &s.previous, nullptr);
    throw std::system_error(e, std::generic_category(), "pthread_create (interrupt watch)");
  }
}

InterruptWatch::~InterruptWatch() {
  Watch& s = *state_;
  const unsigned char stop = 0;
  while (::write(s.writer, &stop, 1) != 1 && errno == EINTR) {
  }
  pthread_join(s.watcher, nullptr);
  for_each_ending_signal(s.ending, [&](int sig) { ::sigaction(sig, &s.replaced[sig], nullptr); });
  report_fd = -1;
  ::close(s.reader);
  ::close(s.writer);
  pthread_sigmask(SIG_SETMASK, &s.previous, nullptr);
}

}  // namespace runner
