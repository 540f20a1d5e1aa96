// What the process-runner tests share: the helper child and a run that must
// start.
#pragma once

#include <filesystem>
#include <variant>

#include <gtest/gtest.h>

#include "process/process.h"

namespace test_support {

// The program that plays the child (tests/helpers/child_helper.cc).
inline const std::filesystem::path helper = CHILD_HELPER;

// Runs `c`; a run that cannot start fails the test (and returns an empty result).
inline process::RunResult run_ok(const process::Command& c) {
  auto outcome = process::run(c);
  if (auto* e = std::get_if<process::RunError>(&outcome)) {
    ADD_FAILURE() << e->describe();
    return {};
  }
  return std::get<process::RunResult>(outcome);
}

}  // namespace test_support
