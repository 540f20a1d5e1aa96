// Starting a child with posix_spawn: the plain POSIX way, which macOS and
// the portable build take (where the build has no Linux ways,
// HANDOFF_LINUX_WAYS 0).
#include "platform/build.h"

#if !HANDOFF_LINUX_WAYS

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <unistd.h>

#include <cerrno>

#include "process/posix.h"

namespace process::detail {

const char* const program_step = "posix_spawn";

namespace {

class SpawnSetup {
 public:
  SpawnSetup() {
    attr_error_ = ::posix_spawnattr_init(&attr_);
    actions_error_ = ::posix_spawn_file_actions_init(&actions_);
  }
  ~SpawnSetup() {
    if (attr_error_ == 0) ::posix_spawnattr_destroy(&attr_);
    if (actions_error_ == 0) ::posix_spawn_file_actions_destroy(&actions_);
  }
  SpawnSetup(const SpawnSetup&) = delete;
  SpawnSetup& operator=(const SpawnSetup&) = delete;

  // 0, or the error number with `step` naming the call that failed.
  int prepare(const ChildStart& start, const char*& step) {
    if (attr_error_ != 0) return step = "posix_spawnattr_init", attr_error_;
    if (actions_error_ != 0) return step = "posix_spawn_file_actions_init", actions_error_;
    sigset_t none, all;
    sigemptyset(&none);
    sigfillset(&all);
    int e = 0;
    if ((e = ::posix_spawnattr_setsigmask(&attr_, &none)) != 0) return step = "posix_spawnattr_setsigmask", e;
    if ((e = ::posix_spawnattr_setsigdefault(&attr_, &all)) != 0) return step = "posix_spawnattr_setsigdefault", e;
    step = "posix_spawn_file_actions_adddup2";
    if ((e = ::posix_spawn_file_actions_adddup2(&actions_, start.stdin_fd, 0)) != 0 ||
        (e = ::posix_spawn_file_actions_adddup2(&actions_, start.stdout_fd, 1)) != 0 ||
        (e = ::posix_spawn_file_actions_adddup2(&actions_, start.stderr_fd, 2)) != 0)
      return e;
    // A session of its own: no process of another run can join its process
    // groups, so what is still in the session when the run ends is the run's.
    short flags = POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSID;
    // No descriptor beyond the three reaches the child, even one another
    // part of the program left inheritable. macOS: nothing is inherited by
    // default (race-free whatever other threads open meanwhile) but what is
    // named; elsewhere everything from 3 up is closed in the child.
#if defined(__APPLE__)
    flags |= POSIX_SPAWN_CLOEXEC_DEFAULT;
    step = "posix_spawn_file_actions_addinherit_np";
    for (int fd = 0; fd < 3; ++fd)
      if ((e = ::posix_spawn_file_actions_addinherit_np(&actions_, fd)) != 0) return e;
#else
    step = "posix_spawn_file_actions_addclosefrom_np";
    if ((e = ::posix_spawn_file_actions_addclosefrom_np(&actions_, 3)) != 0) return e;
#endif
    if ((e = ::posix_spawnattr_setflags(&attr_, flags)) != 0) return step = "posix_spawnattr_setflags", e;
    return 0;
  }

  const posix_spawnattr_t* attr() const { return &attr_; }
  const posix_spawn_file_actions_t* actions() const { return &actions_; }

 private:
  posix_spawnattr_t attr_;
  posix_spawn_file_actions_t actions_;
  int attr_error_ = 0;
  int actions_error_ = 0;
};

}  // namespace

std::variant<pid_t, StartFailure> start_child(const ChildStart& start) {
  SpawnSetup setup;
  const char* step = nullptr;
  if (const int e = setup.prepare(start, step); e != 0) return StartFailure{step, e};
  // The system reaps a child that could not run the program, and returns
  // the reason here.
  pid_t pid = -1;
  if (const int e = ::posix_spawn(&pid, start.program, setup.actions(), setup.attr(), start.argv, start.envp); e != 0)
    return StartFailure{program_step, e};
  return pid;
}

}  // namespace process::detail

#endif  // !HANDOFF_LINUX_WAYS
