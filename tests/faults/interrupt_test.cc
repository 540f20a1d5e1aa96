// The harness as a user drives it: an interrupted run cleans up. The harness
// built against the faulty CLI runs here, with every CLI hanging, so that the
// interrupt finds cases waiting on their children.
#include <dirent.h>
#include <signal.h>
#include <unistd.h>

#include <fstream>
#include <sstream>
#include <thread>

#include <gtest/gtest.h>

#include "process/process.h"

namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

// Processes whose environment holds `entry` (Linux /proc).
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

TEST(Harness, InterruptedRunLeavesNoTemporaryDirectoryAndNoProcess) {
  // The harness and its children keep every file below this private TMPDIR.
  std::string pattern = (fs::temp_directory_path() / "harness-interrupt-XXXXXX").string();
  const fs::path tmp = ::mkdtemp(pattern.data());
  process::Command command(FAULTY_HARNESS);
  command.env("TMPDIR", tmp).env("QUON_FAULT", "hang").args({"--test-threads", "4"}).time_limit(60s);
  std::thread interrupter([&] {
    // Listener states record the harness's pid: signal it once one exists.
    int pid = 0;
    for (int i = 0; i < 1000 && pid <= 0; ++i) {
      std::this_thread::sleep_for(5ms);
      std::error_code ec;
      for (auto it = fs::recursive_directory_iterator(tmp, ec); !ec && it != fs::recursive_directory_iterator(); it.increment(ec)) {
        if (it->path().filename() != "info.json") continue;
        std::stringstream text;
        text << std::ifstream(it->path()).rdbuf();
        const auto at = text.str().find("\"pid\":");
        if (at != std::string::npos) pid = std::atoi(text.str().c_str() + at + 6);
      }
    }
    std::this_thread::sleep_for(200ms);
    if (pid > 0) ::kill(pid, SIGINT);
  });
  auto outcome = process::run(command);
  interrupter.join();
  ASSERT_TRUE(std::holds_alternative<process::RunResult>(outcome));
  const auto& result = std::get<process::RunResult>(outcome);
  EXPECT_FALSE(result.timed_out);
  EXPECT_EQ(result.exit_code, 101) << result.stdout_bytes;
  EXPECT_NE(result.stdout_bytes.find("interrupted; these cases were still running:"), std::string::npos) << result.stdout_bytes;
  std::error_code ec;
  EXPECT_TRUE(fs::is_empty(tmp, ec)) << "left behind in " << tmp;
  EXPECT_EQ(processes_with_env("TMPDIR=" + tmp.string()), std::vector<int>{});
  fs::remove_all(tmp, ec);
}

}  // namespace
