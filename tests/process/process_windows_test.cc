// The child-process runner's Windows-only behaviour: the explicit handle
// list, variable names without letter case, job objects, Win32 errors.
#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <windows.h>
#include <tlhelp32.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cwchar>
#include <fstream>
#include <set>
#include <sstream>
#include <thread>

#include <gtest/gtest.h>

#include "checks/cli_output.h"
#include "helpers/process_support.h"
#include "helpers/temp_tree.h"
#include "helpers/test_support.h"
#include "process/process.h"

namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

using test_support::helper;

using test_support::run_ok;

std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

std::string upper(std::string s) {
  for (char& c : s) c = static_cast<char>(c >= 'a' && c <= 'z' ? c - 'a' + 'A' : c);
  return s;
}

TEST(ProcessWindows, ChildInheritsOnlyItsStandardHandles) {
  // An inheritable event of ours, as any thread of a parallel run might hold
  // an inheritable pipe end for another child. The child signals every
  // candidate handle it holds that is an event: ours must stay unsignalled.
  SECURITY_ATTRIBUTES inheritable{sizeof(SECURITY_ATTRIBUTES), nullptr, TRUE};
  HANDLE event = ::CreateEventW(&inheritable, TRUE, FALSE, nullptr);
  ASSERT_NE(event, nullptr);
  const std::string value = std::to_string(reinterpret_cast<std::uintptr_t>(event));
  auto r = run_ok(process::Command(helper).args({"fds", value}));
  EXPECT_EQ(r.exit_code, 0) << r.stderr_bytes;
  EXPECT_EQ(::WaitForSingleObject(event, 0), static_cast<DWORD>(WAIT_TIMEOUT)) << "the child held our event";
  ::CloseHandle(event);
}

TEST(ProcessWindows, VariableNamesCompareWithoutLetterCase) {
  struct Row { std::vector<std::pair<std::string, std::string>> additions; std::string seen; };
  const Row rows[] = {
      {{{"home", "C:\\lower"}}, "home=C:\\lower"},
      {{{"HOME", "C:\\first"}, {"Home", "C:\\second"}}, "Home=C:\\second"},
      {{{"Handoff_Test_Var", "x"}, {"HANDOFF_TEST_VAR", "y"}, {"handoff_test_var", "z"}}, "handoff_test_var=z"},
  };
  for (const Row& row : rows) {
    process::Command c(helper);
    c.arg("environ");
    for (const auto& [name, value] : row.additions) c.env(name, value);
    auto r = run_ok(c);
    const std::string name = upper(row.seen.substr(0, row.seen.find('=')));
    std::vector<std::string> matching;
    for (const auto& line : lines_of(r.stdout_bytes))
      if (upper(line.substr(0, line.find('=', 1))) == name) matching.push_back(line);
    // Exactly one entry: the last addition's.
    EXPECT_EQ(matching, std::vector<std::string>{row.seen}) << row.seen;
  }
}

TEST(ProcessWindows, EnvironmentBlockIsSortedByNameWithoutLetterCase) {
  // The system requires the block sorted. Wine adds variables of its own at
  // start-up, out of order, so only the order of ours is looked at.
  auto r = run_ok(process::Command(helper)
                      .arg("environ")
                      .env("HANDOFF_SORT_ZULU", "z")
                      .env("handoff_sort_alpha", "a")
                      .env("Handoff_Sort_Mike", "m")
                      .env("handoff_sort__under", "u"));
  std::vector<std::string> ours;
  for (const auto& line : lines_of(r.stdout_bytes))
    if (upper(line).starts_with("HANDOFF_SORT_")) ours.push_back(line);
  // '_' sorts after the letters: the system compares names in upper case.
  const std::vector<std::string> expected = {"handoff_sort_alpha=a", "Handoff_Sort_Mike=m", "HANDOFF_SORT_ZULU=z",
                                             "handoff_sort__under=u"};
  EXPECT_EQ(ours, expected);
}

