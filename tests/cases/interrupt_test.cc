// The harness as a user drives it leaves nothing behind: whatever happens to a
// run (cases pass or fail, a CLI hangs or leaves descendants holding its
// pipes, the report's reader goes away, an interrupt or a termination arrives
// at any moment), its private temporary directory ends up empty and no
// process of the run is alive. The harness built against the faulty CLI runs
// here, started directly (it must be interrupted, its stdout may be a pipe the
// test closes), its run's processes marked so that survivors can be found.
#include <algorithm>
#include <filesystem>
#include <fstream>
#include <optional>
#include <random>
#include <sstream>
#include <thread>

#include <gtest/gtest.h>

#include "cases/harness_os.h"
#include "helpers/temp_tree.h"
#include "platform/build.h"
#include "process/process.h"

namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

const fs::path faulty_harness = FAULTY_HARNESS;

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

// interrupt: SIGINT, or Ctrl+C on Windows; terminate: SIGTERM, or
// TerminateProcess on Windows (see harness_os.h).
// hang_up_at_random, quit_at_random: SIGHUP, SIGQUIT (POSIX only).
enum class Event { none, interrupt_once_a_case_waits, interrupt_at_random, terminate_at_random, reader_leaves,
                   hang_up_at_random, quit_at_random };

struct Scenario {
  const char* name;
  std::vector<std::string> args;
  const char* fault;                 // QUON_FAULT for every CLI the run starts
  Event event = Event::none;
  std::optional<int> exit_code;      // required exit code; nothing: any ending
  bool relative_tmpdir = false;      // the temporary directory given relative to the working directory
  // The temporary directory's name starts with this (quotes, control
  // characters, bytes that are not UTF-8: POSIX names only).
  const char* tmp_prefix = "leave-nothing-tmp-";
};

// Texts a plugin registry must escape, in the temporary directory's name.
const char* const json_escapes_prefix = "leave-nothing-tmp-\"quote\\ tab\t line\n-";

const char* const quick_cli_case = "handoff_none_when_manifest_missing_passes_through";

const Scenario scenarios[] = {
    {"passing_run", {"--include-ignored"}, "", Event::none, 0},
    {"passing_run_relative_tmpdir", {"--include-ignored"}, "", Event::none, 0, true},
    {"failing_cases", {}, "exit:3", Event::none, 101},
    {"child_past_its_time_limit", {"handoff_child_defers_via_sentinel_exit_code", "--exact"}, "hang", Event::none, 101},
    {"grandchild_holds_the_pipes_in_the_group", {quick_cli_case, "--exact"}, "hold", Event::none, 0},
    {"grandchild_holds_the_pipes_in_a_new_session", {quick_cli_case, "--exact"}, "escape", Event::none, 0},
    {"reader_of_the_report_leaves", {"--test-threads", "4"}, "hang", Event::reader_leaves, 101},
    {"sigint_once_a_case_waits", {"--test-threads", "4"}, "hang", Event::interrupt_once_a_case_waits, 101},
    {"sigint_at_a_random_moment", {"--test-threads", "4"}, "hang", Event::interrupt_at_random, std::nullopt},
    {"sigterm_at_a_random_moment", {"--test-threads", "4"}, "hang", Event::terminate_at_random, std::nullopt},
    {"sigint_at_a_random_moment_while_cases_pass", {"--test-threads", "2"}, "", Event::interrupt_at_random, std::nullopt},
    {"sighup_at_a_random_moment", {"--test-threads", "4"}, "hang", Event::hang_up_at_random, std::nullopt},
    {"sigquit_at_a_random_moment", {"--test-threads", "4"}, "hang", Event::quit_at_random, std::nullopt},
    {"passing_run_tmpdir_needing_json_escapes", {"--include-ignored"}, "", Event::none, 0, false, json_escapes_prefix},
    {"tmpdir_not_utf8_fails_the_cases_that_need_it", {}, "", Event::none, 101, false, "leave-nothing-tmp-\xff\xfe-"},
};

void PrintTo(const Scenario& s, std::ostream* os) { *os << s.name; }

class LeavesNothingBehind : public ::testing::TestWithParam<Scenario> {};

