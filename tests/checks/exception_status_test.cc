// Which Windows exit codes are crashes: a table of statuses. Plain arithmetic
// on the code, so it runs on every platform.
#include <gtest/gtest.h>

#include "checks/signal_name.h"
#include "helpers/test_support.h"

namespace {

// A status counts as a crash only when its upper 16 bits are 0xC000: error severity, customer and
// reserved bits clear, facility 0. The rows stand on both edges of that range, 0xC0000000 and
// 0xC000FFFF, and just past it at 0xC0010000. Negative exit codes such as -1, which is 0xFFFFFFFF,
// have error severity too but must stay ordinary exits.
TEST(ExceptionStatus, OnlyTheSystemsErrorStatusesAreCrashes) {
  struct Row {
    std::uint32_t status;
    // Empty when the status is not a crash.
    const char* expected;
    const char* what;
  };
  const Row rows[] = {
      {0xC0000005u, "exception 0xC0000005", "access violation"},
      {0xC00000FDu, "exception 0xC00000FD", "stack overflow"},
      {0xC0000409u, "exception 0xC0000409", "failed stack check (fast fail)"},
      {0xC000013Au, "exception 0xC000013A", "console Ctrl+C"},
      {0xC0000374u, "exception 0xC0000374", "heap corruption"},
      {0xC0000000u, "exception 0xC0000000", "lowest status of the range"},
      {0xC000FFFFu, "exception 0xC000FFFF", "highest status of the range"},
      {0xFFFFFFFFu, "", "exit(-1)"},
      {0xFFFFFFFEu, "", "exit(-2)"},
      {0xC0010000u, "", "error severity, facility 1"},
      {0xC0070005u, "", "an HRESULT-style code of facility 7"},
      {0xE06D7363u, "", "customer bit set (a C++ exception code)"},
      {0xD0000005u, "", "reserved bit set"},
      {0x80000003u, "", "warning severity (a breakpoint)"},
      {0x40000015u, "", "informational severity"},
      {0x00000000u, "", "success"},
      {0x00000001u, "", "exit(1)"},
      {0x0000002Au, "", "exit(42)"},
      {0x7FFFFFFFu, "", "largest positive exit code"},
      {0x80000000u, "", "smallest negative exit code"},
  };
  // POSIX reads a crash from the signal, never from an exit code.
  const bool exit_codes_tell_crashes = !test_support::has_posix_signals();
  for (const Row& row : rows) {
    // The description of the bare status is the same on every platform; only the exit code reading
    // below depends on it.
    EXPECT_EQ(checks::exception_status_description(row.status), row.expected) << row.what;
    // The cast keeps the 32 bits but changes the sign: 0xC0000005 arrives as -1073741819 and must
    // still be described in hexadecimal.
    EXPECT_EQ(checks::abnormal_exit_description(static_cast<int>(row.status)),
              exit_codes_tell_crashes ? row.expected : "")
        << row.what;
  }
}

}  // namespace
