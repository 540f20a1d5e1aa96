// The process runner in a program that adopts orphans: descendants that leave
// their run's process group are still ended and reported on their own run.
// Without a subreaper (session_only) that holds for those still in the run's
// session; those that left it are beyond reach, and the tests end them.
// Driven with real processes (child_helper's escape modes).
#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <fstream>
#include <iterator>
#include <optional>
#include <sstream>
#include <thread>

#include <gtest/gtest.h>

#include "helpers/process_support.h"
#include "helpers/temp_tree.h"
#include "helpers/test_support.h"
#include "platform/build.h"
#include "process/process.h"

namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

bool session_only = false;

// A child this program had before it adopted orphans, as a wrapper that runs
// the harness in its place leaves one (bazel run's tee): no run's.
pid_t child_from_before = -1;

// Whether `pid` is alive and not a zombie (a kill or a reap would show).
bool running(pid_t pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
  const std::size_t close = text.rfind(')');
  return close != std::string::npos && close + 2 < text.size() && text[close + 2] != 'Z';
}

// No subreaper: only the run's session is searched.
bool by_session() { return process::leak_control() == process::LeakControl::session_only; }

void end_all(const std::vector<int>& pids) {
  for (int pid : pids) ::kill(pid, SIGKILL);
}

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
  ASSERT_NE(process::leak_control(), process::LeakControl::none);
  struct Row { const char* how; bool holds_pipes; bool left_session; };
  const Row rows[] = {
      {"hold", true, true},        // a new session, still writing into our pipes
      {"close", false, true},      // a new session, pipes closed: nothing to notice it by but us
      {"chain", false, true},      // the escaped process has a child of its own
      {"daemon", false, true},     // a double fork: its parent is gone before the run ends
      {"clean-env", false, true},  // and it dropped the environment (no run token)
      {"group", false, false},     // a process group of its own in the run's session
  };
  for (const Row& row : rows) {
    const auto start = std::chrono::steady_clock::now();
    auto r = run_ok(process::Command(helper).args({"escape", row.how}));
    EXPECT_LT(std::chrono::steady_clock::now() - start, 10s) << row.how;
    EXPECT_EQ(r.exit_code, 0) << row.how << ": " << r.stderr_bytes;
    EXPECT_EQ(r.output_held_open, row.holds_pipes) << row.how;
    const std::vector<int> escaped = escaped_pids(r.stdout_bytes);
    ASSERT_FALSE(escaped.empty()) << row.how << ": " << r.stdout_bytes;
    const std::string report = r.leftovers;
    if (by_session() && row.left_session) {
      EXPECT_EQ(report, "") << row.how;
      end_all(escaped);
      continue;
    }
    EXPECT_EQ(reported_pids(report), sorted(escaped)) << row.how;
    for (int pid : escaped) EXPECT_TRUE(test_support::wait_until_gone(pid)) << row.how << ": " << pid << " alive";
  }
}

TEST(AdoptedOrphans, AChildFromBeforeIsNeverTakenForAnOrphan) {
  ASSERT_GT(child_from_before, 0);
  process::take_unattributed_leak_report();
  std::string report = run_ok(process::Command(helper).args({"exit", "0"})).leftovers;
  process::end_remaining_orphans();
  report += process::take_unattributed_leak_report();
  EXPECT_TRUE(running(child_from_before)) << "ended or reaped as an orphan";
  EXPECT_EQ(report.find(std::to_string(child_from_before) + " ("), std::string::npos) << report;
}

TEST(AdoptedOrphans, ARunThatLeavesNothingReportsNothing) {
  std::string reports;
  for (const char* code : {"0", "3"}) reports += run_ok(process::Command(helper).args({"exit", code})).leftovers;
  EXPECT_EQ(reports, "");
}

// How the tests below leave a process that has left the child's group: out
// of its session where a subreaper finds it anyway, else in the session.
const char* escape_how() { return by_session() ? "group" : "close"; }

TEST(AdoptedOrphans, TimeLimitReachesEscapedDescendants) {
  auto r = run_ok(process::Command(helper).args({"escape-then-sleep", escape_how()}).time_limit(300ms));
  EXPECT_TRUE(r.timed_out);
  const std::vector<int> escaped = escaped_pids(r.stdout_bytes);
  ASSERT_EQ(escaped.size(), 1u) << r.stdout_bytes;
  EXPECT_EQ(reported_pids(r.leftovers), escaped);
  EXPECT_TRUE(test_support::wait_until_gone(escaped[0]));
}

