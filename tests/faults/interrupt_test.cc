// The harness as a user drives it leaves nothing behind: whatever happens to a
// run (cases pass or fail, a CLI hangs or leaves descendants holding its
// pipes, the report's reader goes away, SIGINT or SIGTERM arrives at any
// moment), its private TMPDIR ends up empty and no process of the run is
// alive. The harness built against the faulty CLI runs here, started directly
// (its pid is needed for signals, its stdout may be a pipe the test closes),
// and every process of the run carries a marker variable in its environment.
#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <optional>
#include <random>
#include <sstream>
#include <thread>

#include <gtest/gtest.h>

#include "helpers/posix_child.h"
#include "helpers/test_support.h"

namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

const fs::path faulty_harness = FAULTY_HARNESS;

// Processes whose environment holds `entry` (Linux /proc). A zombie has no
// environment left, so an ended process that waits to be reaped is not found.
std::vector<int> processes_with_env(const std::string& entry) {
  std::vector<int> found;
  DIR* dir = ::opendir("/proc");
  while (dirent* d = dir ? ::readdir(dir) : nullptr) {
    const int pid = std::atoi(d->d_name);
    if (pid <= 0 || pid == ::getpid()) continue;
    std::ifstream env(std::string("/proc/") + d->d_name + "/environ", std::ios::binary);
    std::stringstream all;
    all << env.rdbuf();
    std::string text = all.str();
    for (std::size_t at = 0; at < text.size();) {
      const auto end = text.find('\0', at);
      if (text.compare(at, (end == std::string::npos ? text.size() : end) - at, entry) == 0) found.push_back(pid);
      if (end == std::string::npos) break;
      at = end + 1;
    }
  }
  if (dir) ::closedir(dir);
  return found;
}

// The processes carrying `entry`, once those being ended have had a moment.
std::vector<int> survivors_with_env(const std::string& entry) {
  std::vector<int> alive;
  for (int i = 0; i < 30; ++i) {
    alive = processes_with_env(entry);
    if (alive.empty()) break;
    std::this_thread::sleep_for(100ms);
  }
  return alive;
}

