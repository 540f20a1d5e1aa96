// Notice of the signals that end a run (SIGINT, SIGTERM, SIGHUP, SIGQUIT:
// Ctrl+C, a CI's cancel, a closed terminal; on Windows the console's Ctrl+C,
// Ctrl+Break and close) delivered to it, on the platform's signal watch.
#pragma once

#include <chrono>
#include <functional>

#include "platform/signals.h"

namespace runner {

// Blocks the ending signals on the calling thread (POSIX; nothing on
// Windows), so that one arriving before a watch exists stays pending and the
// watch takes it. Call it first in main(), before any thread starts: threads
// inherit the mask, and a thread that left them unblocked would take the
// default action (the process ends with nothing cleaned up).
void block_ending_signals();

// While alive, the ending signals are taken from the process's default
// handling. One thread of its own calls `on_signal` for each one that arrives
// (never inside a signal handler, so it may lock and allocate) and `on_tick`
// every `period` in between; a run needs no other helper thread. A signal
// already pending (blocked by block_ending_signals() before) is passed to
// `on_signal` on the calling thread before watch_ending_signals returns.
// Create it before starting other threads, so that they inherit the blocked
// signals. Children started with an explicit signal mask are unaffected.
// Dropping it stops the thread at once, whatever the period.
using InterruptWatch = platform::SignalWatch;

// The watch, or the error that kept its thread from starting.
platform::Result<InterruptWatch> watch_ending_signals(std::function<void(int signal_number)> on_signal,
                                                      std::function<void()> on_tick, std::chrono::milliseconds period);

// Whether the thread that creates the watch may run cases itself while it is
// alive. Not on Windows: Wine hands a console Ctrl+C to the process as a Unix
// signal, which the kernel gives to its first thread, and when that thread
// was starting a process at the moment, the run hung for good (Wine 8: in
// two of five repetitions of the random-moment Ctrl+C rows). With the first
// thread idle in a wait it never did (248 tests, those rows included).
bool watching_thread_may_run_cases();

}  // namespace runner
