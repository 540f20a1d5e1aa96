// The child-process runner's POSIX-only behaviour: signals, descriptors and
// the system's error names.
#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <sstream>
#include <cstdint>
#include <cstring>

#include <gtest/gtest.h>

#include "checks/cli_output.h"
#include "helpers/posix_child.h"
#include "helpers/process_support.h"
#include "helpers/temp_tree.h"
#include "helpers/test_support.h"
#include "process/posix.h"
#include "process/process.h"

namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

using test_support::helper;

using test_support::run_ok;

TEST(ProcessPosix, CaptureLargerThanItsFirstReserveArrivesComplete) {
  // Past the large reserve a capture moves once more, into four times its
  // size; every byte is kept in order across that move (POSIX only: the
  // Windows runner grows differently, and this size is slow under Wine).
  const std::size_t out = (257u << 20) + 5;
  auto r = run_ok(process::Command(helper).args({"write", std::to_string(out), "1"}));
  EXPECT_EQ(r.exit_code, 0);
  ASSERT_EQ(r.stdout_bytes.size(), out);
  EXPECT_EQ(r.stderr_bytes, "a");
  std::string expected(out, '\0');
  for (std::size_t i = 0; i < out; ++i) expected[i] = static_cast<char>('a' + (i % (1 << 16)) % 26);
  EXPECT_TRUE(r.stdout_bytes == expected);
}

// The mode adopt_holder printed first: "cgroup", "session" or "session-only".
std::string mode_in_force(const fs::path& out) {
  std::ifstream in(out);
  std::string mode;
  in >> mode;
  return mode;
}

