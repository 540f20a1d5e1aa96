// Waiting for the signals that ask a program to stop (POSIX signals; on
// Windows the console's Ctrl+C, Ctrl+Break and close events), one way for
// every waiter: a single wait with a time limit, or a thread that reports
// each signal and a tick. Also what else a program sets up about signals.
#pragma once

#include <chrono>
#include <functional>
#include <initializer_list>
#include <memory>
#include <vector>

#include "platform/error.h"

namespace platform {

// Signals by number.
class SignalSet {
 public:
  SignalSet(std::initializer_list<int> numbers) : numbers_(numbers) {}
  const std::vector<int>& numbers() const { return numbers_; }

 private:
  std::vector<int> numbers_;
};

// A user's or a supervisor's request to stop: SIGINT (Ctrl+C) and SIGTERM.
SignalSet interrupt_signals();
// Everything that asks a program to end: those, SIGHUP (a closed terminal, a
// dropped SSH session) and SIGQUIT. On Windows the same as interrupt_signals().
SignalSet ending_signals();

// POSIX: blocks `signals` on the calling thread, so that one arriving stays
// pending until a wait or a watch takes it; the threads it starts afterwards
// inherit the mask. Call it before any thread starts: a thread that left them
// unblocked would take the default action (the process ends with nothing
// cleaned up). Windows: nothing (console events have no mask; only a watch
// or hold_signals() keeps them from ending the process).
void block_signals(const SignalSet& signals);

// Keeps `signals` for the waits of wait_for_signal() from now on, for good.
// POSIX: the same as block_signals(). Windows: the console's events are
// queued for the waits instead of ending the process; for a close, log-off
// or shut-down event the system is kept from ending us for 2 s, time for the
// waiter to act on it.
void hold_signals(const SignalSet& signals);

// Blocks `signals` on the calling thread while it lives; the thread's mask
// before it is restored afterwards (Windows: nothing).
class ScopedSignalBlock {
 public:
  explicit ScopedSignalBlock(const SignalSet& signals);
  ~ScopedSignalBlock();
  ScopedSignalBlock(const ScopedSignalBlock&) = delete;
  ScopedSignalBlock& operator=(const ScopedSignalBlock&) = delete;

 private:
  struct Mask;
  std::unique_ptr<Mask> previous_;
};

// Waits up to `limit` for one of `signals` (blocked on the calling thread, or
// held) and takes it: returns its number, or 0 when the time passed. One that
// is pending already is taken at once, even with a limit of 0. Handlers of
// other signals that run meanwhile do not end the wait early. Windows: any
// held console event, as SIGINT (Ctrl+C), SIGBREAK (Ctrl+Break) or SIGTERM
// (close, log-off, shut-down), whatever `signals` holds. POSIX portable way
// (macOS, the portable build): one wait at a time in a process.
int wait_for_signal(const SignalSet& signals, std::chrono::nanoseconds limit);

// While alive, `signals` are taken from the process's default handling. One
// thread of its own calls `on_signal` for each one that arrives (never inside
// a signal handler, so it may lock and allocate) and `on_tick` every `period`
// in between. A signal already pending (blocked by block_signals() before) is
// passed to `on_signal` on the calling thread before start() returns. Start it
// before other threads, so that they inherit the blocked signals; children
// started with an explicit signal mask are unaffected. Dropping the watch
// stops its thread at once, whatever the period, and restores the calling
// thread's mask of before. POSIX: `signals` may not hold SIGUSR2, which stops
// the thread. Windows: the console's events as wait_for_signal() names them.
class SignalWatch {
 public:
  // The watch, or the error that kept its thread from starting.
  static Result<SignalWatch> start(const SignalSet& signals, std::function<void(int signal_number)> on_signal,
                                   std::function<void()> on_tick, std::chrono::milliseconds period);

  SignalWatch(SignalWatch&&) noexcept;
  SignalWatch& operator=(SignalWatch&&) noexcept;
  ~SignalWatch();

  // Whether the thread that starts a watch may do other work while the
  // watch lives. Not on Windows: under Wine a console Ctrl+C that reaches
  // the first thread while it starts a process can hang the process for good.
  static bool creator_may_work();

 private:
  struct State;
  explicit SignalWatch(std::unique_ptr<State> state);
  std::unique_ptr<State> state_;
};

// Makes a write to a pipe or socket whose reader has gone fail with an error
// (EPIPE) instead of ending the process by SIGPIPE. Process-wide and
// permanent; children started by the process runner get the default back.
// Windows has no SIGPIPE: nothing to do.
void ignore_broken_pipe_signal();

// Sleeps for the whole of `duration`, resuming when a signal handler
// interrupts the sleep.
void sleep_through_signals(std::chrono::milliseconds duration);

}  // namespace platform
