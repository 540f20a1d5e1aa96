// The handoff library on POSIX: symbolic links, the execute bit and FIFOs.
#include <sys/stat.h>

#include <gtest/gtest.h>

#include "handoff/decision.h"
#include "handoff/paths.h"
#include "handoff_test.h"

namespace fs = std::filesystem;

namespace {

TEST(IsSameFile, ResolvesSymbolicLinks) {
  TempTree tree;
  const fs::path file = tree.file("dir/quon.exe");
  fs::create_symlink(file, tree.root() / "link.exe");
  fs::create_directory_symlink(tree.root() / "dir", tree.root() / "dirlink");
  EXPECT_TRUE(handoff::is_same_file(file, tree.root() / "link.exe")) << "symlink to the file";
  EXPECT_TRUE(handoff::is_same_file(file, tree.root() / "dirlink" / "quon.exe")) << "through a linked directory";
}

TEST(IsAbsolutePath, NeedsARoot) {
  EXPECT_TRUE(handoff::is_absolute_path("/x"));
  EXPECT_TRUE(handoff::is_absolute_path("//x"));
  EXPECT_FALSE(handoff::is_absolute_path("x/y"));
  EXPECT_FALSE(handoff::is_absolute_path("C:\\x"));
  EXPECT_FALSE(handoff::is_absolute_path(""));
}

// The registry below a home is the home joined with its path, as joining
// paths does: a separator only where the home does not end with one, none
// after an empty home.
TEST(RegistryPath, IsTheHomeJoinedWithTheRegistryFile) {
  for (const char* home : {"", "/", "/h", "/h/", "/h//", "rel", "rel/"}) {
    const fs::path joined = fs::path(home) / ".claude" / "plugins" / "installed_plugins.json";
    EXPECT_EQ(handoff::registry_path_for_home(home).native(), joined.native()) << "'" << home << "'";
  }
}

TEST(IsSameFile, DotDotThroughAMissingDirectoryResolvesNothing) {
  // POSIX looks up each component, ".." included; Windows does not.
  TempTree tree;
  const fs::path file = tree.file("dir/quon.exe");
  EXPECT_FALSE(handoff::is_same_file(tree.root() / "missing" / ".." / "dir" / "quon.exe", file));
}

TEST_F(PendingHandoff, NoneWhenTheRegisteredDirectoryLinksToTheRunningProgram) {
  fs::create_directory_symlink(self.parent_path(), tree.root() / "selflink");
  registry(registry_naming(tree.root() / "selflink"));
  EXPECT_EQ(handoff::find_pending_handoff(home(), self).target, std::nullopt);
}

TEST_F(PendingHandoff, NoneWhenTheCopyIsNotExecutable) {
  tree.file("notexec/quon.exe", "x", fs::perms::owner_read | fs::perms::owner_write);
  registry(registry_naming(tree.root() / "notexec"));
  const auto probe = handoff::find_pending_handoff(home(), self);
  EXPECT_EQ(probe.target, std::nullopt);
  EXPECT_EQ(probe.note, "");
}

TEST_F(PendingHandoff, RegistryFifoIsRefusedWithoutBlocking) {
  const fs::path file = home() / ".claude" / "plugins" / "installed_plugins.json";
  ASSERT_EQ(::mkfifo(file.c_str(), 0600), 0);  // nobody writes: opening must not block
  EXPECT_EQ(handoff::find_pending_handoff(home(), self).note, "plugin registry ignored: not a regular file");
}

}  // namespace
