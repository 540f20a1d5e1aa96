// The child-process runner, driven with a real child program (child_helper)
// in each of its modes. What differs between platforms is in
// process_posix_test.cc and process_windows_test.cc.
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <map>
#include <sstream>
#include <thread>

#include <gtest/gtest.h>

#include "runner/case.h"
#include "runner/check.h"
#include "helpers/process_support.h"
#include "helpers/test_support.h"
#include "fixtures/fixtures.h"
#include "process/process.h"
#include "process/shared.h"

namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

using test_support::helper;

using test_support::run_ok;

std::string pattern(std::size_t n) {
  std::string s(n, '\0');
  for (std::size_t i = 0; i < n; ++i) s[i] = static_cast<char>('a' + (i % (1 << 16)) % 26);
  return s;
}


TEST(Process, BothStreamsArriveCompleteAtEverySize) {
  // From nothing, through the small geometric growths, to either side of
  // the size where a capture jumps to a large reserve (and its data is moved
  // there), and well into that reserve; one stream much larger than the
  // other, and the reverse.
  struct Row { std::size_t out, err; };
  const Row rows[] = {{0, 0},         {1, 70000},         {(1 << 20) - 1, 1 << 20}, {(1 << 20) + 1, 3},
                      {6 << 20, 5 << 20}, {7, 41 << 20}};
  for (const Row& row : rows) {
    auto r = run_ok(process::Command(helper).args({"write", std::to_string(row.out), std::to_string(row.err)}));
    EXPECT_EQ(r.exit_code, 0);
    EXPECT_EQ(r.stdout_bytes.size(), row.out);
    EXPECT_EQ(r.stderr_bytes.size(), row.err);
    EXPECT_TRUE(r.stdout_bytes == pattern(row.out)) << row.out;
    EXPECT_TRUE(r.stderr_bytes == pattern(row.err)) << row.err;
  }
}

TEST(Process, AStreamWhoseReadingFailedIsReturnedEmpty) {
  // A read fails once some of the stream has arrived: the stream comes back
  // empty, not cut short, and the run returns although the child still had
  // much to write there (it is not left blocked on a pipe nobody reads). The
  // other stream keeps what it was sent, in order.
  struct Row { process::OutputStream failing; const char* out; const char* err; };
  const Row rows[] = {{process::OutputStream::standard_output, "300000", "300000"},
                      {process::OutputStream::standard_error, "300000", "300000"},
                      {process::OutputStream::standard_error, "0", "300000"}};
  for (const Row& row : rows) {
    const bool out_fails = row.failing == process::OutputStream::standard_output;
    SCOPED_TRACE(std::string(out_fails ? "stdout" : "stderr") + " fails, write " + row.out + " " + row.err);
    process::detail::inject_read_failures([&row](process::OutputStream stream, std::size_t received) {
      return stream == row.failing && received > 0 ? EIO : 0;
    });
    auto r = run_ok(process::Command(helper).args({"write", row.out, row.err}).time_limit(20s));
    process::detail::inject_read_failures({});
    EXPECT_FALSE(r.timed_out);
    EXPECT_EQ((out_fails ? r.stdout_bytes : r.stderr_bytes).size(), 0u) << "the bytes read before the failure were kept";
    const std::string& other = out_fails ? r.stderr_bytes : r.stdout_bytes;
    EXPECT_TRUE(other == pattern(other.size())) << other.size();
  }
}

TEST(Process, OutputPastItsLimitEndsTheChildAndKeepsTheFirstBytes) {
  // Writers either side of the limit (exactly the limit is within it) and
  // endless ones, which without the limit would never end; a limit of 0, a
  // small one, and one past the size where a capture moves to a large
  // reserve. The stream that did not pass keeps what it was sent.
  using S = process::OutputStream;
  struct Row { std::vector<std::string> args; std::optional<std::size_t> limit; std::optional<S> over; std::size_t out, err; };
  const Row rows[] = {
      {{"write", "70000", "3"}, std::nullopt, std::nullopt, 70000, 3},
      {{"write", "5000", "5000"}, 5000, std::nullopt, 5000, 5000},
      {{"write", "0", "0"}, 0, std::nullopt, 0, 0},
      {{"write", "5000", "5001"}, 5000, S::standard_error, 5000, 5000},
      {{"write", "200000", "0"}, 1000, S::standard_output, 1000, 0},
      {{"flood", "out"}, 4096, S::standard_output, 4096, 0},
      {{"flood", "err"}, 4096, S::standard_error, 0, 4096},
      {{"flood", "err"}, 0, S::standard_error, 0, 0},
      {{"flood", "out"}, (1 << 20) + 10, S::standard_output, (1 << 20) + 10, 0},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.args[0] + " " + row.args[1] + ", limit " + (row.limit ? std::to_string(*row.limit) : "none"));
    process::Command command(helper);
    command.args(row.args).time_limit(60s);
    if (row.limit) command.output_limit(*row.limit);
    EXPECT_EQ(command.max_output(), row.limit);
    auto r = run_ok(command);
    EXPECT_FALSE(r.timed_out);
    EXPECT_EQ(r.output_over_limit, row.over);
    EXPECT_EQ(r.stdout_bytes.size(), row.out);
    EXPECT_EQ(r.stderr_bytes.size(), row.err);
    EXPECT_TRUE(r.stdout_bytes == pattern(r.stdout_bytes.size()));
    EXPECT_TRUE(r.stderr_bytes == pattern(r.stderr_bytes.size()));
    if (!row.over) {
      EXPECT_EQ(r.exit_code, 0);
    }
  }
}

