// Compiled and linked by ./dev build-macos for each macOS architecture: proves
// that Zig's bundled macOS headers and libSystem stubs carry every macOS call
// the code relies on, in one place that fails with a short message. A missing header, constant or symbol
// fails the build. Never run here; run on a Mac, it only prints what it found.
#include <copyfile.h>
#include <fcntl.h>
#include <libproc.h>
#include <mach-o/dyld.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <string.h>
#include <sys/event.h>
#include <sys/sysctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>

extern char** environ;

namespace {

// Exit waits and the interrupt watch: one kqueue for a child's exit and the
// stop signals, with a timeout.
int wait_for_exit_or_signal(pid_t child) {
  const int kq = ::kqueue();
  if (kq < 0) return -1;
  struct kevent changes[3];
  EV_SET(&changes[0], child, EVFILT_PROC, EV_ADD | EV_ONESHOT, NOTE_EXIT | NOTE_EXITSTATUS, 0, nullptr);
  EV_SET(&changes[1], SIGINT, EVFILT_SIGNAL, EV_ADD, 0, 0, nullptr);
  EV_SET(&changes[2], SIGTERM, EVFILT_SIGNAL, EV_ADD, 0, 0, nullptr);
  struct kevent event {};
  const timespec timeout{0, 50'000'000};
  const int n = ::kevent(kq, changes, 3, &event, 1, &timeout);
  ::close(kq);
  return n;
}

// Starts with no descriptor but the three reaching the child, in a process
// group of its own, with every signal at its default action.
int spawn_clean(const char* program, int in, int out, int err) {
  posix_spawn_file_actions_t actions;
  posix_spawnattr_t attributes;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, in, 0);
  posix_spawn_file_actions_adddup2(&actions, out, 1);
  posix_spawn_file_actions_adddup2(&actions, err, 2);
  posix_spawn_file_actions_addinherit_np(&actions, 2);
  posix_spawn_file_actions_addchdir_np(&actions, "/");
  posix_spawnattr_init(&attributes);
  sigset_t none, all;
  sigemptyset(&none);
  sigfillset(&all);
  posix_spawnattr_setsigmask(&attributes, &none);
  posix_spawnattr_setsigdefault(&attributes, &all);
  posix_spawnattr_setpgroup(&attributes, 0);
  posix_spawnattr_setflags(&attributes, POSIX_SPAWN_CLOEXEC_DEFAULT | POSIX_SPAWN_SETPGROUP |
                                            POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
  char* argv[] = {const_cast<char*>(program), nullptr};
  pid_t pid = -1;
  const int rc = ::posix_spawn(&pid, program, &actions, &attributes, argv, environ);
  posix_spawnattr_destroy(&attributes);
  posix_spawn_file_actions_destroy(&actions);
  return rc == 0 ? pid : -rc;
}

// Every process (KERN_PROC_ALL), the members of one group (KERN_PROC_PGRP),
// and one process's arguments and environment (KERN_PROCARGS2).
int list_processes(pid_t group, pid_t one) {
  int all[] = {CTL_KERN, KERN_PROC, KERN_PROC_ALL, 0};
  std::size_t size = 0;
  if (::sysctl(all, 4, nullptr, &size, nullptr, 0) != 0) return -1;
  int members[] = {CTL_KERN, KERN_PROC, KERN_PROC_PGRP, group};
  kinfo_proc info[16];
  std::size_t info_size = sizeof info;
  if (::sysctl(members, 4, info, &info_size, nullptr, 0) != 0) return -1;
  const pid_t first = info[0].kp_proc.p_pid;
  const pid_t first_group = info[0].kp_eproc.e_pgid;
  const char state = info[0].kp_proc.p_stat == SZOMB ? 'Z' : 'R';
  int argmax_name[] = {CTL_KERN, KERN_ARGMAX};
  int argmax = 0;
  std::size_t argmax_size = sizeof argmax;
  ::sysctl(argmax_name, 2, &argmax, &argmax_size, nullptr, 0);
  int args[] = {CTL_KERN, KERN_PROCARGS2, one};
  char buffer[4096];
  std::size_t buffer_size = sizeof buffer;
  ::sysctl(args, 3, buffer, &buffer_size, nullptr, 0);
  // libproc's view of the same: every pid, the group's pids, a pid's path.
  pid_t pids[64];
  const int listed = ::proc_listallpids(pids, sizeof pids);
  const int in_group = ::proc_listpgrppids(group, pids, sizeof pids);
  proc_bsdinfo bsd{};
  ::proc_pidinfo(one, PROC_PIDTBSDINFO, 0, &bsd, PROC_PIDTBSDINFO_SIZE);
  char path[PROC_PIDPATHINFO_MAXSIZE];
  ::proc_pidpath(one, path, sizeof path);
  return static_cast<int>(size) + first + first_group + state + listed + in_group + static_cast<int>(bsd.pbi_pgid);
}

// The running program's path.
int executable_path(char* out, std::uint32_t size) { return ::_NSGetExecutablePath(out, &size); }

// Durable writes and program copies.
int durable_copy(int from, int to) {
  if (::fcopyfile(from, to, nullptr, COPYFILE_DATA) != 0) return -1;
  if (::fcntl(to, F_FULLFSYNC) != 0) return -1;
  return ::copyfile("/a", "/b", nullptr, COPYFILE_ALL | COPYFILE_CLONE);
}

// Portable pieces the macOS build uses as they are.
int portable(int fds[2]) {
  if (::pipe(fds) != 0) return -1;
  ::fcntl(fds[0], F_SETFD, FD_CLOEXEC);
  ::fcntl(fds[0], F_DUPFD_CLOEXEC, 3);
  pollfd p{fds[0], POLLIN, 0};
  ::poll(&p, 1, 0);
  int status = 0;
  ::waitpid(-1, &status, WNOHANG);
  siginfo_t info{};
  ::waitid(P_PID, 1, &info, WEXITED | WNOHANG | WNOWAIT);
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  int sig = 0;
  ::sigwait(&set, &sig);
  ::killpg(1, 0);
  return ::strsignal(SIGINT) != nullptr && sys_signame[SIGINT] != nullptr ? sig : -1;
}

}  // namespace

int main(int argc, char**) {
  // Each call is reachable, so the linker must resolve it; none runs unless asked.
  if (argc < 3) {
    std::puts("macos_api_probe: kqueue, posix_spawn, sysctl, libproc, dyld, copyfile, F_FULLFSYNC");
    return 0;
  }
  char path[1024];
  int fds[2];
  return wait_for_exit_or_signal(1) + spawn_clean("/usr/bin/true", 0, 1, 2) + list_processes(1, 1) +
         executable_path(path, sizeof path) + durable_copy(0, 1) + portable(fds);
}
