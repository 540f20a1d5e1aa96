/*
 * Runs the runfile lookup against real directory trees, with a map in place of the environment so
 * that the process's own RUNFILES_DIR and TEST_SRCDIR cannot affect the result. Each test builds
 * its trees under a directory name of its own, alters them, then checks the path or the error. A
 * table covers the choice of tree; the tests after it cover error wording, directories, links,
 * relative trees and names that lead outside.
 */
#include "tools/bazel/runfiles.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <map>
#include <string>

namespace {

namespace fs = std::filesystem;

// A fresh directory below the test's temporary directory.
fs::path fresh_dir(const std::string& name) {
  const char* tmp = std::getenv("TEST_TMPDIR");
  fs::path dir = fs::path(tmp && *tmp ? tmp : fs::temp_directory_path().string()) / name;
  // A file left by an earlier run in the same place could make a lookup succeed that should fail.
  fs::remove_all(dir);
  fs::create_directories(dir);
  return dir;
}

// Creates the parent directories first, because ofstream does not. The content is arbitrary: the
// lookup checks only the kind of file.
void make_file(const fs::path& path) {
  fs::create_directories(path.parent_path());
  std::ofstream(path) << "x";
}

runfiles::Environment environment(std::map<std::string, std::string> variables) {
  // Captures the map by value, since the returned function outlives the parameter. A variable set
  // to "" comes back as an empty string, not nullopt, which lets a row tell empty from unset.
  return [variables](const char* name) -> std::optional<std::string> {
    auto it = variables.find(name);
    if (it == variables.end()) return std::nullopt;
    return it->second;
  };
}

constexpr const char* cli = "ws/src/quon/quon.exe";

// Three trees: the one RUNFILES_DIR names, the one TEST_SRCDIR names, and the
// one beside the program, each holding the CLI unless a row removes it.
struct Trees {
  fs::path runfiles_dir, test_srcdir, program;
  fs::path beside() const { return fs::path(program.string() + ".runfiles"); }
};

// The program file itself is never created: the lookup uses its path only to derive the tree's
// name, here bin/harness.runfiles.
Trees make_trees(const std::string& name) {
  const fs::path root = fresh_dir(name);
  Trees t{root / "runfiles_dir", root / "test_srcdir", root / "bin" / "harness"};
  for (const fs::path& tree : {t.runfiles_dir, t.test_srcdir, t.beside()}) make_file(tree / cli);
  return t;
}

struct Row {
  const char* what;
  bool set_runfiles_dir;  // else unset
  bool set_test_srcdir;
  bool empty_runfiles_dir;  // RUNFILES_DIR set to ""
  const char* removed_from;  // "runfiles_dir", "test_srcdir", "beside" or ""
  const char* expected;      // the tree the result is in, or "" for an error
};

// In the rows that remove the file from a variable's tree, the trees of lower rank still hold it,
// so an error there proves that no fallback took place.
const Row rows[] = {
    {"RUNFILES_DIR wins over TEST_SRCDIR", true, true, false, "", "runfiles_dir"},
    {"TEST_SRCDIR alone", false, true, false, "", "test_srcdir"},
    {"an empty RUNFILES_DIR counts as unset", false, true, true, "", "test_srcdir"},
    {"neither: the tree beside the program", false, false, false, "", "beside"},
    {"missing in RUNFILES_DIR's tree: no other tree is tried", true, true, false, "runfiles_dir", ""},
    {"missing in TEST_SRCDIR's tree: not the one beside the program", false, true, false, "test_srcdir", ""},
    {"neither and no tree beside the program", false, false, false, "beside", ""},
};

TEST(RunfilesLocate, PicksOneTreeAndNeverFallsBack) {
  int n = 0;
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    // Each row gets new trees, trees0 to trees6, so that what one row removes is not missing in
    // the next.
    Trees t = make_trees("trees" + std::to_string(n++));
    const std::map<std::string, fs::path> trees = {
        {"runfiles_dir", t.runfiles_dir}, {"test_srcdir", t.test_srcdir}, {"beside", t.beside()}};
    if (*row.removed_from) {
      // Without its tree at all where it is the program's: the fallback case.
      if (std::string(row.removed_from) == "beside")
        fs::remove_all(t.beside());
      else
        fs::remove(trees.at(row.removed_from) / cli);
    }
    std::map<std::string, std::string> variables;
    if (row.set_runfiles_dir) variables["RUNFILES_DIR"] = t.runfiles_dir.string();
    // Comes after the line above so that the empty value would win if a row set both flags.
    if (row.empty_runfiles_dir) variables["RUNFILES_DIR"] = "";
    if (row.set_test_srcdir) variables["TEST_SRCDIR"] = t.test_srcdir.string();

    auto found = runfiles::locate(cli, environment(variables), t.program);
    if (*row.expected) {
      ASSERT_TRUE(found.ok()) << found.error().describe();
      EXPECT_EQ(*found, trees.at(row.expected) / cli);
    } else {
      EXPECT_FALSE(found.ok()) << "found " << found->string();
    }
  }
}