TEST(Process, StandardInputIsAtEndOfFile) {
  auto r = run_ok(process::Command(helper).arg("stdin").time_limit(10s));
  EXPECT_FALSE(r.timed_out);
  EXPECT_EQ(r.stdout_bytes, "read 0 bytes\n");
}

TEST(Process, ArgumentsArriveInOrderUnsplit) {
  // Each one reaches the child unchanged, whatever the platform does with a
  // command line: quotes, backslashes before quotes and at the end, blanks.
  const std::vector<std::string> arguments = {
      "two words", "", "--flag", "ü", "tab\there", "line\nend", "say \"hi\"", "\"", "\\", "trailing\\",
      "trailing two\\\\", "C:\\a dir\\", "inner\\\"quote", "a\\\\\"b", "\\\\server\\share", " ", "\"\"", "x=\"y z\""};
  std::string expected;
  for (const auto& a : arguments) expected += "[" + a + "]\n";
  auto r = run_ok(process::Command(helper).arg("args").args(arguments));
  EXPECT_EQ(r.exit_code, 0) << r.stderr_bytes;
  EXPECT_EQ(r.stdout_bytes, expected);
}

TEST(Process, AdditionsReplaceInheritedVariablesForTheChildOnly) {
  const std::string before = std::getenv("HOME") ? std::getenv("HOME") : "<unset>";
  auto r = run_ok(process::Command(helper).args({"env", "HOME"}).env("HOME", "/first").env("HOME", "/second"));
  EXPECT_EQ(r.stdout_bytes, "/second");
  EXPECT_EQ(std::string(std::getenv("HOME") ? std::getenv("HOME") : "<unset>"), before);
  auto inherited = run_ok(process::Command(helper).args({"env", "HOME"}));
  EXPECT_EQ(inherited.stdout_bytes, before);
}

TEST(Process, ManyAdditionsEachNameOnceWithItsLastValue) {
  // 1,000 additions over 250 names, each name given four times in turns, one
  // of them also inherited: the child sees each name once, with the value of
  // its last addition, and the rest of our environment as it is.
  test_support::set_variable("PROCESS_TEST_TWIN", "inherited");
  process::Command command(helper);
  command.arg("environ");
  for (int round = 0; round < 4; ++round)
    for (int name = 0; name < 250; ++name)
      command.env("PROCESS_TEST_V" + std::to_string(name), std::to_string(round));
  command.env("PROCESS_TEST_TWIN", "added");
  auto r = run_ok(command);
  test_support::set_variable("PROCESS_TEST_TWIN", nullptr);
  std::map<std::string, std::vector<std::string>> seen;
  std::istringstream lines(test_support::with_plain_line_ends(r.stdout_bytes));
  for (std::string line; std::getline(lines, line);)
    if (line.rfind("PROCESS_TEST_", 0) == 0) seen[line.substr(0, line.find('='))].push_back(line.substr(line.find('=') + 1));
  EXPECT_EQ(seen.size(), 251u);
  for (int name = 0; name < 250; ++name)
    EXPECT_EQ(seen["PROCESS_TEST_V" + std::to_string(name)], std::vector<std::string>{"3"}) << name;
  EXPECT_EQ(seen["PROCESS_TEST_TWIN"], std::vector<std::string>{"added"});
  EXPECT_NE(r.stdout_bytes.find("PATH="), std::string::npos);
}

TEST(Process, ExitStatusIsReportedAsGiven) {
  struct Row { std::vector<std::string> args; std::optional<int> code; std::optional<int> signal; };
  const Row rows[] = {
      {{"exit", "0"}, 0, std::nullopt},
      {{"exit", "3"}, 3, std::nullopt},
      {{"exit", "42"}, 42, std::nullopt},
      {{"exit", "255"}, 255, std::nullopt},
  };
  for (const Row& row : rows) {
    auto r = run_ok(process::Command(helper).args(row.args));
    EXPECT_EQ(r.exit_code, row.code) << row.args[0];
    EXPECT_EQ(r.signal, row.signal) << row.args[0];
  }
}

