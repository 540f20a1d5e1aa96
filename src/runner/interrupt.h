// Notice of SIGINT/SIGTERM (Ctrl+C, a CI's cancel) delivered to a run.
#pragma once

#include <functional>
#include <memory>

namespace runner {

// While alive, the interrupt signals are taken from the process's default
// handling and each one that arrives calls `on_signal` on a thread of its own
// (never inside a signal handler, so it may lock and allocate). Create it
// before starting other threads, so that they inherit the blocked signals.
// Children started with an explicit signal mask are unaffected.
class InterruptWatch {
 public:
  explicit InterruptWatch(std::function<void(int signal_number)> on_signal);
  ~InterruptWatch();
  InterruptWatch(const InterruptWatch&) = delete;
  InterruptWatch& operator=(const InterruptWatch&) = delete;

 private:
  struct State;
  std::unique_ptr<State> state_;
};

// Makes a write to a pipe or socket whose reader has gone fail with an error
// (EPIPE) instead of ending the process by SIGPIPE. Process-wide and
// permanent; children started by the process runner get the default back.
void ignore_broken_pipe_signal();

}  // namespace runner
