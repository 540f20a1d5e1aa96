// The handoff library's file reading on Linux: system calls interrupted by a
// signal, and the descriptors it leaves.
#include <sys/stat.h>

#include <filesystem>
#include <string>

#include <gtest/gtest.h>

#include "handoff/decision.h"
#include "handoff_test.h"
#include "helpers/interrupted_calls.h"
#include "platform/files.h"

namespace fs = std::filesystem;
using test_support::InterruptedCalls;
using test_support::SystemCall;

namespace {

// "0123456789" read in pieces of 4 bytes takes three reads (4, 4, and a
// short 2 that ends it). Each interrupted call is made again, once, and is
// no failure; an interrupted read that would reach the end still reaches it.
TEST(RegularFileReader, InterruptedCallsAreMadeAgain) {
  struct Row { const char* what; SystemCall call; int skip, times, calls; };
  const Row rows[] = {
      {"open", SystemCall::open, 0, 3, 4},
      {"first read", SystemCall::read, 0, 3, 6},
      {"the read reaching the end", SystemCall::read, 2, 2, 5},
  };
  for (const Row& row : rows) {
    TempTree tree;
    const fs::path file = tree.file("state.json", "0123456789");
    platform::RegularFileReader reader;
    std::string text;
    int calls = 0;
    {
      InterruptedCalls interrupted(row.call, row.skip, row.times);
      ASSERT_EQ(reader.open(file, 100), platform::ReadStatus::ok) << row.what;
      char piece[4];
      while (const std::size_t n = reader.read(piece, sizeof piece)) text.append(piece, n);
      calls = interrupted.calls();
    }
    EXPECT_EQ(text, "0123456789") << row.what;
    EXPECT_EQ(reader.status(), platform::ReadStatus::ok) << row.what;
    EXPECT_EQ(calls, row.calls) << row.what;
  }
}

// Files of every status read, and registries decided on, many times in one
// process: no descriptor stays open.
TEST_F(PendingHandoff, ReadingLeavesNoDescriptorOpen) {
  const fs::path dir = tree.root() / "files";
  fs::create_directories(dir / "folder");
  tree.file("files/small", "{}");
  tree.file("files/large", std::string(200, 'x'));
  ASSERT_EQ(::mkfifo((dir / "fifo").c_str(), 0600), 0);
  const fs::path b = tree.file("install/quon.exe", "b", fs::perms::owner_all);
  registry(registry_naming(b.parent_path()));
  struct Row { const char* name; platform::ReadStatus status; };
  const Row rows[] = {
      {"small", platform::ReadStatus::ok},         {"missing", platform::ReadStatus::missing},
      {"folder", platform::ReadStatus::not_regular}, {"fifo", platform::ReadStatus::not_regular},
      {"large", platform::ReadStatus::too_large},
  };
  const int before = test_support::open_descriptors();
  for (int round = 0; round < 20; ++round) {
    for (const Row& row : rows) {
      std::string text;
      EXPECT_EQ(platform::read_regular_file(dir / row.name, 100, text), row.status) << row.name;
      EXPECT_EQ(test_support::open_descriptors(), before) << row.name;
    }
    EXPECT_TRUE(handoff::find_pending_handoff(home(), self).target.has_value());
    EXPECT_EQ(test_support::open_descriptors(), before) << "registry";
  }
}

}  // namespace
