// macOS's parts of the POSIX process runner: starts where nothing but the
// three standard descriptors reaches the child (POSIX_SPAWN_CLOEXEC_DEFAULT,
// race-free whatever other threads open meanwhile), and exit waits through
// kqueue (EVFILT_PROC, NOTE_EXIT).
#include <fcntl.h>
#include <spawn.h>
#include <sys/event.h>
#include <unistd.h>

#include <cerrno>

#include "process/posix_parts.h"

namespace process::detail {

// A kqueue watching `pid` for its exit, or -1 (no kqueue, or the process is
// gone already): the core then looks for the exit itself.
int open_exit_watch(pid_t pid) {
  const int kq = ::kqueue();
  if (kq < 0) return -1;
  ::fcntl(kq, F_SETFD, FD_CLOEXEC);
  struct kevent change;
  EV_SET(&change, static_cast<uintptr_t>(pid), EVFILT_PROC, EV_ADD | EV_ONESHOT, NOTE_EXIT, 0, nullptr);
  if (::kevent(kq, &change, 1, nullptr, 0, nullptr) != 0) {
    ::close(kq);
    return -1;
  }
  return kq;
}

void enlarge_pipe(int) {}

const bool large_capture_reserve = false;

void advise_huge_pages(void*, std::size_t) {}

void populate_for_writing(void*, std::size_t) {}

int add_spawn_options(posix_spawnattr_t*, posix_spawn_file_actions_t* actions, short& flags, const char*& step) {
  flags |= POSIX_SPAWN_CLOEXEC_DEFAULT;
  step = "posix_spawn_file_actions_addinherit_np";
  for (int fd = 0; fd < 3; ++fd)
    if (const int e = ::posix_spawn_file_actions_addinherit_np(actions, fd); e != 0) return e;
  return 0;
}

}  // namespace process::detail
