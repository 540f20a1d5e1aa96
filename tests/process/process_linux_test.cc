// The process runner's Linux-only parts, tried directly.
#include <fcntl.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "process/posix.h"

namespace {

TEST(ProcessPosix, ListingMarksEveryDescriptorFromTheLowestUp) {
  // The start's way on kernels without close_range, tried on ourselves.
  const int below = ::dup(2), from = ::dup(2);
  ASSERT_LT(below, from);
  EXPECT_EQ(process::detail::mark_close_on_exec_by_listing(from), 0);
  EXPECT_EQ(::fcntl(from, F_GETFD), FD_CLOEXEC);
  EXPECT_EQ(::fcntl(below, F_GETFD), 0);
  ::close(below);
  ::close(from);
}

}  // namespace
