// POSIX errors: the system's text, and its name where asked for.
#include <gtest/gtest.h>

#include <cerrno>

#include "platform/error.h"

namespace {

TEST(PlatformError, PosixErrorsNameTheirNumberOnlyWhenAsked) {
  EXPECT_EQ(platform::os_error("open", "/x", ENOENT).describe(), "open /x: No such file or directory (os error 2)");
  EXPECT_EQ(platform::named_os_error("open", "/x", ENOENT).describe(),
            "open /x: No such file or directory (os error 2, ENOENT)");
  EXPECT_STREQ(platform::error_name(ENOENT), "ENOENT");
  EXPECT_STREQ(platform::error_name(-1), "E?");
}

}  // namespace
