// The portable flavour's plain twins of Linux's accelerations (Linux built on
// the portable core alone): no exit watch (the core looks with waitid at
// growing intervals), default pipe sizes and captures that double. The one
// addition to a posix_spawn start is the twin of macOS's close-on-exec
// default: every descriptor from 3 up closed in the child, so that one that
// another part of the program left inheritable does not reach it either.
#include <spawn.h>

#include "process/posix_parts.h"

namespace process::detail {

int open_exit_watch(pid_t) { return -1; }

void enlarge_pipe(int) {}

const bool large_capture_reserve = false;

void advise_huge_pages(void*, std::size_t) {}

int add_spawn_options(posix_spawnattr_t*, posix_spawn_file_actions_t* actions, short&, const char*& step) {
  step = "posix_spawn_file_actions_addclosefrom_np";
  return ::posix_spawn_file_actions_addclosefrom_np(actions, 3);
}

}  // namespace process::detail