TEST(ProcessWindows, HiddenDriveEntriesAreKept) {
  // The per-drive current directories live in entries named "=X:". This
  // test process sets one for a drive nobody uses, for the run only.
  ASSERT_TRUE(::SetEnvironmentVariableW(L"=Q:", L"Q:\\handoff-test"));
  auto r = run_ok(process::Command(helper).arg("environ").env("HANDOFF_TEST_VAR", "x"));
  ::SetEnvironmentVariableW(L"=Q:", nullptr);
  const auto lines = lines_of(r.stdout_bytes);
  EXPECT_NE(std::find(lines.begin(), lines.end(), "=Q:=Q:\\handoff-test"), lines.end()) << r.stdout_bytes;
}

TEST(ProcessWindows, StatusCodesAreSigned32Bit) {
  // An NTSTATUS exit code (here an access violation's) reads as negative.
  auto r = run_ok(process::Command(helper).args({"exit", "-1073741819"}));
  EXPECT_EQ(r.exit_code, -1073741819);
  EXPECT_EQ(r.signal, std::nullopt);
}

TEST(ProcessWindows, AnExceptionStatusIsAForcedEndOrdinaryCodesAreNot) {
  // A crash on Windows is an exit code: the cases must not read it as the
  // program's own answer.
  struct Row { const char* code; const char* ending; };
  for (const Row& row : {Row{"-1073741819", "ended by exception 0xC0000005"}, Row{"-1073740791", "ended by exception 0xC0000409"},
                         Row{"0", ""}, Row{"1", ""}, Row{"42", ""}, Row{"255", ""}}) {
    const auto out = checks::run_cli(process::Command(helper).args({"exit", row.code}), "run helper");
    EXPECT_EQ(checks::describe_forced_end(out), row.ending) << row.code;
  }
}

TEST(ProcessWindows, TimeLimitEndsTheWholeJobWithExitCodeOne) {
  // The child must start its grandchild before the limit. Under heavy load
  // (Wine, a parallel run) that can take more than a second, so the limit
  // doubles until it has: what is checked is what the limit does, not how
  // fast a start is.
  process::RunResult r;
  std::chrono::system_clock::time_point limit_passed;
  std::chrono::seconds limit{1};
  for (int attempt = 0; attempt < 4; ++attempt, limit *= 2) {
    // The grandchild lived until the limit ended the job, so a process given
    // its id was created after the limit passed.
    limit_passed = std::chrono::system_clock::now() + limit;
    r = run_ok(process::Command(helper).args({"grandchild", "1000"}).time_limit(limit));
    if (r.stdout_bytes.starts_with("grandchild ")) break;
  }
  EXPECT_TRUE(r.timed_out);
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_EQ(r.signal, std::nullopt);
  ASSERT_EQ(r.stdout_bytes.rfind("grandchild ", 0), 0u) << r.stdout_bytes;
  const int pid = std::stoi(r.stdout_bytes.substr(11));
  EXPECT_TRUE(test_support::wait_until_gone(pid, limit_passed)) << "grandchild " << pid << " still alive";
  EXPECT_EQ(r.leftovers, "") << "a timed-out job is not a leak";
}

// The processes whose parent is one of this process's children, from a
// snapshot of the system's process list.
std::set<int> grandchildren() {
  std::vector<PROCESSENTRY32W> all;
  const HANDLE snapshot = ::CreateToolhelp32Snapshot(TH32CS_SNAPPROCESS, 0);
  if (snapshot == INVALID_HANDLE_VALUE) return {};
  PROCESSENTRY32W entry{};
  entry.dwSize = sizeof entry;
  for (BOOL more = ::Process32FirstW(snapshot, &entry); more; more = ::Process32NextW(snapshot, &entry))
    all.push_back(entry);
  ::CloseHandle(snapshot);
  std::set<DWORD> children;
  for (const auto& e : all)
    if (e.th32ParentProcessID == ::GetCurrentProcessId()) children.insert(e.th32ProcessID);
  std::set<int> found;
  for (const auto& e : all)
    if (children.count(e.th32ParentProcessID)) found.insert(static_cast<int>(e.th32ProcessID));
  return found;
}

using Outcome = platform::Result<process::RunResult>;

