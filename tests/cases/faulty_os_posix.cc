#include <fcntl.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>
#if defined(__linux__)
#include <linux/fs.h>
#endif

#include <fstream>

#include "cases/faulty_os.h"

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

namespace {

// Sets or clears the immutable flag of `file`; whether it could.
bool set_immutable(const std::filesystem::path& file, bool on) {
#if defined(__linux__)
  const int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
  if (fd < 0) return false;
  int flags = 0;
  bool done = ::ioctl(fd, FS_IOC_GETFLAGS, &flags) == 0;
  flags = on ? flags | FS_IMMUTABLE_FL : flags & ~FS_IMMUTABLE_FL;
  done = done && ::ioctl(fd, FS_IOC_SETFLAGS, &flags) == 0;
  ::close(fd);
  return done;
#else
  struct stat st {};
  if (::lstat(file.c_str(), &st) != 0) return false;
  return ::chflags(file.c_str(), on ? st.st_flags | UF_IMMUTABLE : st.st_flags & ~UF_IMMUTABLE) == 0;
#endif
}

}  // namespace

bool make_undeletable(const std::filesystem::path& dir) {
  std::error_code ec;
  std::filesystem::create_directories(dir, ec);
  std::ofstream(dir / "stuck") << "cannot be removed";
  if (set_immutable(dir / "stuck", true)) return true;
  // Root passes permission bits.
  return ::geteuid() != 0 && ::chmod(dir.c_str(), 0555) == 0;
}

void make_deletable(const std::filesystem::path& dir) {
  ::chmod(dir.c_str(), 0700);
  set_immutable(dir / "stuck", false);
}

}  // namespace faulty_os
