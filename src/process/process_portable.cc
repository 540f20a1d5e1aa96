// The portable flavour's plain twins of Linux's accelerations (Linux built on
// the portable core alone): an exit watch made of a thread and a pipe,
// default pipe sizes and captures that double. The one
// addition to a posix_spawn start is the twin of macOS's close-on-exec
// default: every descriptor from 3 up closed in the child, so that one that
// another part of the program left inheritable does not reach it either.
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>
#include <thread>

#include "process/posix_parts.h"

namespace process::detail {

// A thread of its own waits for the exit (without reaping: the core does)
// and then closes the write end of a pipe, whose read end the core polls: as
// prompt as a pidfd, where looking at intervals lags behind a busy machine.
// -1 (the core then looks at intervals) where no pipe or thread can be had.
int open_exit_watch(pid_t pid) {
  int fds[2];
  const char* operation = nullptr;
  if (make_pipe(fds, operation) != 0) return -1;
  try {
    std::thread([pid, write_end = fds[1]] {
      siginfo_t info{};
      while (::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOWAIT) != 0 && errno == EINTR) {}
      ::close(write_end);
    }).detach();
  } catch (const std::system_error&) {
    ::close(fds[0]);
    ::close(fds[1]);
    return -1;
  }
  return fds[0];
}

void enlarge_pipe(int) {}

const bool large_capture_reserve = false;

void advise_huge_pages(void*, std::size_t) {}

void populate_for_writing(void*, std::size_t) {}

int add_spawn_options(posix_spawnattr_t*, posix_spawn_file_actions_t* actions, short&, const char*& step) {
  step = "posix_spawn_file_actions_addclosefrom_np";
  return ::posix_spawn_file_actions_addclosefrom_np(actions, 3);
}

}  // namespace process::detail
