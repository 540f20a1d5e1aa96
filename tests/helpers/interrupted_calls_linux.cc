#include "helpers/interrupted_calls.h"

#include <fcntl.h>
#include <sys/types.h>
#include <unistd.h>

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <filesystem>

extern "C" {
int __real_open(const char* path, int flags, ...);
int __real_openat(int dir, const char* path, int flags, ...);
ssize_t __real_read(int fd, void* into, size_t size);
int __real_flock(int fd, int operation);
}

namespace test_support {
namespace {

constexpr int runaway_calls = 1000;

struct Plan {
  bool armed = false;
  SystemCall call = SystemCall::read;
  int skip = 0, times = 0, seen = 0;
  int all = 0;  // wrapped calls of any kind
};
thread_local Plan plan;

// Whether this call of `call` fails, with errno set for it.
bool fails(SystemCall call) {
  if (!plan.armed) return false;
  if (++plan.all > runaway_calls) {
    // Code that makes a call again whatever it answers (or with the errno
    // an earlier call left): end the test program rather than hang it.
    std::fputs("interrupted_calls: calls made again and again without end\n", stderr);
    std::abort();
  }
  if (plan.call != call) return false;
  const int n = plan.seen++;
  if (n >= plan.skip && n < plan.skip + plan.times) {
    errno = EINTR;
    return true;
  }
  return false;
}

// The mode argument, present only when the flags create a file.
mode_t mode_of(int flags, va_list args) {
  const bool creates = (flags & O_CREAT) != 0 || (flags & O_TMPFILE) == O_TMPFILE;
  return creates ? static_cast<mode_t>(va_arg(args, int)) : 0;
}

}  // namespace

InterruptedCalls::InterruptedCalls(SystemCall call, int skip, int times) { plan = Plan{true, call, skip, times, 0, 0}; }
InterruptedCalls::~InterruptedCalls() { plan = Plan{}; }
int InterruptedCalls::calls() const { return plan.seen; }

int open_descriptors() {
  int n = 0;
  for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) ++n;
  return n;
}

}  // namespace test_support

using test_support::SystemCall;

extern "C" int __wrap_open(const char* path, int flags, ...) {
  va_list args;
  va_start(args, flags);
  const mode_t mode = test_support::mode_of(flags, args);
  va_end(args);
  return test_support::fails(SystemCall::open) ? -1 : __real_open(path, flags, mode);
}

extern "C" int __wrap_openat(int dir, const char* path, int flags, ...) {
  va_list args;
  va_start(args, flags);
  const mode_t mode = test_support::mode_of(flags, args);
  va_end(args);
  return test_support::fails(SystemCall::openat) ? -1 : __real_openat(dir, path, flags, mode);
}

extern "C" ssize_t __wrap_read(int fd, void* into, size_t size) {
  return test_support::fails(SystemCall::read) ? -1 : __real_read(fd, into, size);
}

extern "C" int __wrap_flock(int fd, int operation) {
  return test_support::fails(SystemCall::flock) ? -1 : __real_flock(fd, operation);
}
