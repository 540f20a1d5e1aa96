// A small registry for the runner's own tests: every kind of outcome.
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <cstdlib>
#include <iostream>
#include <stdexcept>
#include <string>
#include <thread>

#include "runner/check.h"
#include "runner/registry.h"
#include "runner/run.h"

RUNNER_CASE(alpha_pass) { std::cout << "stdout from alpha_pass\n"; }

// DEMO_FAIL_MESSAGE replaces the check's message (reports must carry any text).
RUNNER_CASE(alpha_fail) {
  std::cout << "stdout from alpha_fail\n";
  const char* message = std::getenv("DEMO_FAIL_MESSAGE");
  runner::check_eq(1, 2, message ? message : "one is not two");
}

RUNNER_CASE(beta_throws) { throw std::runtime_error("boom"); }

RUNNER_IGNORED_CASE(beta_ignored, "") {}

RUNNER_IGNORED_CASE(beta_ignored_msg, "needs network") { std::cout << "ignored case ran\n"; }

RUNNER_CASE(gamma_stderr) { std::cerr << "stderr from gamma_stderr\n"; }

// Sleeps for DEMO_SLEEP_MS milliseconds (default 0): lets tests hold a case
// running (slow warnings, interruption) without slowing the others. Writes
// the process id to DEMO_PID_FILE once it sleeps, for tests that signal it.
RUNNER_CASE(gamma_sleep) {
  const char* ms = std::getenv("DEMO_SLEEP_MS");
  std::cout << "gamma_sleep started\n";
  if (const char* pid_file = std::getenv("DEMO_PID_FILE")) std::ofstream(pid_file) << ::getpid();
  std::this_thread::sleep_for(std::chrono::milliseconds(ms ? std::atol(ms) : 0));
}

int main(int argc, char** argv) { return runner::run_main(runner::Registry(std::move(runner::static_cases())), argc, argv); }
