// For tests: system calls that a signal interrupts, and the descriptors a
// process holds. Linux only: the test
// program is linked with --wrap for each call (see interrupted_calls in
// tests/helpers/CMakeLists.txt), so the product's own calls of them, and no
// one else's, pass through here.
#pragma once

namespace test_support {

enum class SystemCall { open, openat, read, flock };

// While it lives, calls of `call` made on this thread fail with EINTR, as
// when a signal whose handler has no SA_RESTART arrives during the call: of
// the calls counted from its start, those after the first `skip`, `times` of
// them. Every other call goes to the system. Past 1000 calls of the four
// kinds it ends the program with a message, so that code retrying for ever
// fails the test rather than hangs it.
class InterruptedCalls {
 public:
  InterruptedCalls(SystemCall call, int skip, int times);
  ~InterruptedCalls();
  InterruptedCalls(const InterruptedCalls&) = delete;
  InterruptedCalls& operator=(const InterruptedCalls&) = delete;

  // The calls of `call` seen so far, interrupted ones included.
  int calls() const;
};

// How many descriptors this process has open (/proc/self/fd), for tests that
// no step leaves one behind.
int open_descriptors();

}  // namespace test_support