TEST(ProcessPosix, NothingAHarnessStartedOutlivesIt) {
  // A harness that adopts orphans runs a CLI that leaves a process behind
  // (in a process group of its own in the CLI's session, or in a new
  // session) and sleeps; the harness is then killed (SIGKILL: a CI time-out,
  // the OOM killer) or the CLI is left to finish. The CLI and whatever stayed
  // in its session die with the harness in every mode (its watchdog ends the
  // sessions of the children still running); with a cgroup per run the
  // process that left the session does too, and the harness's cgroup is
  // removed. In the portable build both modes are session_only.
  struct Row {
    const char* mode;
    const char* left_behind;  // "group" or "session": what the CLI's grandchild left
    bool kill_harness;
  };
  const Row rows[] = {
      {"cgroup", "session", true}, {"session", "session", true}, {"cgroup", "group", true},
      {"session", "group", true},  {"cgroup", "session", false},
  };
  for (const Row row : rows) {
    SCOPED_TRACE(std::string(row.mode) + ", grandchild left its " + row.left_behind +
                 (row.kill_harness ? ", harness killed" : ", harness exits"));
    test_support::TempTree dir;
    const fs::path record = dir.root() / "pids";
    const fs::path out = dir.root() / "out";
    const int out_fd = ::open(out.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
    ASSERT_GE(out_fd, 0);
    std::string error;
    const std::vector<std::string> cli =
        row.kill_harness ? std::vector<std::string>{"record-then-sleep", record.string(), row.left_behind}
                         : std::vector<std::string>{"exit", "0"};
    std::vector<std::string> args{row.mode};
    args.insert(args.end(), cli.begin(), cli.end());
    const pid_t harness = test_support::spawn_child(ADOPT_HOLDER, args, {}, out_fd, 2, error);
    ::close(out_fd);
    ASSERT_GT(harness, 0) << error;
    if (!row.kill_harness) {
      const auto status = test_support::wait_for_child(harness, 10s);
      ASSERT_TRUE(status && WIFEXITED(*status) && WEXITSTATUS(*status) == 0);
    } else {
      for (int i = 0; i < 500 && !fs::exists(record); ++i) std::this_thread::sleep_for(10ms);
      std::ifstream in(record);
      int cli_pid = 0, grandchild = 0;
      in >> cli_pid >> grandchild;
      ASSERT_GT(grandchild, 0);
      // Without PR_SET_PDEATHSIG the harness tells its watchdog of a child
      // just after the start returns: a harness killed in between (a window
      // of microseconds, longer only while its thread waits for a CPU) leaves
      // that child running. Not the moment this test is about.
      std::this_thread::sleep_for(200ms);
      ::kill(harness, SIGKILL);
      ::waitpid(harness, nullptr, 0);
      EXPECT_TRUE(test_support::wait_until_gone(cli_pid)) << "the CLI outlived its harness";
      // One that left the session is beyond reach without a cgroup.
      const bool within_reach = mode_in_force(out) == "cgroup" || std::string(row.left_behind) == "group";
      const bool gone = within_reach && test_support::wait_until_gone(grandchild);
      EXPECT_TRUE(gone || !within_reach) << "the CLI's grandchild outlived the harness";
      if (!gone) ::kill(grandchild, SIGKILL);
    }
    // Our cgroup below the harness's is gone once the harness is.
    if (mode_in_force(out) == "cgroup") {
      std::ifstream mounts("/proc/self/mounts"), own("/proc/self/cgroup");
      std::string dev, point, type, rest, line, relative;
      while (mounts >> dev >> point >> type && std::getline(mounts, rest))
        if (type == "cgroup2") break;
      while (std::getline(own, line))
        if (line.rfind("0::", 0) == 0) relative = line.substr(3);
      const fs::path harness_cgroup = point + (relative == "/" ? "" : relative) + "/process-runner-" +
                                      std::to_string(harness);
      bool gone = false;
      for (int i = 0; i < 500 && !(gone = !fs::exists(harness_cgroup)); ++i) std::this_thread::sleep_for(10ms);
      EXPECT_TRUE(gone) << harness_cgroup << " left";
    }
  }
}

TEST(ProcessPosix, ChildSeesNoDescriptorBeyondItsStandardStreams) {
  // One descriptor of ours that is not close-on-exec: the runner must still
  // keep it from the child.
  const int inheritable = ::dup(2);
  ASSERT_GE(inheritable, 0);
  auto r = run_ok(process::Command(helper).arg("fds"));
  ::close(inheritable);
  EXPECT_EQ(r.stdout_bytes, "");
}

TEST(ProcessPosix, ChildEndedBySignalHasNoExitCode) {
  auto r = run_ok(process::Command(helper).arg("kill-self"));
  EXPECT_EQ(r.exit_code, std::nullopt);
  EXPECT_EQ(r.signal, SIGKILL);
  EXPECT_EQ(checks::run_cli(process::Command(helper).arg("kill-self"), "x").exit_code, -1);
}

TEST(ProcessPosix, ProgramThatCannotStartIsAnErrorWithTheSystemsReason) {
  test_support::TempTree tree;
  struct Row { fs::path program; int code; std::string kind; };
  const Row rows[] = {
      {"/nonexistent/quon.exe", ENOENT, "ENOENT"},
      {tree.root(), EACCES, "EACCES"},
      {tree.file("not-executable", "#!/bin/sh\n", fs::perms::owner_read | fs::perms::owner_write), EACCES, "EACCES"},
      {tree.file("not-a-program", std::string("\x01\x02\x03\x04 no program", 15)), ENOEXEC, "ENOEXEC"},
  };
  for (const Row& row : rows) {
    auto outcome = process::run(process::Command(row.program));
    ASSERT_FALSE(outcome.ok()) << row.program;
    const auto& e = outcome.error();
    EXPECT_EQ(e.code, row.code) << row.program;
    EXPECT_EQ(e.kind, row.kind) << row.program;
    EXPECT_EQ(e.describe(), std::string(process::detail::program_step) + " " + row.program.string() + ": " + std::strerror(row.code) + " (os error " +
                                std::to_string(row.code) + ", " + row.kind + ")");
    // The child that failed to become the program has been reaped.
    siginfo_t info{};
    EXPECT_TRUE(::waitid(P_ALL, 0, &info, WEXITED | WNOHANG | WNOWAIT) != 0 || info.si_pid == 0) << row.program;
  }
  EXPECT_EQ(test_support::failure_of(
                [] { checks::run_cli(process::Command("/nonexistent/quon.exe"), "failed to run quon list"); }),
            "failed to run quon list: " + std::string(process::detail::program_step) +
                " /nonexistent/quon.exe: No such file or directory (os error 2, ENOENT)");
}

TEST(ProcessPosix, ChildLeadsItsOwnGroupWithNoSignalBlockedOrIgnored) {
  // What a child could inherit from us: an ignored SIGPIPE (as the harness
  // has) and signals blocked on the calling thread.
  struct sigaction ignore{}, previous_action{};
  ignore.sa_handler = SIG_IGN;
  ASSERT_EQ(::sigaction(SIGPIPE, &ignore, &previous_action), 0);
  sigset_t blocked, previous_mask;
  sigemptyset(&blocked);
  sigaddset(&blocked, SIGUSR2);
  sigaddset(&blocked, SIGINT);
  ASSERT_EQ(::pthread_sigmask(SIG_BLOCK, &blocked, &previous_mask), 0);
  auto r = run_ok(process::Command(helper).arg("signals"));
  ::pthread_sigmask(SIG_SETMASK, &previous_mask, nullptr);
  ::sigaction(SIGPIPE, &previous_action, nullptr);
  // The C library's own signals (those its sigaddset refuses) are its
  // business: glibc's posix_spawn leaves those it has handlers for ignored.
  std::uint64_t reserved = 0;
  sigset_t probe;
  sigemptyset(&probe);
  for (int sig = 1; sig <= 64; ++sig)
    if (sigaddset(&probe, sig) != 0) reserved |= std::uint64_t{1} << (sig - 1);
  std::istringstream lines(r.stdout_bytes);
  std::string how, blk_name, ign_name, blk, ign;
  lines >> how >> blk_name >> blk >> ign_name >> ign;
  EXPECT_EQ(how, "leader") << r.stdout_bytes;
  EXPECT_EQ(blk_name + blk, "SigBlk:0000000000000000") << r.stdout_bytes;
  ASSERT_EQ(ign_name, "SigIgn:") << r.stdout_bytes;
  EXPECT_EQ(std::stoull(ign, nullptr, 16) & ~reserved, 0u) << r.stdout_bytes;
}

TEST(ProcessPosix, EndlessWriterIsKilledAtTheOutputLimit) {
  // `yes` never stops; past the limit its group is killed as at a time limit.
  struct Row { const char* script; process::OutputStream stream; };
  for (const Row& row : {Row{"exec yes", process::OutputStream::standard_output},
                         Row{"exec yes >&2", process::OutputStream::standard_error}}) {
    SCOPED_TRACE(row.script);
    const std::size_t limit = 1 << 16;
    auto r = run_ok(process::Command("/bin/sh").args({"-c", row.script}).output_limit(limit).time_limit(60s));
    EXPECT_FALSE(r.timed_out);
    EXPECT_EQ(r.output_over_limit, row.stream);
    EXPECT_EQ(r.signal, SIGKILL);
    const bool out = row.stream == process::OutputStream::standard_output;
    const std::string& kept = out ? r.stdout_bytes : r.stderr_bytes;
    EXPECT_EQ(kept.size(), limit);
    std::string expected;
    while (expected.size() < limit) expected += "y\n";
    EXPECT_TRUE(kept == expected);
    EXPECT_EQ((out ? r.stderr_bytes : r.stdout_bytes), "");
  }
}

TEST(ProcessPosix, ProcessNameCannotForgeTheLeakReport) {
  // A leftover whose name holds a line break and terminal escapes (bytes a
  // POSIX file name may hold) would otherwise print a line of its own
  // choosing; bytes that are not UTF-8 and backslashes are escaped too.
  struct Row { std::string name, shown; };
  const Row rows[] = {
      {"a\nb\x1b[2Jc", "a\\nb\\x1b[2Jc"},
      {"t\tx\ry", "t\\tx\\x0dy"},
      {"x\xffy\\z", "x\\xffy\\\\z"},
  };
  for (const Row& row : rows) {
    int leftover = 0;
    const std::string report = test_support::leak_report_of_copy_named(row.name, leftover);
    ASSERT_GT(leftover, 0) << row.shown;
    EXPECT_EQ(report, std::to_string(leftover) + " (" + row.shown + ")");
  }
}

TEST(ProcessPosix, TimeLimitEndsTheChildAndWhatItStarted) {
  auto r = run_ok(process::Command(helper).args({"grandchild", "1000"}).time_limit(1s));
  EXPECT_TRUE(r.timed_out);
  EXPECT_EQ(r.exit_code, std::nullopt);
  EXPECT_EQ(r.signal, SIGKILL);
  ASSERT_EQ(r.stdout_bytes.rfind("grandchild ", 0), 0u) << r.stdout_bytes;
  const int pid = std::stoi(r.stdout_bytes.substr(11));
  EXPECT_TRUE(test_support::wait_until_gone(pid)) << "grandchild " << pid << " still alive";
}

TEST(Process, GrandchildLeftInTheGroupIsEndedAndReported) {
  // Holding the pipes or not, a process left in the child's group is found
  // (without adopt_orphans this is all the runner can see) and ended.
  struct Row { const char* mode; bool holds_pipes; };
  for (const Row& row : {Row{"grandchild", true}, Row{"grandchild-quiet", false}}) {
    const auto start = std::chrono::steady_clock::now();
    auto r = run_ok(process::Command(helper).arg(row.mode));
    EXPECT_LT(std::chrono::steady_clock::now() - start, 10s) << row.mode;
    EXPECT_EQ(r.exit_code, 0) << row.mode;
    EXPECT_EQ(r.output_held_open, row.holds_pipes) << row.mode;
    ASSERT_EQ(r.stdout_bytes.rfind("grandchild ", 0), 0u) << r.stdout_bytes;
    const int pid = std::stoi(r.stdout_bytes.substr(11));
    EXPECT_EQ(r.leftovers, std::to_string(pid) + " (child_helper)") << row.mode;
    EXPECT_TRUE(test_support::wait_until_gone(pid)) << row.mode << ": grandchild " << pid << " still alive";
  }
}

}  // namespace
