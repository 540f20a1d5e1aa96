// Proves that each handoff case fails, with its exact message, on the faults
// it exists to catch, and passes on the variations it must tolerate. Every row
// runs one case of the harness built against faulty_quon (installed as
// quon.exe), with QUON_FAULT telling the CLI how to misbehave.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <sstream>
#include <thread>

#include "cases/faulty_os.h"
#include "platform/build.h"
#include "process/process.h"
#include "helpers/noexec_mount.h"
#include "helpers/temp_tree.h"
#include "helpers/test_support.h"

namespace {

const std::filesystem::path faulty_harness = FAULTY_HARNESS;

struct Row {
  const char* case_name;
  const char* fault;     // QUON_FAULT; one fault per line
  // The failure message, "{*}" matching any text; nullptr: the case passes.
  // How a forced end shows differs by platform: "{code:N}" is the exit code
  // the harness reports for a CLI ended by fault signal:N, "{ended:N}" its
  // forced-end description. Paths the CLI joins show the platform's separator: "{/}".
  const char* expected;
};

// `pattern` with the platform's texts in place of the placeholders above.
std::string platform_pattern(std::string pattern) {
  const std::pair<std::string, std::string> texts[] = {
      {"{code:9}", faulty_os::forced_exit_code(9)},
      {"{ended:9}", faulty_os::forced_end_description(9)},
      {"{ended:15}", faulty_os::forced_end_description(15)},
      {"{/}", std::string(1, static_cast<char>(std::filesystem::path::preferred_separator))},
  };
  for (const auto& [placeholder, text] : texts)
    for (auto at = pattern.find(placeholder); at != std::string::npos; at = pattern.find(placeholder, at + text.size()))
      pattern.replace(at, placeholder.size(), text);
  return pattern;
}

// Whether `text` matches `pattern`, in which each "{*}" stands for any text.
bool matches(std::string_view text, std::string_view pattern) {
  std::vector<std::string_view> parts;
  for (std::size_t at;;) {
    at = pattern.find("{*}");
    parts.push_back(pattern.substr(0, at));
    if (at == std::string_view::npos) break;
    pattern.remove_prefix(at + 3);
  }
  if (parts.size() == 1) return text == parts[0];
  if (!text.starts_with(parts.front()) || !text.ends_with(parts.back()) ||
      text.size() < parts.front().size() + parts.back().size())
    return false;
  std::size_t pos = parts.front().size();
  const std::size_t end = text.size() - parts.back().size();
  for (std::size_t i = 1; i + 1 < parts.size(); ++i) {
    const auto found = text.substr(0, end).find(parts[i], pos);
    if (found == std::string_view::npos) return false;
    pos = found + parts[i].size();
  }
  return pos <= end;
}

// The events of a JSON report, one object a line; other lines are skipped.
std::vector<nlohmann::json> json_events(const std::string& report) {
  std::vector<nlohmann::json> events;
  std::istringstream lines(report);
  for (std::string line; std::getline(lines, line);)
    if (auto e = nlohmann::json::parse(line, nullptr, false); e.is_object()) events.push_back(std::move(e));
  return events;
}

const char* const exit_report_1_0 = "assertion `left == right` failed\n  left: 1\n right: 0";

const Row rows[] = {
    // ---- pass-through: missing registry
    {"handoff_none_when_manifest_missing_passes_through", "exit:1", exit_report_1_0},
    {"handoff_none_when_manifest_missing_passes_through", "signal", "assertion `left == right` failed\n  left: {code:9}\n right: 0"},
    {"handoff_none_when_manifest_missing_passes_through", "extra-stderr:a trampoline appears",
     "no trampoline output expected with missing manifest, got: No online listeners. Pass --all to include offline.\na trampoline appears\n"},
    {"handoff_none_when_manifest_missing_passes_through", "extra-stderr:xHANDOFF:y",
     "no HANDOFF marker expected with missing manifest, got: {*}xHANDOFF:y\n"},
    {"handoff_none_when_manifest_missing_passes_through", "stderr-to-stdout", "expected LIST-05 hint in stderr, got: "},
    {"handoff_none_when_manifest_missing_passes_through", "drop:No online",
     "expected LIST-05 hint in stderr, got:  listeners. Pass --all to include offline.\n"},
    {"handoff_none_when_manifest_missing_passes_through", "extra-stderr:Trampoline handoff: lower case", nullptr},
    // ---- pass-through: malformed registry
    {"handoff_none_when_manifest_malformed_passes_through", "exit:3", "assertion `left == right` failed\n  left: 3\n right: 0"},
    {"handoff_none_when_manifest_malformed_passes_through", "extra-stderr:trampoline",
     "malformed manifest must not produce trampoline output, got: {*}\ntrampoline\n"},
    {"handoff_none_when_manifest_malformed_passes_through", "extra-stderr:HANDOFF:",
     "no HANDOFF marker expected with malformed manifest, got: {*}\nHANDOFF:\n"},
    // ---- pass-through: other plugin id
    {"handoff_none_when_kvt_drovia_missing", "any-plugin",
     "no HANDOFF marker expected with missing kvt@drovia, got: HANDOFF: trampoline -> /x{/}quon.exe\n{*}"},
    {"handoff_none_when_kvt_drovia_missing", "exit:2", "assertion `left == right` failed\n  left: 2\n right: 0"},
    // ---- pass-through: install directory without quon.exe
    {"handoff_none_when_installpath_has_no_binary", "trust-install-path",
     "no HANDOFF marker expected when installPath has no quon.exe, got: HANDOFF: trampoline -> {*}{/}empty_install_dir{/}quon.exe\n{*}"},
    {"handoff_none_when_installpath_has_no_binary", "exit:1", exit_report_1_0},
    // ---- pass-through: the registry names the running program's own directory
    {"handoff_none_when_installpath_points_to_same_binary", "no-self-check",
     "HANDOFF marker must not appear when target == current_exe, got: HANDOFF: trampoline -> {*}{/}quon.exe\n{*}"},
    {"handoff_none_when_installpath_points_to_same_binary", "exit:1", exit_report_1_0},
    {"handoff_none_when_installpath_points_to_same_binary", "extra-stderr:HANDOFF: something else", nullptr},
    // ---- trampoline: forwarding
    {"trampoline_forwards_to_new_binary", "drop:HANDOFF: trampoline ->",
     "expected 'HANDOFF: trampoline ->' marker proving exec happened; got stderr=' {*}{/}quon.exe\n{*}' stdout=''"},
    {"trampoline_forwards_to_new_binary", "stderr-to-stdout",
     "expected 'HANDOFF: trampoline ->' marker proving exec happened; got stderr='' stdout='HANDOFF: trampoline -> {*}'"},
    {"trampoline_forwards_to_new_binary", "replace:trampoline=Trampoline",
     "expected 'HANDOFF: trampoline ->' marker proving exec happened; got stderr='HANDOFF: Trampoline -> {*}' stdout=''"},
    {"trampoline_forwards_to_new_binary", "truncate-after:HANDOFF: trampoline ->",
     "HANDOFF marker should reference binary_b's path; got stderr='HANDOFF: trampoline ->\nquon whoami: no identity known; {*}\n'"},
    {"trampoline_forwards_to_new_binary", "extra-stderr:trampoline exec failed: no",
     "trampoline should succeed, stderr: HANDOFF: trampoline -> {*}\ntrampoline exec failed: no\n"},
    {"trampoline_forwards_to_new_binary", "extra-stderr:trampoline spawn failed: no",
     "trampoline should succeed, stderr: HANDOFF: trampoline -> {*}\ntrampoline spawn failed: no\n"},
    {"trampoline_forwards_to_new_binary", "exit:2", "exit code 2 unexpected; stderr: HANDOFF: trampoline -> {*}; stdout: "},
    {"trampoline_forwards_to_new_binary", "signal", "exit code {code:9} unexpected; stderr: HANDOFF: trampoline -> {*}; stdout: "},
    {"trampoline_forwards_to_new_binary", "exit:0", nullptr},
    // ---- trampoline: the guard
    {"trampoline_guard_breaks_infinite_loop", "hide-env:KVT_TRAMPOLINE_GUARD",
     "HANDOFF marker must not appear when guard is set, got stderr: HANDOFF: trampoline -> {*}{/}quon.exe\n"},
    {"trampoline_guard_breaks_infinite_loop", "exit:1", exit_report_1_0},
    {"trampoline_guard_breaks_infinite_loop", "drop:Rovudar", "expected help banner, got stdout=' quon messaging CLI\n{*}' stderr=''"},
    {"trampoline_guard_breaks_infinite_loop", "extra-stderr:guarded trampoline", "trampoline should be guarded, got stderr: guarded trampoline\n"},
    {"trampoline_guard_breaks_infinite_loop", "extra-stdout:trampoline on stdout", nullptr},
    // Every launch has a time limit (this harness's is 15 s) and an output
    // limit: a CLI that hangs, or writes without end, fails its case.
    {"trampoline_guard_breaks_infinite_loop", "hang",
     "failed to run quon --help: the CLI was stopped at its time limit of 15 s; stderr: "},
    {"trampoline_guard_breaks_infinite_loop", "flood:stderr",
     "failed to run quon --help: the CLI wrote more than 64 MiB to standard error and was stopped"},
    {"under_wrapper_env_without_handoff_polls_normally", "flood:stdout",
     "failed to run quon poll: the CLI wrote more than 64 MiB to standard output and was stopped"},
    {"trampoline_guard_breaks_infinite_loop", "stdout-to-stderr", nullptr},
    // ---- handoff child: duplicate guard
    {"handoff_child_env_bypasses_duplicate_guard", "drop:DUPLICATE:",
     "control run must emit DUPLICATE (validates guard works); got:  listener dup-bypass-test is already held by pid {*}\n"},
    {"handoff_child_env_bypasses_duplicate_guard", "stderr-to-stdout", "control run must emit DUPLICATE (validates guard works); got: "},
    {"handoff_child_env_bypasses_duplicate_guard", "exit:0",
     "assertion `left == right` failed: control run must exit 1 on DUPLICATE\n  left: 0\n right: 1"},
    {"handoff_child_env_bypasses_duplicate_guard", "signal",
     "assertion `left == right` failed: control run must exit 1 on DUPLICATE\n  left: {code:9}\n right: 1"},
    {"handoff_child_env_bypasses_duplicate_guard", "hide-env:QUON_HANDOFF_CHILD",
     "with QUON_HANDOFF_CHILD=1, DUPLICATE must NOT appear; got: DUPLICATE: listener dup-bypass-test is already held by pid {*}\n"},
    {"handoff_child_env_bypasses_duplicate_guard", "exit:1",
     "assertion `left != right` failed: with bypass, exit must not be 1 (DUPLICATE); got code=1 stderr=\n  left: 1\n right: 1"},
    {"handoff_child_env_bypasses_duplicate_guard", "only-with:QUON_HANDOFF_CHILD\nsignal",
     "with bypass, the listener must exit by itself; it was ended by {ended:9}; stderr="},
    {"handoff_child_env_bypasses_duplicate_guard", "only-with:QUON_HANDOFF_CHILD\nsignal:15",
     "with bypass, the listener must exit by itself; it was ended by {ended:15}; stderr="},
    {"handoff_child_env_bypasses_duplicate_guard", "only-with:QUON_HANDOFF_CHILD\nexit:0", nullptr},
    // ---- handoff child: inbox
    {"handoff_child_does_not_wipe_inbox", "delete-inbox:foo.msg", "inbox/foo.msg must survive handoff child spawn (no --setup in argv)"},
    {"handoff_child_does_not_wipe_inbox", "delete-inbox:bar.msg", "inbox/bar.msg must survive handoff child spawn (no --setup in argv)"},
    {"handoff_child_does_not_wipe_inbox", "hide-env:QUON_HANDOFF_CHILD",
     "assertion `left != right` failed: exit code must not be 1 \u2014 bypass may have failed; stderr: DUPLICATE: {*}\n  left: 1\n right: 1"},
    {"handoff_child_does_not_wipe_inbox", "rewrite-inbox:foo.msg\nrewrite-inbox:bar.msg", nullptr},
    {"handoff_child_does_not_wipe_inbox", "exit:42", nullptr},
    {"handoff_child_does_not_wipe_inbox", "signal",
     "the handoff child must exit by itself \u2014 it was ended by {ended:9}; stderr: "},
    {"handoff_child_does_not_wipe_inbox", "signal:15",
     "the handoff child must exit by itself \u2014 it was ended by {ended:15}; stderr: "},
    // ---- handoff child: sentinel exit code
    {"handoff_child_defers_via_sentinel_exit_code", "exit:0",
     "assertion `left == right` failed: Fix D: handoff-child must exit with HANDOFF_DEFER_EXIT_CODE (42), got code=0 "
     "stderr=HANDOFF_BUBBLE:fix-d-defer-test\n stdout=\n  left: 0\n right: 42"},
    {"handoff_child_defers_via_sentinel_exit_code", "hide-env:QUON_HANDOFF_CHILD",
     "assertion `left == right` failed: Fix D: handoff-child must exit with HANDOFF_DEFER_EXIT_CODE (42), got code=1 "
     "stderr=DUPLICATE: {*} stdout=\n  left: 1\n right: 42"},
    {"handoff_child_defers_via_sentinel_exit_code", "drop:HANDOFF_BUBBLE:",
     "Fix D: stderr must contain 'HANDOFF_BUBBLE:fix-d-defer-test'; got: fix-d-defer-test\n"},
    {"handoff_child_defers_via_sentinel_exit_code", "extra-stderr:HANDOFF:fix-d-defer-test target=/elsewhere",
     "Fix D: stderr MUST NOT contain stdio-relay 'HANDOFF:fix-d-defer-test target='; that would indicate the handoff-child "
     "wrongly spawned its own relay child. Got: HANDOFF_BUBBLE:fix-d-defer-test\nHANDOFF:fix-d-defer-test target=/elsewhere\n"},
    {"handoff_child_defers_via_sentinel_exit_code", "extra-stderr:HANDOFF:another-id target=/x", nullptr},
    {"handoff_child_defers_via_sentinel_exit_code", "replace:HANDOFF_BUBBLE:fix-d-defer-test=HANDOFF_BUBBLE:fix-d-defer-test and more",
     nullptr},
    {"handoff_child_defers_via_sentinel_exit_code", "hang",
     "failed to run quon poll: the CLI was stopped at its time limit of 20 s; stderr: "},
    // ---- wrapper: defer
    {"under_wrapper_env_causes_exit_2_and_defer_tag", "exit:0",
     "assertion `left == right` failed: exit code must be 2 for HANDOFF_DEFER; stderr='HANDOFF_DEFER:under-wrap-defer-test\n' "
     "stdout=''\n  left: 0\n right: 2"},
    {"under_wrapper_env_causes_exit_2_and_defer_tag", "stderr-to-stdout", "stderr must contain 'HANDOFF_DEFER:under-wrap-defer-test'; got: "},
    {"under_wrapper_env_causes_exit_2_and_defer_tag", "extra-stderr:HANDOFF:under-wrap-defer-test target=/x",
     "stderr must NOT contain stdio-relay 'HANDOFF:under-wrap-defer-test target='; got: HANDOFF_DEFER:under-wrap-defer-test\n"
     "HANDOFF:under-wrap-defer-test target=/x\n"},
    {"under_wrapper_env_causes_exit_2_and_defer_tag", "hide-env:QUON_UNDER_WRAPPER",
     "assertion `left == right` failed: exit code must be 2 for HANDOFF_DEFER; stderr='HANDOFF:under-wrap-defer-test "
     "target={*}' stdout='PULSE_TRIGGER under-wrap-defer-test messages=0\n'\n  left: 0\n right: 2"},
    {"under_wrapper_env_causes_exit_2_and_defer_tag", "extra-stderr:HANDOFF:another-id target=/x", nullptr},
    // ---- wrapper: no handoff
    {"under_wrapper_env_without_handoff_polls_normally", "exit:2",
     "assertion `left == right` failed: without handoff, poll must exit 0 on PULSE_TRIGGER; stderr='' "
     "stdout='PULSE_TRIGGER under-wrap-no-handoff-test messages=0\n'\n  left: 2\n right: 0"},
    {"under_wrapper_env_without_handoff_polls_normally", "signal",
     "assertion `left == right` failed: without handoff, poll must exit 0 on PULSE_TRIGGER; stderr='' "
     "stdout='PULSE_TRIGGER under-wrap-no-handoff-test messages=0\n'\n  left: {code:9}\n right: 0"},
    {"under_wrapper_env_without_handoff_polls_normally", "stdout-to-stderr", "stdout must contain PULSE_TRIGGER; got: "},
    {"under_wrapper_env_without_handoff_polls_normally", "extra-stderr:HANDOFF_DEFER:someone-else",
     "stderr must NOT contain HANDOFF_DEFER when no handoff is pending; got: HANDOFF_DEFER:someone-else\n"},
    {"under_wrapper_env_without_handoff_polls_normally", "extra-stderr:HANDOFF_DEFER without a colon", nullptr},
};

// Shown by test listings and CTest: the fault, on one line.
void PrintTo(const Row& row, std::ostream* os) {
  std::string fault = row.fault;
  for (char& c : fault)
    if (c == '\n') c = '+';
  *os << "QUON_FAULT=" << fault;
}

class FaultTable : public ::testing::TestWithParam<Row> {};

TEST_P(FaultTable, CaseReportsTheFault) {
  const Row& row = GetParam();
  process::Command command(faulty_harness);
  command.args({row.case_name, "--exact", "--format", "json"}).env("QUON_FAULT", row.fault).time_limit(std::chrono::seconds(120));
  auto outcome = process::run(command);
  ASSERT_TRUE(outcome.ok()) << outcome.error().describe();
  const auto& result = outcome.value();
  std::optional<nlohmann::json> event;
  for (const auto& e : json_events(result.stdout_bytes))
    if (e.value("type", "") == "test" && e.value("name", "") == row.case_name && e.value("event", "") != "started") event = e;
  ASSERT_TRUE(event) << result.stdout_bytes << result.stderr_bytes;
  if (!row.expected) {
    EXPECT_EQ(result.exit_code, 0);
    EXPECT_EQ((*event)["event"], "ok") << event->dump();
    return;
  }
  EXPECT_EQ(result.exit_code, 101);
  ASSERT_EQ((*event)["event"], "failed") << event->dump();
  const std::string message = (*event)["message"];
  const std::string expected = platform_pattern(row.expected);
  EXPECT_TRUE(matches(message, expected)) << "message:\n" << message << "\nexpected:\n" << expected;
}

std::string row_name(const ::testing::TestParamInfo<Row>& info) {
  return std::to_string(info.index) + "_" + info.param.case_name;
}

INSTANTIATE_TEST_SUITE_P(Rows, FaultTable, ::testing::ValuesIn(rows), row_name);

TEST(FaultTable, WithoutAFaultEveryCasePasses) {
  auto outcome = process::run(process::Command(faulty_harness).args({"--include-ignored"}).env("QUON_FAULT", ""));
  const auto& result = outcome.value();
  EXPECT_EQ(result.exit_code, 0) << result.stdout_bytes;
  EXPECT_NE(result.stdout_bytes.find("test result: ok. 17 passed; 0 failed; 0 ignored"), std::string::npos);
}

// The last JSON event of case `name` (its outcome), or an empty object.
nlohmann::json event_of(const std::string& json_lines, const std::string& name) {
  nlohmann::json event = nlohmann::json::object();
  for (const auto& e : json_events(json_lines))
    if (e.value("type", "") == "test" && e.value("name", "") == name) event = e;
  return event;
}

// A process the CLI leaves behind, in its process group or out of it (a new
// session), holding the output pipes or not: ended and reported on the case.
TEST(FaultTable, ProcessesLeftBehindAreEndedAndReported) {
  const std::string case_name = "handoff_none_when_manifest_missing_passes_through";
  // Where the CLIs note themselves and their leftovers (Windows), so that a
  // leftover's id is checked together with its creation time.
  const test_support::TempTree notes_tree("handoff-fault-notes-");
  const std::filesystem::path& notes = notes_tree.root();
  // Without a subreaper (macOS, the portable build) only what stays in the
  // CLI's session is within reach: "escape" and "daemon" leave it. Windows (a
  // job per child) and Linux reach it.
  const bool left_session_is_seen = platform::linux_ways || process::leak_control() == process::LeakControl::job;
  for (const char* fault : {"orphan", "hold", "escape", "daemon"})
  for (const bool fail : {false, true}) {
    if (!left_session_is_seen && (std::string(fault) == "escape" || std::string(fault) == "daemon")) continue;
    SCOPED_TRACE(std::string(fault) + (fail ? " --leak=fail" : ""));
    process::Command command(faulty_harness);
    command.args({case_name, "--exact", "--format", "json", "--show-output"})
        .env("QUON_FAULT", fault)
        .env("QUON_FAULT_PROCESS_DIR", notes.string());
    if (fail) command.arg("--leak=fail");
    auto outcome = process::run(command);
    const auto& result = outcome.value();
    EXPECT_EQ(result.exit_code, fail ? 101 : 0) << result.stdout_bytes;
    const std::string report = "left running after the case ended, and ended: ";
    const auto at = result.stdout_bytes.find(report);
    ASSERT_NE(at, std::string::npos) << result.stdout_bytes;
    // Said once: as the failure's message under --leak=fail, else in the
    // output (the JSON event's "stdout" holds both, as libtest's does).
    const std::string output = event_of(result.stdout_bytes, case_name).value("stdout", "");
    const auto in_output = output.find(report);
    EXPECT_TRUE(in_output != std::string::npos && output.find(report, in_output + 1) == std::string::npos) << output;
    const int pid = std::atoi(result.stdout_bytes.c_str() + at + report.size());
    EXPECT_GT(pid, 0);
    EXPECT_NE(result.stdout_bytes.find("(quon.exe)", at), std::string::npos);
    // Where nothing was noted (POSIX) the id alone names it.
    const auto created = faulty_os::noted_creation(notes, pid);
    EXPECT_TRUE(test_support::wait_until_gone(pid, created.value_or(std::chrono::system_clock::time_point::max())))
        << "the orphan " << pid << " was ended";
  }
}

// The names of the JSON events of `type` "test" and `event`, in the order written.
std::vector<std::string> event_names(const std::string& json_lines, std::string_view event) {
  std::vector<std::string> names;
  for (const auto& e : json_events(json_lines))
    if (e.value("type", "") == "test" && e.value("event", "") == event) names.push_back(e.value("name", ""));
  return names;
}

// Cases start in registry order (by name) whatever the number of threads, so
// --fail-fast stops after the same cases on one thread as on many.
TEST(HarnessOrder, CasesStartInRegistryOrderOnAnyNumberOfThreads) {
  for (const char* threads : {"1", "2", "4"})
    for (const bool fail_fast : {false, true}) {
      SCOPED_TRACE(std::string(threads) + " threads" + (fail_fast ? ", --fail-fast" : ""));
      process::Command command(faulty_harness);
      command.args({"--format", "json", "--test-threads", threads}).env("QUON_FAULT", "exit:1");
      if (fail_fast) command.arg("--fail-fast");
      const auto outcome = process::run(command);
      ASSERT_TRUE(outcome.ok()) << outcome.error().describe();
      const auto& result = outcome.value();
      EXPECT_EQ(result.exit_code, 101);
      const std::vector<std::string> started = event_names(result.stdout_bytes, "started");
      ASSERT_FALSE(started.empty()) << result.stdout_bytes << result.stderr_bytes;
      std::vector<std::string> by_name = started;
      std::sort(by_name.begin(), by_name.end());
      EXPECT_EQ(started, by_name);
      EXPECT_EQ(started.front(), "chain_root_still_uses_stdio_relay");
    }
}

// A home the case cannot remove (the CLI made a file in it immutable) never
// fails the case: the run warns, naming it and why, on stderr and in the
// JSON report; under --leak=fail the run fails, the case still passes.
TEST(FaultTable, DirectoryThatCannotBeRemovedWarnsAndFailsOnlyALeakFailRun) {
  namespace fs = std::filesystem;
  const std::string case_name = "handoff_none_when_manifest_missing_passes_through";
  const test_support::TempTree tmp("handoff-fault-tmp-");
  // Everything in `tmp` made removable and removed, the probe's leftover
  // and each run's alike.
  const auto clear = [&tmp] {
    for (const auto& entry : fs::directory_iterator(tmp.root())) {
      faulty_os::make_deletable(entry.path() / "undeletable");
      faulty_os::make_deletable(entry.path());
      fs::remove_all(entry.path());
    }
  };
  const bool possible = faulty_os::make_undeletable(tmp.root() / "probe");
  clear();
  if (!possible) GTEST_SKIP() << "no lasting way to keep a directory from being removed here (Windows, or root "
                                 "on a file system without the immutable attribute)";
  for (const bool fail : {false, true}) {
    SCOPED_TRACE(fail ? "--leak=fail" : "--leak=report");
    process::Command command(faulty_harness);
    command.args({case_name, "--exact", "--format", "json"}).env("QUON_FAULT", "undeletable").env("TMPDIR", tmp.root());
    if (fail) command.arg("--leak=fail");
    const auto outcome = process::run(command);
    ASSERT_TRUE(outcome.ok()) << outcome.error().describe();
    const auto& result = outcome.value();
    std::vector<fs::path> left, locks;
    for (const auto& entry : fs::directory_iterator(tmp.root()))
      (entry.is_directory() ? left : locks).push_back(entry.path());
    struct Clear {
      const decltype(clear)& run;
      ~Clear() { run(); }
    } const cleared{clear};
    ASSERT_EQ(left.size(), 1u) << "the home stays, nothing else";
    // Kept, so that a later run finds the run ended and tries again.
    EXPECT_EQ(locks.size(), 1u) << "the run's lock file stays with it";
    EXPECT_EQ(result.exit_code, fail ? 101 : 0) << result.stdout_bytes << result.stderr_bytes;
    EXPECT_TRUE(matches(result.stderr_bytes, "warning: could not remove " + left[0].string() + ": {*} (os error {*})\n"))
        << result.stderr_bytes;
    EXPECT_EQ(std::count(result.stderr_bytes.begin(), result.stderr_bytes.end(), '\n'), 1) << result.stderr_bytes;
    std::optional<nlohmann::json> case_event, note;
    for (const auto& e : json_events(result.stdout_bytes)) {
      if (e.value("type", "") == "test" && e.value("event", "") != "started") case_event = e;
      if (e.value("type", "") == "note") note = e;
    }
    ASSERT_TRUE(case_event) << result.stdout_bytes;
    EXPECT_EQ((*case_event)["event"], "ok") << case_event->dump();
    ASSERT_TRUE(note) << result.stdout_bytes;
    EXPECT_EQ((*note)["event"], "left_behind");
    EXPECT_EQ((*note)["path"], left[0].string());
    EXPECT_NE(result.stderr_bytes.find(note->value("reason", "?")), std::string::npos) << note->dump();
  }
}

// A temporary directory the cases cannot use fails only the cases that make
// a directory, each with the reason; the in-process cases, which need
// neither the CLI nor any file, pass.
TEST(FaultTable, AnUnusableTemporaryDirectoryFailsOnlyTheCasesThatNeedOne) {
  namespace fs = std::filesystem;
  test_support::TempTree tmp("handoff-fault-tmp-");
  const bool posix_names = fs::path::preferred_separator == '/';
  struct Row {
    fs::path dir;
    const char* why;
  };
  std::vector<Row> rows = {{tmp.root() / "missing", "cannot be found: {*} (os error {*})"},
                           {tmp.file("a-file"), "is not a directory"}};
  if (posix_names) {
    fs::create_directory(tmp.root() / "bad\xff");
    rows.push_back({tmp.root() / "bad\xff", "is not valid UTF-8: a plugin registry cannot name it"});
  }
  const std::string cli_case = "handoff_none_when_manifest_missing_passes_through";
  for (const Row& row : rows) {
    SCOPED_TRACE(row.dir.string());
    for (const bool in_process : {true, false}) {
      process::Command command(faulty_harness);
      if (in_process) command.args({"extract_from", "is_same_file", "--format", "json"});
      else command.args({cli_case, "--exact", "--format", "json"});
      // The variables each platform reads for its temporary directory.
      for (const char* name : {"TMPDIR", "TMP", "TEMP"}) command.env(name, row.dir);
      const auto outcome = process::run(command);
      ASSERT_TRUE(outcome.ok()) << outcome.error().describe();
      const auto& result = outcome.value();
      std::vector<nlohmann::json> results;
      for (const auto& e : json_events(result.stdout_bytes))
        if (e.value("type", "") == "test" && e.value("event", "") != "started") results.push_back(e);
      EXPECT_EQ(result.exit_code, in_process ? 0 : 101) << result.stdout_bytes << result.stderr_bytes;
      if (in_process) {
        EXPECT_EQ(results.size(), 4u) << result.stdout_bytes << result.stderr_bytes;
        for (const auto& e : results) EXPECT_EQ(e["event"], "ok") << e.dump();
        continue;
      }
      ASSERT_EQ(results.size(), 1u) << result.stdout_bytes << result.stderr_bytes;
      const std::string message = results[0].value("message", "");
      // As the report shows the name: bytes that are not UTF-8 as U+FFFD.
      const std::string shown = nlohmann::json::parse(nlohmann::json(row.dir.string())
                                                          .dump(-1, ' ', false, nlohmann::json::error_handler_t::replace))
                                    .get<std::string>();
      const std::string expected = "the temporary directory " + shown + " " + row.why;
      EXPECT_TRUE(matches(message, expected)) << message << "\nexpected:\n" << expected;
    }
  }
}

// With the temporary directory on a file system where no program can run,
// the cases that copy binary B name that as the cause instead of blaming
// the CLI, and a CLI that ignores the trampoline guard is not passed because
// B could not run at all.
TEST(FaultTable, ATemporaryDirectoryWhereNoProgramCanRunIsNamedAsTheCause) {
  const test_support::TempTree tmp("handoff-fault-tmp-");
  const std::filesystem::path mounted = tmp.root() / "noexec";
  std::filesystem::create_directory(mounted);
  const test_support::NoexecMount mount(mounted);
  if (!mount.problem().empty()) GTEST_SKIP() << "no noexec file system here (mounting needs root): " << mount.problem();
  const Row rows[] = {
      {"trampoline_guard_breaks_infinite_loop", "hide-env:KVT_TRAMPOLINE_GUARD", nullptr},
      {"trampoline_forwards_to_new_binary", "", nullptr},
      {"handoff_child_defers_via_sentinel_exit_code", "", nullptr},
      {"under_wrapper_env_causes_exit_2_and_defer_tag", "", nullptr},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.case_name);
    process::Command command(faulty_harness);
    command.args({row.case_name, "--exact", "--format", "json"}).env("QUON_FAULT", row.fault).env("TMPDIR", mounted);
    const auto outcome = process::run(command);
    ASSERT_TRUE(outcome.ok()) << outcome.error().describe();
    const auto& result = outcome.value();
    EXPECT_EQ(result.exit_code, 101) << result.stdout_bytes;
    std::string message = "<no failure>";
    for (const auto& e : json_events(result.stdout_bytes))
      if (e.value("type", "") == "test" && e.value("event", "") == "failed") message = e.value("message", "");
    const std::string expected = "failed to copy test binary: " + mounted.string() + "/handoff-{*}/quon.exe cannot be executed in " +
                                 mounted.string() + "/handoff-{*} (mounted noexec?)";
    EXPECT_TRUE(matches(message, expected)) << message << "\nexpected:\n" << expected;
  }
}

TEST(FaultTable, MatcherTreatsOnlyTheWildcardSpecially) {
  EXPECT_TRUE(matches("abc", "abc"));
  EXPECT_FALSE(matches("abcd", "abc"));
  EXPECT_TRUE(matches("a-x-b-y-c", "a{*}b{*}c"));
  EXPECT_FALSE(matches("a-c-b", "a{*}b{*}c"));
  EXPECT_TRUE(matches("ab", "a{*}b"));
  EXPECT_FALSE(matches("a", "a{*}a"));
}

}  // namespace
