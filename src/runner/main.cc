// main() for a program that only defines cases (RUNNER_CASE): runs them under
// the runner's command line. Link the runner_main target instead of writing one.
#include <utility>

#include "runner/interrupt.h"
#include "runner/registry.h"
#include "runner/run.h"

int main(int argc, char** argv) {
  // Before anything can start a thread, so an early signal waits for the run.
  runner::block_ending_signals();
  const runner::Registry registry(std::move(runner::static_cases()));
  return runner::run_main(registry, argc, argv);
}
