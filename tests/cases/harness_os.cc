// The parts of the "nothing left behind" helpers that are the same on every
// platform.
#include "cases/harness_os.h"

#include <thread>

namespace harness_os {

std::vector<int> RunMarker::survivors(const Harness& harness) const {
  std::vector<int> alive;
  for (int i = 0; i < 30; ++i) {
    alive = alive_now(harness);
    if (alive.empty()) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  return alive;
}

}  // namespace harness_os
