// Small helpers shared by the project's tests.
#pragma once

#include <chrono>
#include <string>
#include <thread>

#include "runner/case.h"

namespace test_support {

// The message with which `f` ended the case, or "" when it returned.
template <typename F>
std::string failure_of(F&& f) {
  try {
    f();
  } catch (const runner::CheckFailure& failure) {
    return failure.message();
  }
  return "";
}

// Whether process `pid` has ended: it no longer exists, or (POSIX) it is a
// zombie waiting for its new parent to reap it. One definition per platform.
bool has_ended(int pid);

// Waits up to five seconds for process `pid` to end; true when it has.
inline bool wait_until_gone(int pid) {
  for (int i = 0; i < 500; ++i) {
    if (has_ended(pid)) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return false;
}

}  // namespace test_support
