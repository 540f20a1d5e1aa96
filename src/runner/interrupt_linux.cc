#include <pthread.h>
#include <signal.h>
#include <time.h>

#include <cerrno>
#include <functional>
#include <system_error>

#include "runner/interrupt.h"
#include "runner/interrupt_parts.h"

namespace runner {

// SIGUSR2 is only ever sent to our own watcher thread, to stop it. The thread
// is a plain pthread holding nothing on the heap: a std::thread frees its
// state on its own thread, and that first free makes glibc set up a malloc
// arena for it (four system calls and fresh pages) just before it exits.
namespace {

struct Watch {
  sigset_t watched{};
  sigset_t previous{};
  timespec tick{};
  std::function<void(int)> on_signal;
  std::function<void()> on_tick;
  pthread_t watcher{};
};

void* watch(void* state) {
  const auto& s = *static_cast<const Watch*>(state);
  for (;;) {
    const int sig = sigtimedwait(&s.watched, nullptr, &s.tick);
    if (sig == SIGUSR2) return nullptr;
    if (sig > 0) s.on_signal(sig);
    else if (errno == EAGAIN) s.on_tick();
  }
}

}  // namespace

struct InterruptWatch::State : Watch {};

InterruptWatch::InterruptWatch(std::function<void(int)> on_signal, std::function<void()> on_tick,
                               std::chrono::milliseconds period)
    : state_(std::make_unique<State>()) {
  const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(period);
  state_->tick = {static_cast<time_t>(seconds.count()),
                  static_cast<long>(std::chrono::nanoseconds(period - seconds).count())};
  state_->on_signal = std::move(on_signal);
  state_->on_tick = std::move(on_tick);
  sigemptyset(&state_->watched);
  parts::add_ending_signals(state_->watched);
  sigaddset(&state_->watched, SIGUSR2);
  pthread_sigmask(SIG_BLOCK, &state_->watched, &state_->previous);
  // A signal that came while they were blocked before the watch (from the
  // program's start on) is handled now, before any case can start.
  sigset_t ending;
  sigemptyset(&ending);
  parts::add_ending_signals(ending);
  const timespec no_wait{};
  for (int sig; (sig = sigtimedwait(&ending, nullptr, &no_wait)) > 0;) state_->on_signal(sig);
  if (const int e = pthread_create(&state_->watcher, nullptr, watch, static_cast<Watch*>(state_.get())); e != 0) {
    pthread_sigmask(SIG_SETMASK, &state_->previous, nullptr);
    throw std::system_error(e, std::generic_category(), "pthread_create (interrupt watch)");
  }
}

InterruptWatch::~InterruptWatch() {
  pthread_kill(state_->watcher, SIGUSR2);
  pthread_join(state_->watcher, nullptr);
  pthread_sigmask(SIG_SETMASK, &state_->previous, nullptr);
}

}  // namespace runner
