// The runner's entry: selects, runs and reports the cases of a registry.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "runner/registry.h"

namespace runner {

struct RunHooks {
  // Called on a thread of its own when an ending signal (SIGINT, SIGTERM,
  // SIGHUP, SIGQUIT) arrives or the report can no longer be written, again on
  // a second signal, and every 250 ms after that until the running cases
  // have unwound: the place to end child processes so that they can. Must be
  // safe to call repeatedly.
  std::function<void()> on_interrupt;
  // Called once after the last case: describes what was left running that no
  // single case could be blamed for (and was ended), empty when nothing.
  // Reported on stderr after the cases; under --leak fail it fails the run.
  std::function<std::string()> collect_run_leaks;
};

// Runs the registry under the command line `args` (without the program name)
// and returns the exit status: 0 when every case that ran passed, 101 when a
// case failed, the run was interrupted, or the command line was invalid.
// Reads the sharding variables of Bazel (TEST_TOTAL_SHARDS, TEST_SHARD_INDEX,
// TEST_SHARD_STATUS_FILE, XML_OUTPUT_FILE, TEST_PREMATURE_EXIT_FILE,
// TESTBRIDGE_TEST_ONLY) and GoogleTest (GTEST_TOTAL_SHARDS, GTEST_SHARD_INDEX)
// and RUNNER_SLOW_TIMEOUT (seconds before a running case is announced as slow,
// default 60). SIGPIPE is ignored from the call on; a report that can no
// longer be written (its reader went away) stops the run like an interrupt,
// with status 101.
int run_tests(const Registry& registry, const std::vector<std::string>& args, const std::string& program,
              const RunHooks& hooks = {});

// main() of a runner executable. Call block_ending_signals() (runner/interrupt.h)
// first in main(), before anything that may start a thread.
int run_main(const Registry& registry, int argc, char** argv, const RunHooks& hooks = {});

}  // namespace runner
