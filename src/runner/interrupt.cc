/*
 * Forwards to the platform's signal watch; blocking and watching both take their set from
 * platform::ending_signals(), so a signal blocked early is one the watch later asks for.
 */
#include "runner/interrupt.h"

#include <utility>

namespace runner {

void block_ending_signals() { platform::block_signals(platform::ending_signals()); }

platform::Result<InterruptWatch> watch_ending_signals(std::function<void(int)> on_signal, std::function<void()> on_tick,
                                                      std::chrono::milliseconds period) {
  return platform::SignalWatch::start(platform::ending_signals(), std::move(on_signal), std::move(on_tick), period);
}

bool watching_thread_may_run_cases() { return platform::SignalWatch::creator_may_work(); }

}  // namespace runner