TEST(AdoptedOrphans, ConcurrentRunsEachReportOnlyTheirOwn) {
  // Runs on several threads leave escaped processes at about the same time.
  // With cgroups each run's report names exactly what its own child left,
  // and so does each session without a subreaper (for what stays in it).
  // By sessions and start times alone, a run reports only what its child
  // left and the rest goes on the report for the run as a whole; either way
  // all of it is ended.
  const bool exact = process::leak_control() == process::LeakControl::cgroup || by_session();
  process::take_unattributed_leak_report();
  constexpr int threads = 4, rounds = 3;
  std::vector<std::string> problems(threads);
  std::vector<std::vector<int>> left(threads), reported(threads);
  std::vector<std::thread> workers;
  for (int t = 0; t < threads; ++t) {
    workers.emplace_back([t, exact, &problems, &left, &reported] {
      for (int i = 0; i < rounds; ++i) {
        const char* how = by_session() ? "group" : i % 2 ? "chain" : "close";
        auto outcome = process::run(process::Command(helper).args({"escape", how}));
        if (!outcome) {
          problems[t] += outcome.error().describe() + "\n";
          continue;
        }
        const std::vector<int> escaped = sorted(escaped_pids(outcome->stdout_bytes));
        const std::string report = outcome->leftovers;
        const std::vector<int> named = report.empty() ? std::vector<int>{} : reported_pids(report);
        const bool own_only = std::includes(escaped.begin(), escaped.end(), named.begin(), named.end());
        if (escaped.empty() || (exact ? named != escaped : !own_only))
          problems[t] += "child printed '" + outcome->stdout_bytes + "', run reported '" + report + "'\n";
        left[t].insert(left[t].end(), escaped.begin(), escaped.end());
        reported[t].insert(reported[t].end(), named.begin(), named.end());
      }
    });
  }
  for (auto& w : workers) w.join();
  process::end_remaining_orphans();
  const std::string whole = process::take_unattributed_leak_report();
  std::vector<int> all_left, all_reported = whole.empty() ? std::vector<int>{} : reported_pids(whole);
  if (exact) {
    EXPECT_EQ(whole, "");
  }
  for (int t = 0; t < threads; ++t) {
    EXPECT_EQ(problems[t], "") << "thread " << t;
    all_left.insert(all_left.end(), left[t].begin(), left[t].end());
    all_reported.insert(all_reported.end(), reported[t].begin(), reported[t].end());
  }
  EXPECT_EQ(sorted(all_reported), sorted(all_left));
  for (int pid : all_left) EXPECT_TRUE(test_support::wait_until_gone(pid)) << pid << " alive";
}

TEST(AdoptedOrphans, EachRunHasACgroupOfItsOwnWhereTheSystemAllowsIt) {
  // On a machine where we may make cgroups (root, cgroup2 mounted writable)
  // the default is a cgroup per run; asked not to, or where that fails, it
  // is sessions and start times.
  const auto own = [] {
    std::ifstream in("/proc/self/cgroup");
    std::string line, v2;
    while (std::getline(in, line))
      if (line.rfind("0::", 0) == 0) v2 = line.substr(3);
    return v2;
  }();
  const bool may_make = ::geteuid() == 0 && !own.empty() && [&] {
    std::ifstream mounts("/proc/self/mounts");
    std::string dev, point, type, options;
    while (mounts >> dev >> point >> type >> options) {
      mounts.ignore(1 << 12, '\n');
      if (type == "cgroup2") return options.rfind("rw", 0) == 0;
    }
    return false;
  }();
  auto r = run_ok(process::Command(helper).args({"exec", "/bin/cat", "/proc/self/cgroup"}));
  const std::string run_cgroup = "/process-runner-" + std::to_string(::getpid()) + "/run-";
  if (!platform::linux_ways) {
    // No subreaper and no cgroups: sessions only, and never a run cgroup.
    EXPECT_EQ(process::leak_control(), process::LeakControl::session_only);
    EXPECT_EQ(r.stdout_bytes.find(run_cgroup), std::string::npos) << r.stdout_bytes;
  } else if (session_only || !may_make) {
    EXPECT_EQ(process::leak_control(), process::LeakControl::session);
    EXPECT_EQ(r.stdout_bytes.find(run_cgroup), std::string::npos) << r.stdout_bytes;
  } else {
    EXPECT_EQ(process::leak_control(), process::LeakControl::cgroup);
    EXPECT_NE(r.stdout_bytes.find(run_cgroup), std::string::npos) << r.stdout_bytes;
  }
}

TEST(AdoptedOrphans, TerminateAllRunningReachesEscapedDescendants) {
  // In a process of its own: terminate_all_running stays in force for good.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        std::thread interrupter([] {
          std::this_thread::sleep_for(300ms);
          process::terminate_all_running();
        });
        auto outcome = process::run(process::Command(helper).args({"escape-then-sleep", escape_how()}));
        interrupter.join();
        const std::vector<int> escaped = outcome ? escaped_pids(outcome->stdout_bytes) : std::vector<int>{};
        const bool ok = outcome && outcome->signal == SIGKILL && escaped.size() == 1 &&
                        reported_pids(outcome->leftovers) == escaped &&
                        test_support::wait_until_gone(escaped[0]);
        std::_Exit(ok ? 0 : 1);
      },
      ::testing::ExitedWithCode(0), "");
}