std::string read_text(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// Everything below `dir`, for a failure message.
std::string listing(const fs::path& dir) {
  std::string out;
  std::error_code ec;
  for (auto it = fs::recursive_directory_iterator(dir, ec); !ec && it != fs::recursive_directory_iterator(); it.increment(ec))
    out += "\n  " + it->path().string();
  return out;
}

// The pid recorded by the first listener state below `dir` (the harness's
// own, since fake listener states record it), or 0 when none exists yet.
int recorded_pid_below(const fs::path& dir) {
  std::error_code ec;
  for (auto it = fs::recursive_directory_iterator(dir, ec); !ec && it != fs::recursive_directory_iterator(); it.increment(ec)) {
    if (it->path().filename() != "info.json") continue;
    const std::string text = read_text(it->path());
    const auto at = text.find("\"pid\":");
    if (at != std::string::npos) return std::atoi(text.c_str() + at + 6);
  }
  return 0;
}

// A started harness; killed with its group if the test leaves it running.
class Harness {
 public:
  Harness(const std::vector<std::string>& args, const std::vector<std::string>& env_additions, int stdout_fd,
          int stderr_fd) {
    std::string error;
    pid_ = test_support::spawn_child(faulty_harness, args, env_additions, stdout_fd, stderr_fd, error);
    if (pid_ < 0) ADD_FAILURE() << error;
  }
  ~Harness() {
    if (pid_ > 0 && !ended_) {
      ::kill(-pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
  }

  int pid() const { return pid_; }

  // The wait status once the harness has ended; nothing (and a failed test)
  // when it still ran after `limit`.
  std::optional<int> wait(std::chrono::seconds limit) {
    if (pid_ <= 0) return std::nullopt;
    ended_ = true;
    const auto status = test_support::wait_for_child(pid_, limit);
    if (!status) ADD_FAILURE() << "the harness was still running after " << limit.count() << " s";
    return status;
  }

 private:
  pid_t pid_ = -1;
  bool ended_ = false;
};

enum class Event { none, sigint_once_a_case_waits, sigint_at_random, sigterm_at_random, reader_leaves };

struct Scenario {
  const char* name;
  std::vector<std::string> args;
  const char* fault;                 // QUON_FAULT for every CLI the run starts
  Event event = Event::none;
  std::optional<int> exit_status;    // required exit status; nothing: any ending
  bool relative_tmpdir = false;      // TMPDIR given relative to the working directory
};

const char* const listener_case = "handoff_child_does_not_wipe_inbox";
const char* const quick_cli_case = "handoff_none_when_manifest_missing_passes_through";

const Scenario scenarios[] = {
    {"passing_run", {"--include-ignored"}, "", Event::none, 0},
    {"passing_run_relative_tmpdir", {"--include-ignored"}, "", Event::none, 0, true},
    {"failing_cases", {}, "exit:3", Event::none, 101},
    {"child_past_its_time_limit", {"handoff_child_defers_via_sentinel_exit_code", "--exact"}, "hang", Event::none, 101},
    {"grandchild_holds_the_pipes_in_the_group", {quick_cli_case, "--exact"}, "hold", Event::none, 0},
    {"grandchild_holds_the_pipes_in_a_new_session", {quick_cli_case, "--exact"}, "escape", Event::none, 0},
    {"reader_of_the_report_leaves", {"--test-threads", "4"}, "hang", Event::reader_leaves, 101},
    {"sigint_once_a_case_waits", {"--test-threads", "4"}, "hang", Event::sigint_once_a_case_waits, 101},
    {"sigint_at_a_random_moment", {"--test-threads", "4"}, "hang", Event::sigint_at_random, std::nullopt},
    {"sigterm_at_a_random_moment", {"--test-threads", "4"}, "hang", Event::sigterm_at_random, std::nullopt},
    {"sigint_at_a_random_moment_while_cases_pass", {"--test-threads", "2"}, "", Event::sigint_at_random, std::nullopt},
};

void PrintTo(const Scenario& s, std::ostream* os) { *os << s.name; }

class LeavesNothingBehind : public ::testing::TestWithParam<Scenario> {};

TEST_P(LeavesNothingBehind, NoTemporaryFileAndNoProcess) {
  const Scenario& s = GetParam();
  // The run's private TMPDIR, and apart from it a place for its output.
  std::string tmp_pattern = s.relative_tmpdir ? "leave-nothing-tmp-XXXXXX"
                                              : (fs::temp_directory_path() / "leave-nothing-tmp-XXXXXX").string();
  ASSERT_NE(::mkdtemp(tmp_pattern.data()), nullptr) << std::strerror(errno);
  const fs::path tmp = tmp_pattern;
  std::string log_pattern = (fs::temp_directory_path() / "leave-nothing-log-XXXXXX").string();
  ASSERT_NE(::mkdtemp(log_pattern.data()), nullptr) << std::strerror(errno);
  const fs::path logs = log_pattern;
  const std::string marker = "LEAVE_NOTHING_MARK=" + logs.filename().string();

  const int err_fd = ::open((logs / "stderr").c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
  int out_fd = -1, reader_fd = -1;
  if (s.event == Event::reader_leaves) {
    int ends[2];
    ASSERT_EQ(::pipe2(ends, O_CLOEXEC), 0);
    reader_fd = ends[0];
    out_fd = ends[1];
  } else {
    out_fd = ::open((logs / "stdout").c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
  }
  ASSERT_GE(out_fd, 0);
  ASSERT_GE(err_fd, 0);

  const std::vector<std::string>& args = s.args;
  std::vector<std::string> env{"TMPDIR=" + tmp.string(), std::string("QUON_FAULT=") + s.fault, marker, "NO_COLOR=1"};
  // The report's only regular write while every case hangs: the slow notice.
  if (s.event == Event::reader_leaves) env.push_back("RUNNER_SLOW_TIMEOUT=1");
  Harness harness(args, env, out_fd, err_fd);
  ::close(out_fd);
  ::close(err_fd);
  ASSERT_GT(harness.pid(), 0);

  const unsigned seed = std::random_device{}();
  SCOPED_TRACE("random seed " + std::to_string(seed));
  std::mt19937 random(seed);
  switch (s.event) {
    case Event::none: break;
    case Event::sigint_once_a_case_waits:
    case Event::reader_leaves:
      // Once cases wait on their (hanging) children.
      for (int i = 0; i < 1000 && recorded_pid_below(tmp) <= 0; ++i) std::this_thread::sleep_for(5ms);
      std::this_thread::sleep_for(200ms);
      if (s.event == Event::reader_leaves) ::close(reader_fd);
      else ::kill(harness.pid(), SIGINT);
      break;
    case Event::sigint_at_random:
    case Event::sigterm_at_random:
      std::this_thread::sleep_for(std::chrono::milliseconds(std::uniform_int_distribution<int>(0, 400)(random)));
      ::kill(harness.pid(), s.event == Event::sigint_at_random ? SIGINT : SIGTERM);
      break;
  }

  const std::optional<int> status = harness.wait(60s);
  const std::string out = s.event == Event::reader_leaves ? "" : read_text(logs / "stdout");
  const std::string err = read_text(logs / "stderr");
  ASSERT_TRUE(status) << out << err;
  if (s.exit_status) {
    EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == *s.exit_status)
        << "wait status " << *status << "\n" << out << err;
  } else {
    // A signal before the harness watches for it ends it by that signal (it
    // had created nothing yet); any later one is an interrupt: status 101.
    EXPECT_TRUE((WIFEXITED(*status) && (WEXITSTATUS(*status) == 101 || WEXITSTATUS(*status) == 0)) ||
                WIFSIGNALED(*status))
        << "wait status " << *status << "\n" << out << err;
  }
  if (s.event == Event::sigint_once_a_case_waits) {
    EXPECT_NE(out.find("interrupted; these cases were still running:"), std::string::npos) << out;
  }
  if (s.event == Event::reader_leaves) {
    EXPECT_NE(err.find("error: the test report can no longer be written"), std::string::npos) << err;
  }
  if (s.relative_tmpdir || s.exit_status == 0) {
    EXPECT_NE(out.find(" 0 failed;"), std::string::npos) << out << err;
  }

  std::error_code ec;
  EXPECT_TRUE(fs::is_empty(tmp, ec)) << "left behind in " << tmp << ":" << listing(tmp);
  EXPECT_EQ(survivors_with_env(marker), std::vector<int>{}) << "processes of the run still alive";
  for (int pid : processes_with_env(marker)) ::kill(pid, SIGKILL);
  fs::remove_all(tmp, ec);
  fs::remove_all(logs, ec);
}

INSTANTIATE_TEST_SUITE_P(Scenarios, LeavesNothingBehind, ::testing::ValuesIn(scenarios),
                         [](const ::testing::TestParamInfo<Scenario>& info) { return std::string(info.param.name); });

}  // namespace
