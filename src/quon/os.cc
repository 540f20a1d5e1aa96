// The CLI's waits, the same on every platform: the platform's signal waits.
#include <chrono>

#include "platform/signals.h"
#include "quon/os.h"

namespace quon::os {

void pause_ms(long milliseconds) { platform::sleep_through_signals(std::chrono::milliseconds(milliseconds)); }

void hold_stop_signals() { platform::hold_signals(platform::interrupt_signals()); }

int sleep_or_signal(double seconds) {
  return platform::wait_for_signal(platform::interrupt_signals(),
                                   std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::duration<double>(seconds)));
}

}  // namespace quon::os
