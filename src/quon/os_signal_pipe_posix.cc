// The wait for a stop signal without sigtimedwait (macOS, the portable
// build); Linux takes os_linux.cc's.
#include "platform/build.h"
#if !HANDOFF_LINUX_WAYS

#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <ctime>

#include "quon/os_parts.h"

namespace quon::os::parts {
namespace {

// The write end of the pipe that the handler reports to, while a wait runs.
volatile sig_atomic_t report_fd = -1;

void report(int sig) {
  const int saved = errno;
  const unsigned char byte = static_cast<unsigned char>(sig);
  if (report_fd >= 0) (void)!::write(report_fd, &byte, 1);
  errno = saved;
}

// Takes one signal of `stops` that is pending already, or returns 0.
int take_pending(const sigset_t& stops) {
  sigset_t pending;
  if (::sigpending(&pending) != 0) return 0;
  for (int sig = 1; sig < NSIG; ++sig) {
    if (sigismember(&stops, sig) != 1 || sigismember(&pending, sig) != 1) continue;
    sigset_t just_this;
    sigemptyset(&just_this);
    sigaddset(&just_this, sig);
    int taken = 0;
    if (::sigwait(&just_this, &taken) == 0) return taken;
  }
  return 0;
}

}  // namespace

// Without sigtimedwait: for the time of the wait the stop signals get a
// handler that writes their number into a pipe and are unblocked; poll waits
// on the pipe. A signal that comes at any moment after the unblocking is in
// the pipe, so none is lost between the check and the wait.
int wait_for_stop_signal(const sigset_t& stops, double seconds) {
  if (const int sig = take_pending(stops)) return sig;
  if (seconds <= 0) return 0;
  int ends[2];
  if (::pipe(ends) != 0) {
    // No descriptor to spare: look again after a short nap.
    timespec nap{0, static_cast<long>(std::min(seconds, 0.01) * 1e9)};
    ::nanosleep(&nap, nullptr);
    const int sig = take_pending(stops);
    return sig ? sig : -1;
  }
  for (int fd : ends) {
    ::fcntl(fd, F_SETFD, FD_CLOEXEC);
    ::fcntl(fd, F_SETFL, O_NONBLOCK);
  }
  report_fd = ends[1];
  struct sigaction handler{};
  handler.sa_handler = report;
  handler.sa_mask = stops;
  struct sigaction previous[NSIG];
  for (int sig = 1; sig < NSIG; ++sig)
    if (sigismember(&stops, sig) == 1) ::sigaction(sig, &handler, &previous[sig]);
  ::pthread_sigmask(SIG_UNBLOCK, &stops, nullptr);
  const int ms = static_cast<int>(std::ceil(seconds * 1000));
  pollfd wake{ends[0], POLLIN, 0};
  const int polled = ::poll(&wake, 1, ms);
  const int poll_error = errno;
  ::pthread_sigmask(SIG_BLOCK, &stops, nullptr);
  for (int sig = 1; sig < NSIG; ++sig)
    if (sigismember(&stops, sig) == 1) ::sigaction(sig, &previous[sig], nullptr);
  report_fd = -1;
  unsigned char byte = 0;
  const bool reported = ::read(ends[0], &byte, 1) == 1;
  // A second stop signal reported in the same wait stays pending for the next.
  for (unsigned char more; ::read(ends[0], &more, 1) == 1;) ::kill(::getpid(), more);
  ::close(ends[0]);
  ::close(ends[1]);
  if (reported) return byte;
  if (polled == 0) return 0;
  errno = poll_error;
  return -1;
}

}  // namespace quon::os::parts

#endif  // !HANDOFF_LINUX_WAYS
