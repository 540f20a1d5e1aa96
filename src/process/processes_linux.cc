// Linux's process list (/proc), for every Linux build.
#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "process/posix.h"

namespace process::detail {

bool read_process(pid_t pid, ProcessInfo& out) {
  char path[64];
  char stat[1024];
  std::snprintf(path, sizeof path, "/proc/%ld/stat", static_cast<long>(pid));
  const int fd = ::open(path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  const ssize_t n = ::read(fd, stat, sizeof stat - 1);
  ::close(fd);
  if (n <= 0) return false;
  stat[n] = '\0';
  // "pid (comm) state ppid pgrp session tty_nr tpgid flags minflt cminflt
  // majflt cmajflt utime stime cutime cstime priority nice num_threads
  // itrealvalue starttime ..."; comm may hold spaces and parentheses.
  const char* open_paren = std::strchr(stat, '(');
  const char* close_paren = std::strrchr(stat, ')');
  if (!open_paren || !close_paren) return false;
  char state = 0;
  long ppid = 0, pgrp = 0, session = 0;
  long long start = 0;
  if (std::sscanf(close_paren + 1, " %c %ld %ld %ld %*d %*d %*u %*u %*u %*u %*u %*u %*u %*d %*d %*d %*d %*d %*d %lld",
                  &state, &ppid, &pgrp, &session, &start) != 5)
    return false;
  out.pid = pid;
  out.ppid = static_cast<pid_t>(ppid);
  out.pgid = static_cast<pid_t>(pgrp);
  out.sid = static_cast<pid_t>(session);
  out.zombie = state == 'Z';
  out.start = start;  // clock ticks since boot
  out.comm.assign(open_paren, close_paren + 1);
  return true;
}

std::vector<ProcessInfo> list_processes() {
  std::vector<ProcessInfo> found;
  DIR* dir = ::opendir("/proc");
  if (!dir) return found;
  while (dirent* d = ::readdir(dir)) {
    char* end = nullptr;
    const long pid = std::strtol(d->d_name, &end, 10);
    if (*end != '\0' || pid <= 0) continue;
    ProcessInfo p;
    if (read_process(static_cast<pid_t>(pid), p)) found.push_back(std::move(p));
  }
  ::closedir(dir);
  return found;
}

}  // namespace process::detail
