// The stand-in quon.exe's system layer on Linux: a process's start time
// against the clock, calls interrupted by a signal, and the descriptors its
// reads leave.
#include <signal.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "fixtures/fixtures.h"
#include "helpers/interrupted_calls.h"
#include "platform/folder.h"
#include "platform/process_facts.h"
#include "quon_test.h"

namespace fs = std::filesystem;
using platform::Folder;
using test_support::InterruptedCalls;
using test_support::SystemCall;

namespace {

// Clock ticks after boot now, in the unit of /proc/<pid>/stat.
std::uint64_t boot_ticks() {
  const auto hz = static_cast<std::uint64_t>(::sysconf(_SC_CLK_TCK));
  timespec now{};
  ::clock_gettime(CLOCK_BOOTTIME, &now);
  return static_cast<std::uint64_t>(now.tv_sec) * hz + static_cast<std::uint64_t>(now.tv_nsec) / (1'000'000'000 / hz);
}

std::string read_text(const fs::path& path) {
  std::ifstream in(path);
  std::string text;
  std::getline(in, text);
  return text;
}

// A child forked between two readings of the boot clock started between
// them, whatever its name: the name sits in parentheses in /proc/<pid>/stat
// and may hold spaces and parentheses of its own, which shift every field
// after it for a reader that counts them wrongly.
TEST(QuonProcessStart, IsTheStartOfProcessesOfAnyNameByTheClock) {
  for (const char* name : {"plain", "two words", "a) b (c", ") 1 2 3 4 5 6 (", "x)"}) {
    const std::uint64_t before = boot_ticks();
    const pid_t child = ::fork();
    if (child == 0) {
      ::prctl(PR_SET_NAME, name);
      for (;;) ::pause();
    }
    const std::uint64_t after = boot_ticks();
    ASSERT_GT(child, 0);
    const fs::path comm = "/proc/" + std::to_string(child) + "/comm";
    for (int i = 0; i < 500 && read_text(comm) != name; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(2));
    const bool named = read_text(comm) == name;
    const auto start = platform::process_start_time(static_cast<std::uint64_t>(child));
    ::kill(child, SIGKILL);
    ::waitpid(child, nullptr, 0);
    ASSERT_TRUE(named) << name;
    ASSERT_TRUE(start.has_value()) << name;
    EXPECT_GE(*start, before) << name;
    EXPECT_LE(*start, after) << name;
  }
}

// Each step the listener reads or claims through, with its system call
// interrupted by a signal: the call is made again, once, and the step
// succeeds. `calls`: the calls of that kind the step makes in all.
TEST(QuonInterruptedCalls, AreMadeAgainNotTakenForFailures) {
  using Step = std::function<bool(const fs::path& dir, Folder& folder)>;
  const Step read_state = [](const fs::path&, Folder& f) {
    std::string text;
    return f.read_file("info.json", 1024, text) == platform::ReadStatus::ok && text == R"({"pid":1})";
  };
  const Step claim = [](const fs::path&, Folder& f) {
    const auto claimed = f.claim("lock");
    return claimed && claimed->taken;
  };
  const Step open = [](const fs::path& dir, Folder&) {
    const auto opened = Folder::open(dir, false);
    return opened && *opened;
  };
  const Step open_inside = [](const fs::path&, Folder& f) {
    const auto opened = f.open_folder("inbox", false);
    return opened && *opened;
  };
  const Step list = [](const fs::path&, Folder& f) {
    const auto listing = f.entries();
    return listing.found.size() == 2 && !listing.error;
  };
  struct Row { const char* what; SystemCall call; int skip, times, calls; Step step; };
  const Row rows[] = {
      {"read: open", SystemCall::openat, 0, 3, 4, read_state},
      {"read: the read reaching the end", SystemCall::read, 1, 2, 4, read_state},
      {"claim: open", SystemCall::openat, 0, 3, 4, claim},
      {"claim: lock", SystemCall::flock, 0, 3, 4, claim},
      {"open a folder", SystemCall::openat, 0, 3, 4, open},
      {"open a folder inside", SystemCall::openat, 0, 3, 4, open_inside},
      {"list a folder", SystemCall::openat, 0, 3, 4, list},
  };
  for (const Row& row : rows) {
    auto temp = fixtures::make_temp_dir();
    fs::create_directory(temp.path() / "inbox");
    std::ofstream(temp.path() / "info.json") << R"({"pid":1})";
    Folder folder = quon_test::open_folder(temp.path());
    ASSERT_TRUE(folder);
    bool done = false;
    int calls = 0;
    {
      InterruptedCalls interrupted(row.call, row.skip, row.times);
      done = row.step(temp.path(), folder);
      calls = interrupted.calls();
    }
    EXPECT_TRUE(done) << row.what;
    EXPECT_EQ(calls, row.calls) << row.what;
  }
}

// State files of every kind read, folders listed and claimed, and process
// start times read, many times in one process: no descriptor stays open.
TEST(QuonDescriptors, ReadingStateLeavesNoDescriptorOpen) {
  auto temp = fixtures::make_temp_dir();
  const fs::path dir = temp.path();
  fs::create_directory(dir / "folder");
  std::ofstream(dir / "info.json") << R"({"pid":1})";
  std::ofstream(dir / "large") << std::string(200, 'x');
  fs::create_symlink(dir / "info.json", dir / "link");
  ASSERT_EQ(::mkfifo((dir / "fifo").c_str(), 0600), 0);
  const Folder folder = quon_test::open_folder(dir);
  ASSERT_TRUE(folder);
  const std::function<void()> steps[] = {
      [&] {
        std::string text;
        for (const char* name : {"info.json", "missing", "folder", "large", "link", "fifo"})
          folder.read_file(name, 100, text);
      },
      [&] { folder.entries(); },
      [&] { ASSERT_TRUE(platform::process_start_time(platform::current_process_id()).has_value()); },
      [&] {
        Folder claimed = quon_test::open_folder(dir);
        const auto claim = claimed.claim("lock");
        ASSERT_TRUE(claim) << claim.error().describe();
        ASSERT_TRUE(claim->taken);
      },
  };
  const int before = test_support::open_descriptors();
  for (int round = 0; round < 20; ++round) {
    for (std::size_t i = 0; i < std::size(steps); ++i) {
      steps[i]();
      ASSERT_EQ(test_support::open_descriptors(), before) << "step " << i;
    }
  }
}

}  // namespace