TEST(ProcessWindows, TerminateAllRunningEndsEveryRunningJob) {
  // In a process of its own: terminate_all_running stays in force for good.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        // Runs in other threads, each a child that sleeps beside a
        // grandchild holding its pipes for a minute.
        constexpr int kRuns = 4;
        std::vector<Outcome> outcomes(kRuns, Outcome(process::RunResult{}));
        std::vector<std::thread> runs;
        for (int i = 0; i < kRuns; ++i)
          runs.emplace_back(
              [&outcomes, i] { outcomes[i] = process::run(process::Command(helper).args({"grandchild", "60"})); });
        std::set<int> started;
        for (int i = 0; i < 1000 && started.size() < kRuns; ++i) {
          std::this_thread::sleep_for(10ms);
          started = grandchildren();
        }
        // Each was alive when the last snapshot was taken, and nothing ends
        // it before terminate_all_running.
        const auto seen_alive = std::chrono::system_clock::now();
        const auto ended_at = std::chrono::steady_clock::now();
        process::terminate_all_running();
        for (auto& t : runs) t.join();
        const auto took = std::chrono::steady_clock::now() - ended_at;
        std::string wrong;
        if (started.size() != kRuns)
          wrong += "grandchildren seen before the end: " + std::to_string(started.size()) + "\n";
        if (took > 10s) wrong += "the runs took " + std::to_string(took / 1s) + " s to return\n";
        for (const auto& outcome : outcomes) {
          if (!outcome)
            wrong += "a run failed: " + outcome.error().describe() + "\n";
          else if (outcome->exit_code != 1 || outcome->timed_out)
            wrong += "a run did not report its job ended: " + outcome->stdout_bytes + "\n";
        }
        // Found through the process list: a child may not have printed its
        // grandchild's id before it was ended.
        for (int pid : started)
          if (!test_support::wait_until_gone(pid, seen_alive)) wrong += "grandchild " + std::to_string(pid) + " still alive\n";
        std::fputs(wrong.c_str(), stderr);
        std::_Exit(wrong.empty() ? 0 : 1);
      },
      ::testing::ExitedWithCode(0), "");
}

TEST(ProcessWindows, StartFailuresCarryTheWin32ErrorAndItsMessage) {
  const test_support::TempTree tree("handoff-process-test-");
  const fs::path& dir = tree.root();
  std::ofstream(dir / "not-a-program.exe") << "just text\n";
  struct Row { fs::path program; int code; };
  const Row rows[] = {
      {dir / "quon.exe", ERROR_FILE_NOT_FOUND},
      {dir / "missing-dir" / "quon.exe", ERROR_PATH_NOT_FOUND},
      {dir / "not-a-program.exe", ERROR_BAD_EXE_FORMAT},
  };
  for (const Row& row : rows) {
    const std::string path = row.program.string();
    auto outcome = process::run(process::Command(row.program));
    ASSERT_FALSE(outcome.ok()) << path;
    const auto& e = outcome.error();
    EXPECT_EQ(e.code, row.code) << path;
    EXPECT_EQ(e.operation, "CreateProcessW");
    EXPECT_EQ(e.object, path);
    EXPECT_FALSE(e.message.empty());
    EXPECT_EQ(e.message.find_first_of("\r\n"), std::string::npos) << e.message;
    const std::string described = "CreateProcessW " + path + ": " + e.message + " (os error " + std::to_string(row.code) + ")";
    EXPECT_EQ(e.describe(), described);
    EXPECT_EQ(test_support::failure_of([&] { checks::run_cli(process::Command(row.program), "failed to run quon list"); }),
              "failed to run quon list: " + described);
  }
}

TEST(ProcessWindows, TextThatIsNotUtf8IsRefusedBeforeStarting) {
  const process::Command commands[] = {
      process::Command(helper).arg("ok").arg("bad \xFF byte"),
      process::Command(helper).env("HANDOFF_TEST_VAR", "\xC3("),
  };
  const std::string expected_start[] = {"convert argument 2 of ", "convert environment variable HANDOFF_TEST_VAR for "};
  for (std::size_t i = 0; i < std::size(commands); ++i) {
    auto outcome = process::run(commands[i]);
    ASSERT_FALSE(outcome.ok()) << i;
    const auto& e = outcome.error();
    EXPECT_EQ(e.code, ERROR_NO_UNICODE_TRANSLATION);
    EXPECT_EQ(e.describe().rfind(expected_start[i], 0), 0u) << e.describe();
  }
}

}  // namespace
