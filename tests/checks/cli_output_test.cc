// The checks on a CLI run's output: exact byte matching, the assertion
// reports, and output that is not UTF-8, on a real child's output.
#include <gtest/gtest.h>

#include "checks/cli_output.h"
#include "helpers/process_support.h"
#include "helpers/test_support.h"
#include "process/process.h"
#include "runner/check.h"

namespace {

using test_support::failure_of;
using test_support::helper;

// failure_of returns the message of the check that failed, or an empty string when none did, so
// comparing it with "" asserts a pass.
TEST(Checks, EmptyRunGivesEmptyTexts) {
  auto out = checks::run_cli(process::Command(helper).args({"exit", "0"}), "failed to run");
  EXPECT_EQ(out.exit_code, 0);
  EXPECT_EQ(out.stdout_text, "");
  EXPECT_EQ(out.stderr_text, "");
  EXPECT_EQ(failure_of([&] { checks::check_absent(out.stderr_text, "HANDOFF:", "absent"); }), "");
  EXPECT_EQ(failure_of([&] { checks::check_contains(out.stderr_text, "x", "needs x"); }), "needs x");
  // An empty needle is found in any text, even an empty one, so this check passes where the one
  // for "x" fails.
  EXPECT_EQ(failure_of([&] { checks::check_contains(out.stderr_text, "", "empty needle"); }), "");
}

// Both checks run on each row and must disagree: `contained` true means check_contains passes and
// check_absent fails. "HANDOFF_DEFER" lacks only the colon of its needle, so there check_contains
// fails and check_absent passes.
TEST(Checks, ContainmentAndAbsenceMatchBytesExactly) {
  struct Row { const char* text; const char* needle; bool contained; };
  const Row rows[] = {
      {"HANDOFF: trampoline -> /x", "HANDOFF: trampoline ->", true},
      {"HANDOFF: Trampoline -> /x", "trampoline", false},
      {"handoff: x", "HANDOFF:", false},
      {"line one\nHANDOFF_BUBBLE:fix-d-defer-test extra", "HANDOFF_BUBBLE:fix-d-defer-test", true},
      {"HANDOFF_DEFER", "HANDOFF_DEFER:", false},
  };
  for (const Row& row : rows) {
    EXPECT_EQ(failure_of([&] { checks::check_contains(row.text, row.needle, "m"); }).empty(), row.contained) << row.text;
    EXPECT_EQ(failure_of([&] { checks::check_absent(row.text, row.needle, "m"); }).empty(), !row.contained) << row.text;
  }
}

// The first argument is reported as left and the second as right. A caller's message follows
// "failed: " on the first line; without one that line ends at "failed".
TEST(Checks, ExitCodeReportsShowFormMessageSeenAndExpected) {
  EXPECT_EQ(failure_of([] { runner::check_eq(1, 0); }), "assertion `left == right` failed\n  left: 1\n right: 0");
  EXPECT_EQ(failure_of([] { runner::check_eq(-1, 2, "exit code must be 2"); }),
            "assertion `left == right` failed: exit code must be 2\n  left: -1\n right: 2");
  // check_ne fails on equal values, so both lines of its report show the same number.
  EXPECT_EQ(failure_of([] { runner::check_ne(1, 1, "must not be 1"); }),
            "assertion `left != right` failed: must not be 1\n  left: 1\n right: 1");
  EXPECT_EQ(failure_of([] { runner::check_ne(-1, 1); }), "");
}

// A message part that counts how often it is read, to see when a check
// builds its message.
struct CountedPart {
  std::string text;
  // Mutable because the conversion below is const and the test passes the part as a const object.
  mutable int reads = 0;
  // Implicit, so the part can be passed wherever a message piece is read as text. The view points
  // into `text`, so the part must outlive its use.
  operator std::string_view() const {
    ++reads;
    return text;
  }
};

// Four passing checks must leave the count at 0. The failing check_absent then reads the part
// once, and the failing check_ne does not use it, so the final count is 1. A check that joined its
// message before testing its condition would raise the count early.
TEST(Checks, AMessageIsBuiltOnlyWhenTheCheckFails) {
  const CountedPart stderr_part{"the stream"};
  EXPECT_EQ(failure_of([&] { checks::check_contains("abc", "b", "got: ", stderr_part); }), "");
  EXPECT_EQ(failure_of([&] { checks::check_absent("abc", "x", "got: ", stderr_part); }), "");
  EXPECT_EQ(failure_of([&] { runner::check_eq(2, 2, "got: ", stderr_part); }), "");
  EXPECT_EQ(failure_of([&] { runner::check(true, "got: ", stderr_part); }), "");
  EXPECT_EQ(stderr_part.reads, 0);
  // Pieces are joined with nothing between them, and numbers appear as decimal text, so -1
  // directly follows "code=".
  EXPECT_EQ(failure_of([&] { checks::check_absent("abc", "b", "got: ", stderr_part, "; code=", -1); }),
            "got: the stream; code=-1");
  EXPECT_EQ(failure_of([&] { runner::check_ne(1, 1, "code ", 1, " twice"); }),
            "assertion `left != right` failed: code 1 twice\n  left: 1\n right: 1");
  EXPECT_EQ(stderr_part.reads, 1);
}

// A CLI that writes past its output limit or runs past its time limit ends
// the case before any check of its exit code, naming the limit.
TEST(Checks, ACliStoppedAtALimitEndsTheCaseNamingIt) {
  struct Row {
    process::Command command;
    // Empty when the run must finish without a failure.
    const char* message;
  };
  // The limits also pin the units: 64 << 10 is 65536 bytes and reads as 64 KiB, while 1000 stays
  // in bytes; 300 ms stays in milliseconds, while 1000 ms given as a second reads as 1 s. The last
  // row writes exactly 1000 bytes to each stream under a limit of 1000 and passes, so the limit
  // applies to each stream separately and reaching it is allowed.
  const Row rows[] = {
      {process::Command(helper).args({"write", "0", "1000000000"}).output_limit(64 << 10),
       "failed to run quon list: the CLI wrote more than 64 KiB to standard error and was stopped"},
      {process::Command(helper).args({"write", "1000000000", "0"}).output_limit(1000),
       "failed to run quon list: the CLI wrote more than 1000 bytes to standard output and was stopped"},
      {process::Command(helper).args({"sleep", "60"}).time_limit(std::chrono::milliseconds(300)),
       "failed to run quon list: the CLI was stopped at its time limit of 300 ms; stderr: "},
      {process::Command(helper).args({"sleep", "60"}).time_limit(std::chrono::seconds(1)),
       "failed to run quon list: the CLI was stopped at its time limit of 1 s; stderr: "},
      {process::Command(helper).args({"write", "1000", "1000"}).output_limit(1000).time_limit(std::chrono::seconds(60)), ""},
  };
  // The whole message is compared, so the time limit rows also require that nothing follows
  // "stderr: " for a child that wrote nothing.
  for (const Row& row : rows)
    EXPECT_EQ(failure_of([&] { checks::run_cli(row.command, "failed to run quon list"); }), row.message);
}

// The child writes the raw bytes spelled by the hex digits. The needle in the last check holds
// U+FFFD itself, so it can match only if the checks are given the decoded text and not those raw
// bytes.
TEST(Checks, InvalidUtf8IsDecodedBeforeChecking) {
  auto out = checks::run_cli(process::Command(helper).args({"hex", "61F18080E180C262806380BF64"}), "x");
  EXPECT_EQ(out.stdout_text, "a\uFFFD\uFFFD\uFFFDb\uFFFDc\uFFFD\uFFFDd");
  EXPECT_EQ(failure_of([&] { checks::check_contains(out.stdout_text, "b\uFFFDc", "m"); }), "");
}

}  // namespace
