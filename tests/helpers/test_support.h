// Small helpers shared by the project's tests.
#pragma once

#include <signal.h>

#include <chrono>
#include <fstream>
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

// Whether process `pid` has ended: it no longer exists, or it is a zombie
// waiting for its new parent (init, or whatever reaps orphans here) to reap it.
inline bool has_ended(int pid) {
  if (::kill(pid, 0) != 0) return true;
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string line;
  if (!std::getline(stat, line)) return true;
  const auto close = line.rfind(')');
  return close != std::string::npos && close + 2 < line.size() && line[close + 2] == 'Z';
}

// Waits up to five seconds for process `pid` to end; true when it has.
inline bool wait_until_gone(int pid) {
  for (int i = 0; i < 500; ++i) {
    if (has_ended(pid)) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return false;
}

}  // namespace test_support
