// handoff_integration: hands the handoff cases and the command line to the runner.
#include <cstdio>
#include <utility>

#include "process/process.h"
#include "runner/interrupt.h"
#include "runner/registry.h"
#include "runner/run.h"

int main(int argc, char** argv) {
  // Before anything can start a thread: an early SIGTERM then waits for the
  // run's watch and ends the run cleanly.
  runner::block_ending_signals();
  // Descendants of the CLI that leave its process group are adopted by the
  // harness, so they are ended and reported on their case too (or on the run
  // as a whole, where no one case can be told).
  if (auto error = process::adopt_orphans())
    std::fprintf(stderr, "warning: escaped descendants will not be tracked: %s\n", error->describe().c_str());
  const runner::Registry registry(std::move(runner::static_cases()));
  runner::RunHooks hooks;
  hooks.on_interrupt = process::terminate_all_running;
  hooks.collect_run_leaks = [] {
    process::end_remaining_orphans();
    return process::take_unattributed_leak_report();
  };
  return runner::run_main(registry, argc, argv, hooks);
}