TEST_P(LeavesNothingBehind, NoTemporaryFileAndNoProcess) {
  const Scenario& s = GetParam();
  const bool posix_signal = s.event == Event::hang_up_at_random || s.event == Event::quit_at_random;
  if (posix_signal && !harness_os::Harness::has_posix_signals()) GTEST_SKIP() << "POSIX signals only";
  const bool posix_name = std::string(s.tmp_prefix) != "leave-nothing-tmp-";
  if (posix_name && !harness_os::Harness::has_posix_signals()) GTEST_SKIP() << "POSIX file names only";
  // The run's private temporary directory, and apart from it a place for
  // its output and the marks of its processes.
  // Both removed however the test ends (after the harness, declared below).
  const test_support::TempTree tmp_tree(s.tmp_prefix, s.relative_tmpdir ? fs::path() : fs::temp_directory_path());
  const test_support::TempTree logs_tree("leave-nothing-log-");
  const fs::path& tmp = tmp_tree.root();
  const fs::path& logs = logs_tree.root();
  const fs::path notes = logs / "processes";
  fs::create_directory(notes);
  const harness_os::RunMarker marker(notes);

  std::vector<std::string> env = harness_os::temp_dir_variables(tmp.string());
  env.push_back(std::string("QUON_FAULT=") + s.fault);
  env.push_back("NO_COLOR=1");
  for (const auto& v : marker.variables()) env.push_back(v);
  // The report's only regular write while every case hangs: the slow notice.
  if (s.event == Event::reader_leaves) env.push_back("RUNNER_SLOW_TIMEOUT=1");
  harness_os::Harness harness(faulty_harness, s.args, env, s.event == Event::reader_leaves ? fs::path() : logs / "stdout",
                              logs / "stderr");
  ASSERT_EQ(harness.start_error(), "");

  const unsigned seed = std::random_device{}();
  SCOPED_TRACE("random seed " + std::to_string(seed));
  std::mt19937 random(seed);
  switch (s.event) {
    case Event::none: break;
    case Event::interrupt_once_a_case_waits:
    case Event::reader_leaves:
      // Once cases wait on their (hanging) children.
      for (int i = 0; i < 1000 && recorded_pid_below(tmp) <= 0; ++i) std::this_thread::sleep_for(5ms);
      std::this_thread::sleep_for(200ms);
      if (s.event == Event::reader_leaves) harness.close_output_reader();
      else harness.interrupt();
      break;
    case Event::interrupt_at_random:
    case Event::terminate_at_random:
      std::this_thread::sleep_for(std::chrono::milliseconds(std::uniform_int_distribution<int>(0, 400)(random)));
      if (s.event == Event::interrupt_at_random) harness.interrupt();
      else harness.terminate();
      break;
    case Event::hang_up_at_random:
    case Event::quit_at_random:
      // A closed terminal or a quit key, early or while cases wait on their
      // hanging CLIs (their directories populated, grandchildren running).
      std::this_thread::sleep_for(std::chrono::milliseconds(std::uniform_int_distribution<int>(0, 150)(random)));
      EXPECT_EQ(harness.send_posix_signal(s.event == Event::hang_up_at_random ? "SIGHUP" : "SIGQUIT"), "");
      break;
  }

  const std::optional<harness_os::Ending> ending = harness.wait(60s);
  const std::string out = s.event == Event::reader_leaves ? "" : read_text(logs / "stdout");
  const std::string err = read_text(logs / "stderr");
  ASSERT_TRUE(ending) << "the harness was still running after 60 s\n" << out << err;
  if (s.exit_code) {
    EXPECT_EQ(ending->exit_code, s.exit_code) << ending->text << "\n" << out << err;
  } else {
    // A stop before the harness watches for it ends it (it had created
    // nothing yet); any later one is an interrupt: exit code 101.
    EXPECT_TRUE(ending->forced || ending->exit_code == 101 || ending->exit_code == 0) << ending->text << "\n" << out << err;
  }
  if (s.event == Event::interrupt_once_a_case_waits) {
    EXPECT_NE(out.find("interrupted; these cases were still running:"), std::string::npos) << out;
  }
  if (s.event == Event::reader_leaves) {
    EXPECT_NE(err.find("error: the test report can no longer be written"), std::string::npos) << err;
  }
  if (s.relative_tmpdir || s.exit_code == 0) {
    EXPECT_NE(out.find(" 0 failed;"), std::string::npos) << out << err;
  }

  std::error_code ec;
  // A termination no program can handle leaves the harness no time to clean
  // up; its children's jobs still end every process of the run.
  if (s.event != Event::terminate_at_random || harness_os::Harness::terminate_is_handled()) {
    EXPECT_TRUE(fs::is_empty(tmp, ec)) << "left behind in " << tmp << ":" << listing(tmp);
  }
  // Without a subreaper (macOS, the portable build) a process that left its
  // CLI's session is beyond the harness's reach: the CLI and the rest still
  // end; that one is ended here. Windows (a job per child) and Linux reach it.
  const bool harness_reaches_left_sessions =
      platform::linux_ways || process::leak_control() == process::LeakControl::job;
  const bool left_session_survives = !harness_reaches_left_sessions && std::string(s.fault) == "escape";
  if (left_session_survives) {
    EXPECT_LE(marker.survivors(harness).size(), 1u) << "processes of the run still alive";
  } else {
    EXPECT_EQ(marker.survivors(harness), std::vector<int>{}) << "processes of the run still alive";
  }
  marker.end_survivors(harness);
}

INSTANTIATE_TEST_SUITE_P(Scenarios, LeavesNothingBehind, ::testing::ValuesIn(scenarios),
                         [](const ::testing::TestParamInfo<Scenario>& info) { return std::string(info.param.name); });

}  // namespace
