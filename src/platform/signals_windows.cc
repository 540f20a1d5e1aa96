#include <windows.h>

#include <algorithm>
#include <csignal>
#include <cstring>
#include <deque>
#include <functional>
#include <mutex>
#include <system_error>
#include <thread>
#include <utility>

#include "platform/signals.h"

namespace platform {

// The console's events come to one handler, on a thread the system starts
// for it. It only queues them, as signal numbers, for a live watch or for
// the waits after hold_signals(); with neither, it leaves the event to the
// system's default (the process ends), as a POSIX signal nobody blocked.
namespace {

struct Watch {
  std::function<void(int)> on_signal;
  std::function<void()> on_tick;
  DWORD period_ms = 0;
  bool stopping = false;  // under `guard`
  std::thread watcher;
};

std::mutex guard;          // what follows
std::deque<int> queued;    // events not yet taken
bool held = false;         // hold_signals() was called: queue them for good
Watch* watching = nullptr; // the live watch
bool installed = false;
// Auto-reset: set for each queued event and for a watch's stop.
HANDLE arrived = nullptr;

int signal_for(DWORD ctrl_type) {
  switch (ctrl_type) {
    case CTRL_C_EVENT: return SIGINT;
    case CTRL_BREAK_EVENT: return SIGBREAK;
    default: return SIGTERM;  // console closed, log-off, shut-down
  }
}

BOOL WINAPI on_console_event(DWORD ctrl_type) {
  bool grace = false;
  {
    std::lock_guard lock(guard);
    if (!held && !watching) return FALSE;
    queued.push_back(signal_for(ctrl_type));
    grace = held;
    ::SetEvent(arrived);
  }
  if (grace && (ctrl_type == CTRL_CLOSE_EVENT || ctrl_type == CTRL_LOGOFF_EVENT || ctrl_type == CTRL_SHUTDOWN_EVENT)) {
    // The system ends us when this returns: give the waiter time to act
    // (the listener records that it stopped).
    ::Sleep(2000);
  }
  return TRUE;
}

// Under `guard`.
void install() {
  if (installed) return;
  arrived = ::CreateEventW(nullptr, FALSE, FALSE, nullptr);
  ::SetConsoleCtrlHandler(on_console_event, TRUE);
  installed = true;
}

// The oldest event not yet taken, or 0.
int take() {
  std::lock_guard lock(guard);
  if (queued.empty()) return 0;
  const int sig = queued.front();
  queued.pop_front();
  return sig;
}

}  // namespace

SignalSet interrupt_signals() { return {SIGINT, SIGTERM}; }

SignalSet ending_signals() { return interrupt_signals(); }

void block_signals(const SignalSet&) {}

void hold_signals(const SignalSet&) {
  std::lock_guard lock(guard);
  install();
  held = true;
}

struct ScopedSignalBlock::Mask {};

ScopedSignalBlock::ScopedSignalBlock(const SignalSet&) {}

ScopedSignalBlock::~ScopedSignalBlock() = default;

int wait_for_signal(const SignalSet&, std::chrono::nanoseconds limit) {
  {
    std::lock_guard lock(guard);
    install();
  }
  if (const int sig = take()) return sig;
  // Whole milliseconds, the nearest.
  const auto ms = std::chrono::round<std::chrono::milliseconds>(limit).count();
  const ULONGLONG deadline = ::GetTickCount64() + static_cast<ULONGLONG>(ms > 0 ? ms : 0);
  for (;;) {
    const ULONGLONG now = ::GetTickCount64();
    if (now >= deadline) return take();
    const ULONGLONG left = deadline - now;
    // An event taken before this wait may have left `arrived` set: an empty
    // wake-up waits again for what is left.
    ::WaitForSingleObject(arrived, left >= INFINITE ? INFINITE - 1 : static_cast<DWORD>(left));
    if (const int sig = take()) return sig;
  }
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

Result<SignalWatch> SignalWatch::start(const SignalSet&, std::function<void(int)> on_signal,
                                       std::function<void()> on_tick, std::chrono::milliseconds period) {
  auto state = std::make_unique<State>();
  state->on_signal = std::move(on_signal);
  state->on_tick = std::move(on_tick);
  state->period_ms = static_cast<DWORD>(period.count());
  {
    std::lock_guard lock(guard);
    install();
  }
  // Events held before the watch are handled now, before the caller goes on.
  for (int sig; (sig = take()) != 0;) state->on_signal(sig);
  Watch* watch = state.get();
  try {
    state->watcher = std::thread([watch] {
      for (;;) {
        const bool timed_out = ::WaitForSingleObject(arrived, watch->period_ms) == WAIT_TIMEOUT;
        for (;;) {
          {
            std::lock_guard lock(guard);
            if (watch->stopping) return;
          }
          const int sig = take();
          if (sig == 0) break;
          watch->on_signal(sig);
        }
        if (timed_out) watch->on_tick();
      }
    });
  } catch (const std::system_error& e) {
    const int code = e.code().value();
    return Error{"std::thread", "signal watch", code, {}, std::strerror(code)};
  }
  {
    std::lock_guard lock(guard);
    watching = watch;
  }
  return SignalWatch(std::move(state));
}

SignalWatch::~SignalWatch() {
  if (!state_) return;
  {
    std::lock_guard lock(guard);
    if (watching == state_.get()) watching = nullptr;
    state_->stopping = true;
  }
  ::SetEvent(arrived);
  state_->watcher.join();
}

bool SignalWatch::creator_may_work() { return false; }

void ignore_broken_pipe_signal() {}

void sleep_through_signals(std::chrono::milliseconds duration) {
  ::Sleep(static_cast<DWORD>(std::max<long long>(0, duration.count())));
}

}  // namespace platform
