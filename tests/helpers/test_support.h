// Small helpers shared by the project's tests.
#pragma once

#include <signal.h>

#include <chrono>
#include <string>
#include <thread>

#include "case.h"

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

// Waits up to two seconds for process `pid` to be gone (killed processes
// linger until their parent reaps them); true when it is.
inline bool wait_until_gone(int pid) {
  for (int i = 0; i < 200; ++i) {
    if (::kill(pid, 0) != 0) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return false;
}

}  // namespace test_support
