#include <pthread.h>
#include <signal.h>

#include <thread>

#include "runner/interrupt.h"

namespace runner {

// SIGUSR2 is only ever sent to our own watcher thread, to stop it.
struct InterruptWatch::State {
  sigset_t watched{};
  sigset_t previous{};
  std::thread watcher;
};

InterruptWatch::InterruptWatch(std::function<void(int)> on_signal) : state_(std::make_unique<State>()) {
  sigemptyset(&state_->watched);
  sigaddset(&state_->watched, SIGINT);
  sigaddset(&state_->watched, SIGTERM);
  sigaddset(&state_->watched, SIGUSR2);
  pthread_sigmask(SIG_BLOCK, &state_->watched, &state_->previous);
  sigset_t watched = state_->watched;
  state_->watcher = std::thread([watched, on_signal = std::move(on_signal)] {
    for (;;) {
      int sig = 0;
      if (sigwait(&watched, &sig) != 0) continue;
      if (sig == SIGUSR2) return;
      on_signal(sig);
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
