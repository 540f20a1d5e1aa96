// What a killed run leaves in the temporary directory, the next run removes;
// never a live run's directories, never anything it did not make. Real runs
// of the harness built against the faulty CLI, each test with a temporary
// directory of its own.
#include <filesystem>
#include <set>
#include <thread>

#include <gtest/gtest.h>

#include "cases/harness_os.h"
#include "helpers/temp_tree.h"

namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

const fs::path faulty_harness = FAULTY_HARNESS;

// A case that waits on its CLI (a hanging one under QUON_FAULT=hang), and
// one that runs the CLI once and is done.
const char* const waiting_case = "handoff_child_defers_via_sentinel_exit_code";
const char* const quick_case = "handoff_none_when_manifest_missing_passes_through";

// Everything below `dir`, relative to it, links not followed.
std::set<std::string> tree_of(const fs::path& dir) {
  std::set<std::string> entries;
  std::error_code ec;
  for (auto it = fs::recursive_directory_iterator(dir, ec); !ec && it != fs::recursive_directory_iterator();
       it.increment(ec))
    entries.insert(it->path().lexically_relative(dir).generic_string());
  return entries;
}

std::string listing(const std::set<std::string>& entries) {
  std::string out;
  for (const auto& e : entries) out += "\n  " + e;
  return out;
}

// A run of the harness with its temporary directory in `tmp`, its output in
// `logs`, its processes marked.
class HarnessRun {
 public:
  HarnessRun(const fs::path& tmp, const fs::path& logs, const std::string& name, std::vector<std::string> args,
      const char* fault)
      : marker_(make_notes(logs / (name + "-processes"))),
        harness_(faulty_harness, args, variables(tmp, fault), logs / (name + "-stdout"), logs / (name + "-stderr")) {}
  ~HarnessRun() { marker_.end_survivors(harness_); }

  harness_os::Harness& harness() { return harness_; }
  const harness_os::RunMarker& marker() const { return marker_; }

 private:
  static fs::path make_notes(const fs::path& dir) {
    fs::create_directory(dir);
    return dir;
  }
  std::vector<std::string> variables(const fs::path& tmp, const char* fault) const {
    std::vector<std::string> env = harness_os::temp_dir_variables(tmp.string());
    env.push_back(std::string("QUON_FAULT=") + fault);
    for (const auto& v : marker_.variables()) env.push_back(v);
    return env;
  }

  harness_os::RunMarker marker_;
  harness_os::Harness harness_;
};

// Waits until `tmp` holds the listener state the waiting case writes
// before it starts its CLI.
bool wait_for_a_waiting_run(const fs::path& tmp) {
  for (int i = 0; i < 1000; ++i) {
    for (const std::string& e : tree_of(tmp))
      if (e.ends_with("/info.json")) return true;
    std::this_thread::sleep_for(10ms);
  }
  return false;
}

// Runs the quick case in `tmp` to its end; its exit code.
std::optional<int> quick_run(const fs::path& tmp, const fs::path& logs, const std::string& name) {
  HarnessRun run(tmp, logs, name, {quick_case, "--exact"}, "");
  EXPECT_EQ(run.harness().start_error(), "");
  const auto ending = run.harness().wait(60s);
  if (!ending) return std::nullopt;
  return ending->exit_code;
}

TEST(StaleRuns, WhatAKilledRunLeftTheNextRunRemoves) {
  const test_support::TempTree tmp_tree("stale-runs-tmp-"), logs_tree("stale-runs-log-");
  const fs::path &tmp = tmp_tree.root(), &logs = logs_tree.root();
  {
    HarnessRun killed(tmp, logs, "killed", {waiting_case, "--exact"}, "hang");
    ASSERT_EQ(killed.harness().start_error(), "");
    ASSERT_TRUE(wait_for_a_waiting_run(tmp)) << listing(tree_of(tmp));
    killed.harness().kill();
    const auto ending = killed.harness().wait(30s);
    ASSERT_TRUE(ending && ending->forced) << (ending ? ending->text : "still running");
  }
  const std::set<std::string> left = tree_of(tmp);
  ASSERT_FALSE(left.empty()) << "a killed run leaves its directories";
  EXPECT_EQ(quick_run(tmp, logs, "next"), 0);
  EXPECT_EQ(tree_of(tmp), std::set<std::string>{}) << "left by the killed run:" << listing(left);
}

TEST(StaleRuns, ALiveRunsDirectoriesAreLeftAlone) {
  const test_support::TempTree tmp_tree("stale-runs-tmp-"), logs_tree("stale-runs-log-");
  const fs::path &tmp = tmp_tree.root(), &logs = logs_tree.root();
  HarnessRun live(tmp, logs, "live", {waiting_case, "--exact"}, "hang");
  ASSERT_EQ(live.harness().start_error(), "");
  ASSERT_TRUE(wait_for_a_waiting_run(tmp)) << listing(tree_of(tmp));
  const std::set<std::string> before = tree_of(tmp);
  EXPECT_EQ(quick_run(tmp, logs, "other"), 0);
  EXPECT_EQ(tree_of(tmp), before) << "the live run's, untouched";
  live.harness().interrupt();
  const auto ending = live.harness().wait(60s);
  ASSERT_TRUE(ending);
  EXPECT_EQ(ending->exit_code, 101) << ending->text;
  EXPECT_EQ(tree_of(tmp), std::set<std::string>{}) << "the live run cleaned up after itself";
}

TEST(StaleRuns, NamesThatOnlyResembleARunsAreLeftAlone) {
  test_support::TempTree tmp_tree("stale-runs-tmp-"), outside("stale-runs-outside-");
  const test_support::TempTree logs_tree("stale-runs-log-");
  const fs::path &tmp = tmp_tree.root(), &logs = logs_tree.root();
  const bool posix = fs::path::preferred_separator == '/';
  // What make_unique_directory appends on this platform.
  const std::string token = "0123456789abcdef", suffix = posix ? "Ab3dE9" : "fedcba9876543210";
  const std::string run = "handoff-" + token;
  for (const std::string& name : std::initializer_list<std::string>{
           run + "-" + suffix.substr(1) + "/f",          // a suffix too short
           run + "-" + suffix + "x/f",                   // too long
           run + "-" + suffix.substr(0, 5) + "_/f",      // not a letter or digit
           run + "-" + suffix + ".txt",                  // a file
           "x" + run + "-" + suffix + "/f",              // another stem
           "handoff-" + suffix + "/f",                   // no token
           // A token not in lower case, though its lock is free (a token of
           // its own: Windows and macOS names ignore case).
           "handoff-ABCDEF0123456789-" + suffix + "/f",
           "handoff-ABCDEF0123456789.lock",
           "handoff-fedcba9876543210-" + suffix + "/f",  // a run of which no lock file tells anything
           run + ".lock.bak",
       })
    tmp_tree.file(name);
  if (posix) {
    // A link that wears a run's name: neither it nor where it leads is touched.
    outside.file("keep");
    fs::create_directory_symlink(outside.root(), tmp / (run + "-Link00"));
  }
  const std::set<std::string> kept = tree_of(tmp);
  // An ended run's: its lock file, free, and a directory with its files.
  tmp_tree.file(run + ".lock", "");
  tmp_tree.file(run + "-" + suffix + "/.claude/settings.json");
  EXPECT_EQ(quick_run(tmp, logs, "sweeping"), 0);
  EXPECT_EQ(tree_of(tmp), kept);
  EXPECT_EQ(tree_of(outside.root()), (posix ? std::set<std::string>{"keep"} : std::set<std::string>{}));
}

}  // namespace
