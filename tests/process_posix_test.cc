// The child-process runner's POSIX-only behaviour: signals, descriptors and
// the system's error names.
#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>

#include <gtest/gtest.h>

#include "checks/cli_output.h"
#include "helpers/process_support.h"
#include "helpers/test_support.h"
#include "process/process.h"

namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

using test_support::helper;

using test_support::run_ok;

TEST(ProcessPosix, ChildSeesNoDescriptorBeyondItsStandardStreams) {
  // One descriptor of ours that is not close-on-exec: the runner must still
  // keep it from the child.
  const int inheritable = ::dup(2);
  // dup gives the new descriptor no close-on-exec flag even if descriptor 2 has one, so a plain
  // exec would pass it on.
  ASSERT_GE(inheritable, 0);
  auto r = run_ok(process::Command(helper).arg("fds"));
  ::close(inheritable);
  EXPECT_EQ(r.stdout_bytes, "");
}

TEST(ProcessPosix, ChildEndedBySignalHasNoExitCode) {
  auto r = run_ok(process::Command(helper).arg("kill-self"));
  EXPECT_EQ(r.exit_code, std::nullopt);
  EXPECT_EQ(r.signal, SIGKILL);
  // run_cli has a plain number for an exit code, so a child ended by a signal comes back as -1
  // there instead of an empty value.
  EXPECT_EQ(checks::run_cli(process::Command(helper).arg("kill-self"), "x").exit_code, -1);
}

TEST(ProcessPosix, MissingProgramIsAnErrorWithTheSystemsReason) {
  auto outcome = process::run(process::Command("/nonexistent/quon.exe"));
  ASSERT_TRUE(std::holds_alternative<process::RunError>(outcome));
  const auto& e = std::get<process::RunError>(outcome);
  // The error carries the raw errno and its symbolic name separately; describe() joins them with
  // the failed call, the path and the system's text.
  EXPECT_EQ(e.code, ENOENT);
  EXPECT_EQ(e.kind, "ENOENT");
  EXPECT_EQ(e.describe(), "posix_spawn /nonexistent/quon.exe: No such file or directory (os error 2, ENOENT)");
  EXPECT_EQ(test_support::failure_of(
                [] { checks::run_cli(process::Command("/nonexistent/quon.exe"), "failed to run quon list"); }),
            "failed to run quon list: posix_spawn /nonexistent/quon.exe: No such file or directory (os error 2, ENOENT)");
}

TEST(ProcessPosix, TimeLimitEndsTheChildAndWhatItStarted) {
  // The limit must leave the helper time to print its grandchild's pid, which the checks below
  // read.
  auto r = run_ok(process::Command(helper).args({"grandchild", "1000"}).time_limit(1s));
  EXPECT_TRUE(r.timed_out);
  EXPECT_EQ(r.exit_code, std::nullopt);
  // A timed-out child looks like one killed by a signal, as in the kill-self test; only timed_out
  // tells them apart.
  EXPECT_EQ(r.signal, SIGKILL);
  ASSERT_EQ(r.stdout_bytes.rfind("grandchild ", 0), 0u) << r.stdout_bytes;
  // "grandchild " is 11 characters, so for "grandchild 4321" the number is read from "4321".
  const int pid = std::stoi(r.stdout_bytes.substr(11));
  EXPECT_TRUE(test_support::wait_until_gone(pid)) << "grandchild " << pid << " still alive";
}

TEST(Process, GrandchildLeftInTheGroupIsEndedAndReported) {
  // Holding the pipes or not, a process left in the child's group is found
  // (without adopt_orphans this is all the runner can see) and ended.
  struct Row { const char* mode; bool holds_pipes; };
  for (const Row& row : {Row{"grandchild", true}, Row{"grandchild-quiet", false}}) {
    // Drops reports left by earlier runs, which would break the exact comparison below.
    process::take_leak_report();
    const auto start = std::chrono::steady_clock::now();
    auto r = run_ok(process::Command(helper).arg(row.mode));
    // A grandchild holding the pipes must not keep the run waiting for end of output.
    EXPECT_LT(std::chrono::steady_clock::now() - start, 10s) << row.mode;
    EXPECT_EQ(r.exit_code, 0) << row.mode;
    EXPECT_EQ(r.output_held_open, row.holds_pipes) << row.mode;
    ASSERT_EQ(r.stdout_bytes.rfind("grandchild ", 0), 0u) << r.stdout_bytes;
    const int pid = std::stoi(r.stdout_bytes.substr(11));
    // Comparing the whole text also proves that nothing else was reported, the ended child
    // included.
    EXPECT_EQ(process::take_leak_report(), std::to_string(pid) + " (child_helper)") << row.mode;
    EXPECT_TRUE(test_support::wait_until_gone(pid)) << row.mode << ": grandchild " << pid << " still alive";
  }
}

}  // namespace
