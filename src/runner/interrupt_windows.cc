#include <windows.h>

#include <csignal>
#include <mutex>
#include <thread>

#include "runner/interrupt.h"

namespace runner {

namespace {

// The console control handler runs on a thread the system starts for it; it
// only queues the event, and our own watcher thread calls on_signal.
struct Watch {
  std::function<void(int)> on_signal;
  std::function<void()> on_tick;
  HANDLE wake = nullptr;  // auto-reset: one per queued event or the stop
  std::mutex mutex;
  int queued = 0;         // events not yet passed on
  int last_signal = 0;
  bool stopping = false;
  std::thread watcher;
};

std::mutex active_mutex;
Watch* active = nullptr;

BOOL WINAPI on_console_event(DWORD ctrl_type) {
  std::lock_guard lock(active_mutex);
  if (!active) return FALSE;
  {
    std::lock_guard state_lock(active->mutex);
    ++active->queued;
    active->last_signal = ctrl_type == CTRL_C_EVENT ? SIGINT : ctrl_type == CTRL_BREAK_EVENT ? SIGBREAK : SIGTERM;
  }
  ::SetEvent(active->wake);
  return TRUE;
}

}  // namespace

struct InterruptWatch::State : Watch {};

InterruptWatch::InterruptWatch(std::function<void(int)> on_signal, std::function<void()> on_tick,
                               std::chrono::milliseconds period)
    : state_(std::make_unique<State>()) {
  state_->on_signal = std::move(on_signal);
  state_->on_tick = std::move(on_tick);
  state_->wake = ::CreateEventW(nullptr, FALSE, FALSE, nullptr);
  Watch* state = state_.get();
  const DWORD tick = static_cast<DWORD>(period.count());
  state_->watcher = std::thread([state, tick] {
    for (;;) {
      if (::WaitForSingleObject(state->wake, tick) == WAIT_TIMEOUT) {
        state->on_tick();
        continue;
      }
      for (;;) {
        int sig = 0;
        {
          std::lock_guard lock(state->mutex);
          if (state->stopping) return;
          if (state->queued == 0) break;
          --state->queued;
          sig = state->last_signal;
        }
        state->on_signal(sig);
      }
    }
  });
  {
    std::lock_guard lock(active_mutex);
    active = state;
  }
  ::SetConsoleCtrlHandler(on_console_event, TRUE);
}

InterruptWatch::~InterruptWatch() {
  ::SetConsoleCtrlHandler(on_console_event, FALSE);
  {
    std::lock_guard lock(active_mutex);
    if (active == state_.get()) active = nullptr;
  }
  {
    std::lock_guard lock(state_->mutex);
    state_->stopping = true;
  }
  ::SetEvent(state_->wake);
  state_->watcher.join();
  ::CloseHandle(state_->wake);
}

// Console events come to a handler the watch installs; nothing to block.
void block_ending_signals() {}

bool watching_thread_may_run_cases() { return false; }

// Windows has no SIGPIPE: a write to a pipe whose reader has gone fails with
// an error, which the reporters already notice.
void ignore_broken_pipe_signal() {}

}  // namespace runner
