// A small registry for the runner's own tests: every kind of outcome.
#include <chrono>
#include <fstream>
#include <cstdlib>
#include <iostream>
#include <stdexcept>
#include <string>
#include <thread>

#include "helpers/test_support.h"
#include "process/process.h"
#include "runner/check.h"
#include "runner/interrupt.h"
#include "runner/registry.h"
#include "runner/run.h"

RUNNER_CASE(alpha_pass) { std::cout << "stdout from alpha_pass\n"; }

namespace {

// DEMO_FAIL_MESSAGE, or "one is not two" without it. "hex:" and pairs of hex
// digits give any bytes (a Windows environment holds only what its code page can).
std::string fail_message() {
  const char* text = std::getenv("DEMO_FAIL_MESSAGE");
  if (!text) return "one is not two";
  const std::string value = text;
  if (value.rfind("hex:", 0) != 0) return value;
  std::string bytes;
  for (std::size_t i = 4; i + 1 < value.size(); i += 2)
    bytes += static_cast<char>(std::stoi(value.substr(i, 2), nullptr, 16));
  return bytes;
}

}  // namespace

// DEMO_FAIL_MESSAGE replaces the check's message (reports must carry any text).
RUNNER_CASE(alpha_fail) {
  std::cout << "stdout from alpha_fail\n";
  runner::check_eq(1, 2, fail_message());
}

RUNNER_CASE(beta_throws) { throw std::runtime_error("boom"); }

RUNNER_IGNORED_CASE(beta_ignored, "") {}

RUNNER_IGNORED_CASE(beta_ignored_msg, "needs network") { std::cout << "ignored case ran\n"; }

// DEMO_LEFT_BEHIND: a path its clean-up, in a destructor, could not remove
// (for the reason DEMO_LEFT_BEHIND_REASON). DEMO_CASE_LEFTOVERS: what it
// notes as left running, notes apart by '|' (as several child runs of one
// case would).
RUNNER_CASE(gamma_stderr) {
  if (const char* notes = std::getenv("DEMO_CASE_LEFTOVERS")) {
    std::string rest = notes;
    for (std::size_t bar; (bar = rest.find('|')) != std::string::npos; rest.erase(0, bar + 1))
      runner::note_leftovers(rest.substr(0, bar));
    runner::note_leftovers(rest);
  }
  struct CleanUp {
    ~CleanUp() {
      if (const char* path = std::getenv("DEMO_LEFT_BEHIND")) {
        const char* reason = std::getenv("DEMO_LEFT_BEHIND_REASON");
        runner::note_left_behind(path, reason ? reason : "");
      }
    }
  } const clean_up;
  std::cerr << "stderr from gamma_stderr\n";
}

namespace {

std::chrono::milliseconds sleep_time() {
  const char* ms = std::getenv("DEMO_SLEEP_MS");
  return std::chrono::milliseconds(ms ? std::atol(ms) : 0);
}

}  // namespace

// Sleeps for DEMO_SLEEP_MS milliseconds (default 0): lets tests hold a case
// running (slow warnings, interruption) without slowing the others. Writes
// the process id to DEMO_PID_FILE once it sleeps, for tests that signal it.
// With DEMO_SLEEP_CHILD (the path of this program) the sleep is a child's,
// run through the process runner: a sleeper that ignores interrupts, so that
// only the runner ending the running children cuts the case short.
RUNNER_CASE(gamma_sleep) {
  std::cout << "gamma_sleep started\n";
  if (const char* pid_file = std::getenv("DEMO_PID_FILE")) std::ofstream(pid_file) << test_support::current_pid();
  if (const char* sleeper = std::getenv("DEMO_SLEEP_CHILD")) {
    auto outcome = process::run(process::Command(sleeper).env("DEMO_ROLE", "sleeper"));
    if (!outcome) runner::fail(outcome.error().describe());
    const auto& r = outcome.value();
    std::cout << "the sleeper ended: exit code " << r.exit_code.value_or(-1) << ", signal " << r.signal.value_or(0)
              << "\n";
    return;
  }
  std::this_thread::sleep_for(sleep_time());
}

int main(int argc, char** argv) {
  if (const char* role = std::getenv("DEMO_ROLE"); role && std::string(role) == "sleeper") {
    test_support::ignore_interrupts();
    if (const char* pid_file = std::getenv("DEMO_CHILD_PID_FILE"))
      std::ofstream(pid_file) << test_support::current_pid();
    std::this_thread::sleep_for(sleep_time());
    return 0;
  }
  // As the harness does: the ending signals blocked first of all, so one that
  // comes before the run watches for them still ends it cleanly.
  runner::block_ending_signals();
  // DEMO_START_PID_FILE: notes the process id, then waits DEMO_START_DELAY_MS
  // before the run begins, so that a test can signal it in between.
  if (const char* pid_file = std::getenv("DEMO_START_PID_FILE")) {
    std::ofstream(pid_file) << test_support::current_pid();
    const char* delay = std::getenv("DEMO_START_DELAY_MS");
    std::this_thread::sleep_for(std::chrono::milliseconds(delay ? std::atol(delay) : 0));
  }
  // As the harness does: an interrupt ends the running cases' children.
  runner::RunHooks hooks;
  hooks.on_interrupt = process::terminate_all_running;
  // DEMO_RUN_LEAKS: what the run as a whole is to have left running.
  hooks.collect_run_leaks = [] {
    const char* leaks = std::getenv("DEMO_RUN_LEAKS");
    return std::string(leaks ? leaks : "");
  };
  return runner::run_main(runner::Registry(std::move(runner::static_cases())), argc, argv, hooks);
}
