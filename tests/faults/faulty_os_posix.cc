#include <signal.h>
#include <unistd.h>

#include "faults/faulty_os.h"

namespace faulty_os {

void leave_behind(Leftover kind) {
  if (::fork() != 0) return;
  if (kind == Leftover::escape || kind == Leftover::daemon) ::setsid();
  if (kind == Leftover::orphan || kind == Leftover::daemon)
    for (int fd = 0; fd < 3; ++fd) ::close(fd);
  ::sleep(60);
  ::_exit(0);
}

// A forked leftover sleeps where it was forked.
void sleep_if_left_behind() {}

void note_process() {}

std::optional<std::chrono::system_clock::time_point> noted_creation(const std::filesystem::path&, int) {
  return std::nullopt;
}

void end_forcibly(int signal_number) {
  // The listener may have left a handler in place or the signal blocked:
  // the default action it is, delivered now.
  const int number = signal_number == 0 ? SIGKILL : signal_number;
  ::signal(number, SIG_DFL);
  sigset_t just_this;
  sigemptyset(&just_this);
  sigaddset(&just_this, number);
  ::sigprocmask(SIG_UNBLOCK, &just_this, nullptr);
  ::raise(number);
  ::_exit(128 + number);  // not reached for a signal whose default ends us
}

// A signal leaves no exit code: the harness shows -1.
std::string forced_exit_code(int signal_number) {
  return signal_number == 0 || signal_number == SIGKILL || signal_number == SIGTERM ? "-1" : "";
}

std::string forced_end_description(int signal_number) {
  if (signal_number == 0 || signal_number == SIGKILL) return "signal 9 (SIGKILL)";
  if (signal_number == SIGTERM) return "signal 15 (SIGTERM)";
  return "";
}

// The time limit kills the child's group with SIGKILL.

}  // namespace faulty_os
