// The process runner in a program that adopts orphans: descendants that leave
// their run's process group are still ended and reported on their own run.
// Driven with real processes (child_helper's escape modes).
#include <signal.h>

#include <chrono>
#include <sstream>
#include <thread>

#include <gtest/gtest.h>

#include "helpers/process_support.h"
#include "helpers/test_support.h"
#include "process/process.h"

namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

using test_support::helper;

using test_support::run_ok;

// The pids after "escaped " on the first line of `out`.
std::vector<int> escaped_pids(const std::string& out) {
  std::vector<int> pids;
  if (out.rfind("escaped ", 0) != 0) return pids;
  std::istringstream in(out.substr(8, out.find('\n') - 8));
  for (int pid; in >> pid;) pids.push_back(pid);
  return pids;
}

// The pids named in a leak report ("pid (command), pid (command)").
std::vector<int> reported_pids(const std::string& report) {
  std::vector<int> pids;
  for (std::size_t at = 0; at < report.size();) {
    pids.push_back(std::stoi(report.substr(at)));
    const std::size_t next = report.find(", ", at);
    if (next == std::string::npos) break;
    at = next + 2;
  }
  std::sort(pids.begin(), pids.end());
  return pids;
}

std::vector<int> sorted(std::vector<int> v) {
  std::sort(v.begin(), v.end());
  return v;
}

TEST(AdoptedOrphans, EscapedDescendantsAreEndedAndReportedOnTheirRun) {
  ASSERT_TRUE(process::adopting_orphans());
  struct Row { const char* how; bool holds_pipes; };
  const Row rows[] = {
      {"hold", true},        // a new session, still writing into our pipes
      {"close", false},      // a new session, pipes closed: nothing to notice it by but us
      {"chain", false},      // the escaped process has a child of its own
      {"daemon", false},     // a double fork: its parent is gone before the run ends
      {"clean-env", false},  // and it dropped the environment (no run token)
  };
  for (const Row& row : rows) {
    process::take_leak_report();
    const auto start = std::chrono::steady_clock::now();
    auto r = run_ok(process::Command(helper).args({"escape", row.how}));
    EXPECT_LT(std::chrono::steady_clock::now() - start, 10s) << row.how;
    EXPECT_EQ(r.exit_code, 0) << row.how << ": " << r.stderr_bytes;
    EXPECT_EQ(r.output_held_open, row.holds_pipes) << row.how;
    const std::vector<int> escaped = escaped_pids(r.stdout_bytes);
    ASSERT_FALSE(escaped.empty()) << row.how << ": " << r.stdout_bytes;
    EXPECT_EQ(reported_pids(process::take_leak_report()), sorted(escaped)) << row.how;
    for (int pid : escaped) EXPECT_TRUE(test_support::wait_until_gone(pid)) << row.how << ": " << pid << " alive";
  }
}

TEST(AdoptedOrphans, ARunThatLeavesNothingReportsNothing) {
  process::take_leak_report();
  for (const char* code : {"0", "3"}) run_ok(process::Command(helper).args({"exit", code}));
  EXPECT_EQ(process::take_leak_report(), "");
}

TEST(AdoptedOrphans, TimeLimitReachesEscapedDescendants) {
  process::take_leak_report();
  auto r = run_ok(process::Command(helper).args({"escape-then-sleep", "close"}).time_limit(300ms));
  EXPECT_TRUE(r.timed_out);
  const std::vector<int> escaped = escaped_pids(r.stdout_bytes);
  ASSERT_EQ(escaped.size(), 1u) << r.stdout_bytes;
  EXPECT_EQ(reported_pids(process::take_leak_report()), escaped);
  EXPECT_TRUE(test_support::wait_until_gone(escaped[0]));
}

TEST(AdoptedOrphans, ConcurrentRunsEachReportOnlyTheirOwn) {
  // Runs on several threads leave escaped processes at about the same time;
  // each run's report names exactly what its own child left.
  constexpr int threads = 4, rounds = 3;
  std::vector<std::string> problems(threads);
  std::vector<std::thread> workers;
  for (int t = 0; t < threads; ++t) {
    workers.emplace_back([t, &problems] {
      process::take_leak_report();
      for (int i = 0; i < rounds; ++i) {
        auto outcome = process::run(process::Command(helper).args({"escape", i % 2 ? "chain" : "close"}));
        auto* r = std::get_if<process::RunResult>(&outcome);
        if (!r) {
          problems[t] += std::get<process::RunError>(outcome).describe() + "\n";
          continue;
        }
        const std::vector<int> escaped = sorted(escaped_pids(r->stdout_bytes));
        const std::string report = process::take_leak_report();
        if (escaped.empty() || reported_pids(report) != escaped)
          problems[t] += "child printed '" + r->stdout_bytes + "', run reported '" + report + "'\n";
        for (int pid : escaped)
          if (!test_support::wait_until_gone(pid)) problems[t] += std::to_string(pid) + " alive\n";
      }
    });
  }
  for (auto& w : workers) w.join();
  for (int t = 0; t < threads; ++t) EXPECT_EQ(problems[t], "") << "thread " << t;
}

TEST(AdoptedOrphans, TerminateAllRunningReachesEscapedDescendants) {
  // In a process of its own: terminate_all_running stays in force for good.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        process::take_leak_report();
        std::thread interrupter([] {
          std::this_thread::sleep_for(300ms);
          process::terminate_all_running();
        });
        auto outcome = process::run(process::Command(helper).args({"escape-then-sleep", "close"}));
        interrupter.join();
        auto* r = std::get_if<process::RunResult>(&outcome);
        const std::vector<int> escaped = r ? escaped_pids(r->stdout_bytes) : std::vector<int>{};
        const bool ok = r && r->signal == SIGKILL && escaped.size() == 1 &&
                        reported_pids(process::take_leak_report()) == escaped &&
                        test_support::wait_until_gone(escaped[0]);
        std::_Exit(ok ? 0 : 1);
      },
      ::testing::ExitedWithCode(0), "");
}

}  // namespace

int main(int argc, char** argv) {
  ::testing::InitGoogleTest(&argc, argv);
  if (auto error = process::adopt_orphans()) {
    std::fprintf(stderr, "%s\n", error->describe().c_str());
    return 1;
  }
  return RUN_ALL_TESTS();
}
