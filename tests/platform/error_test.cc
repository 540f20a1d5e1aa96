// The one wording of an error, from every part an Error may have or lack.
#include <gtest/gtest.h>

#include "platform/error.h"

namespace {

// One row of the table: an error and its two expected texts. The first also says what was being
// done and to what, the second only why it failed.
struct Wording {
  platform::Error error;
  const char* describe;
  const char* reason;
};

TEST(PlatformError, DescribeAndReasonFromEachPart) {
  // The rows leave out one part after another: no name leaves the number alone in the brackets, no
  // object puts the colon right after "waitpid", no operation starts with the text itself, and a
  // plain error has no brackets.
  const Wording table[] = {
      {{"execve", "/x", 2, "ENOENT", "No such file or directory"},
       "execve /x: No such file or directory (os error 2, ENOENT)",
       "No such file or directory (os error 2, ENOENT)"},
      {{"CreateProcessW", "C:\\x", 2, "", "The system cannot find the file specified."},
       "CreateProcessW C:\\x: The system cannot find the file specified. (os error 2)",
       "The system cannot find the file specified. (os error 2)"},
      {{"waitpid", "", 10, "ECHILD", "No child processes"}, "waitpid: No child processes (os error 10, ECHILD)",
       "No child processes (os error 10, ECHILD)"},
      {{"", "", 1, "", "Operation not permitted"}, "Operation not permitted (os error 1)",
       "Operation not permitted (os error 1)"},
      {platform::plain_error("the temporary directory", "/t", "is not a directory"),
       "the temporary directory /t: is not a directory", "is not a directory"},
  };
  for (const Wording& w : table) {
    EXPECT_EQ(w.error.describe(), w.describe);
    EXPECT_EQ(w.error.reason(), w.reason);
  }
}

TEST(PlatformError, ResultHoldsTheValueOrTheError) {
  platform::Result<int> value = 7;
  // ASSERT ends the test here on failure, so the value is not read from a result that holds an
  // error.
  ASSERT_TRUE(value);
  EXPECT_EQ(*value, 7);
  platform::Result<int> failed = platform::plain_error("parse", "x", "not a number");
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().describe(), "parse x: not a number");
}


}  // namespace
