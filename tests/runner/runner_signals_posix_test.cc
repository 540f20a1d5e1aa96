// Ending signals and report targets that never read: the runner, run as a
// child whose report goes to a FIFO, must not be held for ever by a reader
// that never reads, nor by a report file that nothing will ever open.
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "helpers/temp_tree.h"
#include "process/process.h"

extern char** environ;

namespace {

const std::string demo = RUNNER_DEMO;

// Starts runner_demo with `args` and `env` added, its stdout the FIFO `fifo`.
pid_t start_demo_writing_to(const std::string& fifo, const std::vector<std::string>& args,
                            const std::vector<std::string>& env) {
  std::vector<std::string> argv_text{demo};
  argv_text.insert(argv_text.end(), args.begin(), args.end());
  std::vector<char*> argv, envp;
  for (auto& a : argv_text) argv.push_back(a.data());
  argv.push_back(nullptr);
  std::vector<std::string> env_text(env);
  for (char** e = environ; *e; ++e) env_text.emplace_back(*e);
  for (auto& e : env_text) envp.push_back(e.data());
  envp.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 1, fifo.c_str(), O_WRONLY, 0);
  pid_t pid = -1;
  const int err = posix_spawn(&pid, demo.c_str(), &actions, nullptr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  return err == 0 ? pid : -1;
}

// The report goes to a FIFO whose reader never reads, and is larger than the
// pipe holds, so a report write blocks. Ending signals keep coming, as a user
// pressing Ctrl+C again and again would send them: the third ends the run at
// once, with status 101, whichever write blocks.
TEST(RunnerSignals, TheThirdSignalEndsARunWhoseReportWriteBlocks) {
  const test_support::TempTree tree("runner-fifo-");
  const std::string fifo = (tree.root() / "report").string();
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  const int reader = ::open(fifo.c_str(), O_RDONLY | O_NONBLOCK);  // open, never read
  ASSERT_GE(reader, 0);
  // JSON writes the failure as the case ends, pretty in the summary after the run.
  for (const char* format : {"json", "pretty"}) {
    SCOPED_TRACE(format);
    const pid_t pid = start_demo_writing_to(fifo, {"alpha_fail", "--exact", "--format", format},
                                            {"DEMO_FAIL_MESSAGE=" + std::string(100000, 'm'), "NO_COLOR=1"});
    ASSERT_GT(pid, 0);
    int status = 0;
    pid_t ended = 0;
    for (int sent = 0; sent < 40 && ended == 0; ++sent) {
      std::this_thread::sleep_for(std::chrono::milliseconds(250));
      ::kill(pid, sent % 2 ? SIGINT : SIGTERM);
      ended = ::waitpid(pid, &status, WNOHANG);
    }
    if (ended == 0) {
      ::kill(pid, SIGKILL);
      ::waitpid(pid, &status, 0);
      ADD_FAILURE() << "40 ending signals over 10 s did not end the run";
      continue;
    }
    ASSERT_TRUE(WIFEXITED(status)) << status;
    EXPECT_EQ(WEXITSTATUS(status), 101);
  }
  ::close(reader);
}

// A JUnit file that is a FIFO nobody reads is refused at once, in one line,
// instead of holding the run in its open for ever.
TEST(RunnerSignals, AJunitFifoWithoutAReaderIsRefusedNotWaitedFor) {
  const test_support::TempTree tree("runner-fifo-");
  const std::string fifo = (tree.root() / "junit.xml").string();
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  auto outcome = process::run(process::Command(demo)
                                  .args({"alpha_pass", "--exact", "--junit-file", fifo})
                                  .time_limit(std::chrono::seconds(30)));
  const auto& result = outcome.value();
  ASSERT_FALSE(result.timed_out) << "the run waited for a reader of its JUnit file";
  EXPECT_EQ(result.exit_code, 101);
  EXPECT_EQ(result.stderr_bytes,
            "error: writing the JUnit report failed: open " + fifo + ": No such device or address (os error 6)\n");
}

}  // namespace
