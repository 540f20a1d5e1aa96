#include <dirent.h>
#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>

#include "helpers/child_os.h"

extern char** environ;

namespace child_os {

std::vector<std::string> arguments(int argc, char** argv) { return {argv, argv + argc}; }

void write_all(int stream, const char* data, std::size_t size) {
  while (size > 0) {
    const ssize_t w = ::write(stream, data, size);
    if (w <= 0) std::exit(3);
    data += w;
    size -= static_cast<std::size_t>(w);
  }
}

std::size_t read_all_input() {
  char buf[4096];
  std::size_t total = 0;
  ssize_t n;
  while ((n = ::read(0, buf, sizeof buf)) > 0) total += static_cast<std::size_t>(n);
  return total;
}

int start_sleeper() {
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::sleep(60);
    _exit(0);
  }
  return static_cast<int>(pid);
}

std::vector<std::string> environment_entries() {
  std::vector<std::string> entries;
  for (char** e = environ; e && *e; ++e) entries.emplace_back(*e);
  return entries;
}

void end_abruptly() {
  ::raise(SIGKILL);
  std::abort();
}

void print_inherited(const std::vector<std::string>&) {
  DIR* d = ::opendir("/proc/self/fd");
  if (!d) std::exit(4);
  const int own = ::dirfd(d);
  while (dirent* e = ::readdir(d)) {
    if (e->d_name[0] == '.') continue;
    const int fd = std::atoi(e->d_name);
    if (fd > 2 && fd != own) std::printf("%d\n", fd);
  }
  ::closedir(d);
}

}  // namespace child_os