TEST(RunfilesLocate, ErrorsNameTheRunfileAndWhereItWasLooked) {
  Trees t = make_trees("errors");
  fs::remove(t.runfiles_dir / cli);
  auto missing = runfiles::locate(cli, environment({{"RUNFILES_DIR", t.runfiles_dir.string()}}), t.program);
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error().describe(), "find runfile ws/src/quon/quon.exe: no file at " +
                                            (t.runfiles_dir / cli).string() +
                                            " (the runfiles tree named by RUNFILES_DIR)");

  // With no variable set, the tree beside the program would satisfy the lookup, so it has to go
  // before this error can appear.
  fs::remove_all(t.beside());
  auto no_tree = runfiles::locate(cli, environment({}), t.program);
  ASSERT_FALSE(no_tree.ok());
  EXPECT_EQ(no_tree.error().describe(),
            "find runfile ws/src/quon/quon.exe: no runfiles tree (RUNFILES_DIR and TEST_SRCDIR are unset, and " +
                t.beside().string() + " is not a directory)");
}

TEST(RunfilesLocate, ADirectoryIsNoFile) {
  Trees t = make_trees("directory");
  fs::remove(t.runfiles_dir / cli);
  // Something now exists at the runfile's path, so a lookup that tested only for existence would
  // wrongly succeed.
  fs::create_directories(t.runfiles_dir / cli);
  EXPECT_FALSE(runfiles::locate(cli, environment({{"RUNFILES_DIR", t.runfiles_dir.string()}}), t.program).ok());
}

TEST(RunfilesLocate, ASymbolicLinkToAFileIsFoundUnderItsOwnName) {
  // Bazel's local runfiles trees are links to the build's outputs.
  Trees t = make_trees("link");
  const fs::path target = t.runfiles_dir.parent_path() / "out" / "quon.exe";
  make_file(target);
  fs::remove(t.runfiles_dir / cli);
  fs::create_symlink(target, t.runfiles_dir / cli);
  auto found = runfiles::locate(cli, environment({{"RUNFILES_DIR", t.runfiles_dir.string()}}), t.program);
  ASSERT_TRUE(found.ok()) << found.error().describe();
  // The expected path is the link, not its target: a lookup that resolved links would return
  // out/quon.exe and fail here.
  EXPECT_EQ(*found, t.runfiles_dir / cli);

  fs::remove(target);
  EXPECT_FALSE(runfiles::locate(cli, environment({{"RUNFILES_DIR", t.runfiles_dir.string()}}), t.program).ok())
      << "a dangling link is no file";
}

TEST(RunfilesLocate, ARelativeTreeGivesAnAbsolutePath) {
  Trees t = make_trees("relative");
  const fs::path before = fs::current_path();
  fs::current_path(t.runfiles_dir.parent_path());
  auto found = runfiles::locate(cli, environment({{"RUNFILES_DIR", "runfiles_dir"}}), t.program);
  // The current directory belongs to the whole process, so it is restored before the assertions: a
  // failing ASSERT returns at once and would leave later tests in the wrong directory. The path
  // found stays valid because it is already absolute.
  fs::current_path(before);
  ASSERT_TRUE(found.ok()) << found.error().describe();
  EXPECT_TRUE(found->is_absolute());
  EXPECT_EQ(*found, t.runfiles_dir / cli);
}

TEST(RunfilesLocate, ANameOutsideTheTreeIsRefusedEvenWhereAFileIsThere) {
  Trees t = make_trees("outside");
  const fs::path outside = t.runfiles_dir.parent_path() / "quon.exe";
  make_file(outside);
  // All three names lead to the file just made: from runfiles_dir, "../quon.exe" goes up one
  // level, and "ws/../../quon.exe" enters ws and then goes up two. Since the file exists, only the
  // check on the name can refuse them, and the exact message confirms that it did.
  for (const std::string& name : {outside.string(), std::string("../quon.exe"), std::string("ws/../../quon.exe")}) {
    SCOPED_TRACE(name);
    auto found = runfiles::locate(name, environment({{"RUNFILES_DIR", t.runfiles_dir.string()}}), t.program);
    ASSERT_FALSE(found.ok()) << "found " << found->string();
    EXPECT_EQ(found.error().describe(), "find runfile " + name + ": is not a path below the runfiles tree");
  }
  // An empty name joined to the root would give the tree's own directory.
  EXPECT_FALSE(runfiles::locate("", environment({{"RUNFILES_DIR", t.runfiles_dir.string()}}), t.program).ok())
      << "the tree itself is no runfile";
}

}  // namespace
