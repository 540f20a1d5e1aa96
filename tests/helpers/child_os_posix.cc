#include <dirent.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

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

int run_platform_mode(const std::string& mode, int argc, char** argv) {
  if (mode == "grandchild-quiet") {
    // Leaves a grandchild in its process group that closes its output
    // streams and sleeps for 60 s: nothing holds the pipes, yet it is left.
    pid_t pid = ::fork();
    if (pid == 0) {
      ::close(1);
      ::close(2);
      ::sleep(60);
      _exit(0);
    }
    std::printf("grandchild %d\n", static_cast<int>(pid));
    return 0;
  }
  if (mode == "escape" || mode == "escape-then-sleep") {
    // Leaves a grandchild in a new session (out of our process group) that
    // sleeps for 60 s. argv[2]: "hold" keeps the output pipes open, "close"
    // closes them, "chain" also forks a child of its own that sleeps too,
    // "daemon" double-forks (the middle process exits at once), "clean-env"
    // re-executes itself with an empty environment. Prints the pids to stay
    // behind, one line "escaped PID..." on stdout. escape-then-sleep then
    // sleeps for 60 s itself.
    const std::string how = argc > 2 ? argv[2] : "hold";
    int report[2];
    if (::pipe(report) != 0) return 5;
    pid_t pid = ::fork();
    if (pid == 0) {
      ::close(report[0]);
      ::setsid();
      std::string pids;
      if (how == "daemon") {
        if (::fork() != 0) _exit(0);  // the middle process; the daemon's parent dies at once
        ::setsid();
      }
      pids = std::to_string(::getpid());
      if (how != "hold") {
        ::close(1);
        ::close(2);
      }
      if (how == "chain") {
        pid_t inner = ::fork();
        if (inner == 0) {
          ::close(report[1]);
          ::sleep(60);
          _exit(0);
        }
        pids += " " + std::to_string(inner);
      }
      pids += "\n";
      write_all(report[1], pids.data(), pids.size());
      ::close(report[1]);
      if (how == "clean-env") {
        char* no_env[] = {nullptr};
        char* args[] = {argv[0], const_cast<char*>("sleep"), const_cast<char*>("60"), nullptr};
        ::execve(argv[0], args, no_env);
        _exit(71);
      }
      ::sleep(60);
      _exit(0);
    }
    ::close(report[1]);
    char buf[128];
    ssize_t n = ::read(report[0], buf, sizeof buf - 1);
    if (n <= 0) return 6;
    buf[n] = '\0';
    ::waitpid(pid, nullptr, WNOHANG);
    std::printf("escaped %s", buf);
    std::fflush(stdout);
    if (mode == "escape-then-sleep") ::sleep(60);
    return 0;
  }
  if (mode == "signals") {
    // How it was started: "leader" when it leads its own process group, then
    // the blocked and ignored signal masks as the kernel shows them.
    std::printf("%s\n", ::getpgid(0) == ::getpid() ? "leader" : "member");
    FILE* status = std::fopen("/proc/self/status", "r");
    if (!status) return 4;
    char line[256];
    while (std::fgets(line, sizeof line, status))
      if (std::strncmp(line, "SigBlk:", 7) == 0 || std::strncmp(line, "SigIgn:", 7) == 0) std::fputs(line, stdout);
    std::fclose(status);
    return 0;
  }
  if (mode == "exec") {
    // Replaces itself with argv[2], passing the remaining arguments on; a
    // failed execve is reported with its reason and exit 70.
    ::execv(argv[2], argv + 2);
    std::fprintf(stderr, "execve %s: %s\n", argv[2], std::strerror(errno));
    return 70;
  }
  return -1;
}

}  // namespace child_os
