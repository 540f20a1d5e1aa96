// The wait for a stop signal with Linux's sigtimedwait; the plain POSIX
// builds (macOS, the portable build) take os_signal_pipe_posix.cc's.
#include "platform/build.h"
#if HANDOFF_LINUX_WAYS

#include <cerrno>
#include <cmath>
#include <ctime>

#include "quon/os_parts.h"

namespace quon::os::parts {

// sigtimedwait takes the blocked signal itself: no handler, no descriptor.
int wait_for_stop_signal(const sigset_t& stops, double seconds) {
  timespec wait{};
  wait.tv_sec = static_cast<time_t>(seconds);
  wait.tv_nsec = static_cast<long>((seconds - std::floor(seconds)) * 1e9);
  const int sig = ::sigtimedwait(&stops, nullptr, &wait);
  if (sig > 0) return sig;
  return errno == EAGAIN ? 0 : -1;
}

}  // namespace quon::os::parts

#endif  // HANDOFF_LINUX_WAYS