TEST(Process, NothingLeftMeansAnEmptyLeakReport) {
  std::string reports;
  for (int i = 0; i < 3; ++i) reports += run_ok(process::Command(helper).args({"exit", "0"})).leftovers;
  reports += run_ok(process::Command(helper).args({"sleep", "1000"}).time_limit(50ms)).leftovers;
  EXPECT_EQ(reports, "");
}

TEST(Process, ProcessNamesInTheLeakReportAreEscaped) {
  // A leftover named with characters that break, reorder or hide a line
  // when printed is reported with them escaped; an ordinary name as it is.
  // (Names every system can give a file; line breaks and ESC in the POSIX
  // tests.)
  struct Row { std::string name, shown; };
  const Row rows[] = {
      {"plain name", "plain name"},
      {"a\u2028b\u2029c", "a\\u2028b\\u2029c"},
      {"a\u0085b\u009bc", "a\\u0085b\\u009bc"},
      {"a\x7f" "b\u202ec", "a\\x7fb\\u202ec"},
  };
  for (const Row& row : rows) {
    int leftover = 0;
    const std::string report = test_support::leak_report_of_copy_named(row.name, leftover);
    ASSERT_GT(leftover, 0) << row.shown;
    EXPECT_EQ(report, std::to_string(leftover) + " (" + row.shown + helper.extension().string() + ")");
  }
}

TEST(Process, NoChildStartsWhileAProgramFileIsOpenForWriting) {
  // A run asked for while the write lock is held starts only once it is let
  // go: it cannot have finished before.
  std::atomic<bool> finished{false};
  std::thread runner;
  {
    process::ProgramWriteLock writing;
    runner = std::thread([&finished] {
      auto r = run_ok(process::Command(helper).args({"exit", "0"}));
      EXPECT_EQ(r.exit_code, 0);
      finished = true;
    });
    std::this_thread::sleep_for(300ms);
    EXPECT_FALSE(finished.load());
  }
  runner.join();
  EXPECT_TRUE(finished.load());
}

TEST(Process, ManyRunsAtOnceWhileProgramsAreCopiedAndStarted) {
  // Runs on several threads while other threads write program copies and run
  // them: no run sees another's output, and no copy (nor its own execve of
  // another copy) fails with ETXTBSY.
  // PROCESS_STRESS_ROUNDS scales the rounds up for the stress run.
  const char* rounds_text = std::getenv("PROCESS_STRESS_ROUNDS");
  const int scale = rounds_text ? std::max(1, std::atoi(rounds_text)) : 1;
  std::atomic<int> failures{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([t, scale, &failures] {
      for (int i = 0; i < 40 * scale; ++i) {
        const std::string token = "run-" + std::to_string(t) + "-" + std::to_string(i);
        auto outcome = process::run(process::Command(helper).args({"token", token}));
        if (!outcome) {
          ADD_FAILURE() << token << ": " << outcome.error().describe();
          ++failures;
        } else if (outcome->exit_code != 0 || outcome->timed_out || outcome->stdout_bytes != token + "\n" ||
                   outcome->stderr_bytes != token + "\n") {
          ADD_FAILURE() << token << ": exit " << outcome->exit_code.value_or(-1)
                        << (outcome->timed_out ? " (timed out)" : "")
                        << (outcome->output_held_open ? " (output held open)" : "") << ", stdout \""
                        << outcome->stdout_bytes << "\", stderr \"" << outcome->stderr_bytes << "\"";
          ++failures;
        }
      }
    });
  }
  for (int t = 0; t < 2; ++t) {
    threads.emplace_back([scale, &failures] {
      // A copy that replaces itself (execve) with another fresh copy: only
      // a write descriptor of ours inherited by some other child could make
      // that execve fail, and the runner's own retry cannot help with it.
      for (int i = 0; i < 25 * scale; ++i) {
        fixtures::TempDir first, second;
        try {
          first = fixtures::make_temp_dir();
          second = fixtures::make_temp_dir();
          const fs::path a = fixtures::copy_cli_into(first.path());
          const fs::path b = fixtures::copy_cli_into(second.path());
          auto outcome = process::run(process::Command(a).args({"exec", b.string(), "token", "copy"}));
          if (!outcome) {
            ADD_FAILURE() << outcome.error().describe();
            ++failures;
          } else if (outcome->stdout_bytes != "copy\n") {
            ADD_FAILURE() << "exit " << outcome->exit_code.value_or(-1) << ": " << outcome->stderr_bytes;
            ++failures;
          }
        } catch (const runner::CheckFailure& f) {
          ADD_FAILURE() << f.message();
          ++failures;
        }
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(failures.load(), 0);
}

}  // namespace
