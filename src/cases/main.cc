// handoff_integration: hands the handoff cases and the command line to the runner.
#include <utility>

#include "process/process.h"
#include "runner/registry.h"
#include "runner/run.h"

int main(int argc, char** argv) {
  const runner::Registry registry(std::move(runner::static_cases()));
  runner::RunHooks hooks;
  hooks.on_interrupt = process::terminate_all_running;
  hooks.collect_leaks = process::take_leak_report;
  return runner::run_main(registry, argc, argv, hooks);
}
