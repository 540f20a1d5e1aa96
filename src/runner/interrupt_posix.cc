#include <pthread.h>
#include <signal.h>
#include <time.h>

#include <cerrno>

#include <thread>

#include "runner/interrupt.h"

namespace runner {

// SIGUSR2 is only ever sent to our own watcher thread, to stop it.
struct InterruptWatch::State {
  sigset_t watched{};
  sigset_t previous{};
  std::thread watcher;
};

InterruptWatch::InterruptWatch(std::function<void(int)> on_signal, std::function<void()> on_tick,
                               std::chrono::milliseconds period)
    : state_(std::make_unique<State>()) {
  sigemptyset(&state_->watched);
  sigaddset(&state_->watched, SIGINT);
  sigaddset(&state_->watched, SIGTERM);
  sigaddset(&state_->watched, SIGUSR2);
  pthread_sigmask(SIG_BLOCK, &state_->watched, &state_->previous);
  const sigset_t watched = state_->watched;
  const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(period);
  const timespec tick{static_cast<time_t>(seconds.count()),
                      static_cast<long>(std::chrono::nanoseconds(period - seconds).count())};
  state_->watcher = std::thread([watched, tick, on_signal = std::move(on_signal), on_tick = std::move(on_tick)] {
    for (;;) {
      const int sig = sigtimedwait(&watched, nullptr, &tick);
      if (sig == SIGUSR2) return;
      if (sig > 0) on_signal(sig);
      else if (errno == EAGAIN) on_tick();
    }
  });
}

InterruptWatch::~InterruptWatch() {
  pthread_kill(state_->watcher.native_handle(), SIGUSR2);
  state_->watcher.join();
  pthread_sigmask(SIG_SETMASK, &state_->previous, nullptr);
}

void ignore_broken_pipe_signal() { ::signal(SIGPIPE, SIG_IGN); }

}  // namespace runner