TEST(AdoptedOrphans, AHelperItsRunStillWaitsForIsLeftToIt) {
  // A CLI starts a helper that drops its session, its environment and its
  // parent, and waits for what the helper says; meanwhile other runs end and
  // look for orphans to sweep. The helper is not theirs to end.
  std::optional<process::RunResult> waiting;
  std::atomic<bool> waited{false};
  std::thread waiter([&] {
    waiting = run_ok(process::Command(helper).args({"escape-and-wait", "1500"}));
    waited = true;
  });
  std::string others;
  for (int i = 0; i < 40 && !waited; ++i) {
    others += run_ok(process::Command(helper).args({"exit", "0"})).leftovers;
    std::this_thread::sleep_for(20ms);
  }
  waiter.join();
  ASSERT_TRUE(waiting);
  EXPECT_EQ(waiting->exit_code, 0) << waiting->stdout_bytes;
  EXPECT_EQ(others, "");
}

TEST(AdoptedOrphans, AForgedRunTokenShiftsNoBlame) {
  // Run A's CLI leaves a process that carries run B's token while B is still
  // running. B never answers for it, and it does not outlive both runs.
  process::take_unattributed_leak_report();
  test_support::TempTree dir;
  const fs::path token_file = dir.root() / "token";
  std::string b_report;
  std::optional<process::RunResult> b;
  std::thread b_thread([&] {
    b = run_ok(process::Command(helper).args({"token-then-sleep", token_file.string(), "1200"}));
    b_report = b->leftovers;
  });
  for (int i = 0; i < 500 && !fs::exists(token_file); ++i) std::this_thread::sleep_for(10ms);
  auto a = run_ok(process::Command(helper).args({"escape", "forged", token_file.string()}));
  const std::string a_report = a.leftovers;
  const std::vector<int> escaped = escaped_pids(a.stdout_bytes);
  b_thread.join();
  ASSERT_EQ(escaped.size(), 1u) << a.stdout_bytes;
  EXPECT_EQ(b->exit_code, 0);
  EXPECT_EQ(b_report, "") << "run B blamed for run A's process";
  if (process::leak_control() == process::LeakControl::cgroup) {
    // Exact: A's own cgroup held it.
    EXPECT_EQ(reported_pids(a_report), escaped);
    EXPECT_EQ(process::take_unattributed_leak_report(), "");
  } else if (by_session()) {
    // It left A's session: no run is told of it, nor blamed.
    EXPECT_EQ(a_report, "");
    EXPECT_EQ(process::take_unattributed_leak_report(), "");
    end_all(escaped);
  } else {
    // Born while both ran: no run can be told; reported on the run as a whole.
    EXPECT_EQ(a_report, "");
    EXPECT_EQ(reported_pids(process::take_unattributed_leak_report()), escaped);
  }
  EXPECT_TRUE(test_support::wait_until_gone(escaped[0])) << escaped[0] << " alive";
}

TEST(AdoptedOrphans, AnInheritedRunTokenVariableIsPassedOnUnchanged) {
  ::setenv("PROCESS_RUN_TOKEN", "from-outside", 1);
  auto r = run_ok(process::Command(helper).args({"env", "PROCESS_RUN_TOKEN"}));
  ::unsetenv("PROCESS_RUN_TOKEN");
  EXPECT_EQ(r.stdout_bytes, "from-outside");
}

}  // namespace

int main(int argc, char** argv) {
  ::testing::InitGoogleTest(&argc, argv);
  // --session: without per-run cgroups, as where the system allows none.
  session_only = argc > 1 && std::string(argv[1]) == "--session";
  child_from_before = ::fork();
  if (child_from_before == 0) {
    // None of our descriptors: a death test's parent reads our stderr to its end.
    const int null = ::open("/dev/null", O_RDWR);
    for (int fd = 0; fd < 3; ++fd) ::dup2(null, fd);
    for (int fd = 3; fd < 1024; ++fd) ::close(fd);
    ::execl("/bin/sleep", "sleep", "600", static_cast<char*>(nullptr));
    ::_exit(127);
  }
  if (auto error = process::adopt_orphans(!session_only)) {
    std::fprintf(stderr, "%s\n", error->describe().c_str());
    return 1;
  }
  const int status = RUN_ALL_TESTS();
  if (child_from_before > 0) ::kill(child_from_before, SIGKILL);
  return status;
}
