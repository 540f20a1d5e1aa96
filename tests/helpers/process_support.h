// What the process-runner tests share: the helper child and a run that must
// start.
#pragma once

#include <filesystem>
#include <string>
#include <utility>

#include <gtest/gtest.h>

#include "helpers/temp_tree.h"
#include "process/process.h"

namespace test_support {

// The program that plays the child (tests/helpers/child_helper.cc).
inline const std::filesystem::path helper = CHILD_HELPER;

// Runs `c`; a run that cannot start fails the test (and returns an empty result).
inline process::RunResult run_ok(const process::Command& c) {
  auto outcome = process::run(c);
  if (!outcome) {
    ADD_FAILURE() << outcome.error().describe();
    return {};
  }
  return std::move(outcome).value();
}

// Runs a copy of the helper whose file name is `name` (UTF-8, without the
// platform's program extension) as `grandchild`, which leaves a process of
// the same name behind; the leak report that run made, and the leftover's
// pid in `leftover`.
inline std::string leak_report_of_copy_named(const std::string& name, int& leftover) {
  TempTree dir;
  const std::string file = name + helper.extension().string();
  const std::filesystem::path copy = dir.root() / std::filesystem::path(reinterpret_cast<const char8_t*>(file.c_str()));
  {
    process::ProgramWriteLock writing;
    std::filesystem::copy_file(helper, copy);
  }
  const process::RunResult r = run_ok(process::Command(copy).arg("grandchild"));
  leftover = r.stdout_bytes.rfind("grandchild ", 0) == 0 ? std::stoi(r.stdout_bytes.substr(11)) : 0;
  return r.leftovers;
}

}  // namespace test_support
