#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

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

namespace {

std::string read_file(const char* path) {
  std::string text;
  FILE* f = std::fopen(path, "r");
  if (!f) return text;
  char buf[256];
  for (std::size_t n; (n = std::fread(buf, 1, sizeof buf, f)) > 0;) text.append(buf, n);
  std::fclose(f);
  return text;
}

}  // namespace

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
    // re-executes itself with an empty environment, "group" leaves only the
    // process group (a group of its own, still in our session) and closes
    // the pipes. Prints the pids to stay
    // behind, one line "escaped PID..." on stdout. escape-then-sleep then
    // sleeps for 60 s itself.
    const std::string how = argc > 2 ? argv[2] : "hold";
    int report[2];
    if (::pipe(report) != 0) return 5;
    pid_t pid = ::fork();
    if (pid == 0) {
      ::close(report[0]);
      if (how == "group") ::setpgid(0, 0);
      else ::setsid();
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
      // Re-executing ones close the report at their exec: the parent hears
      // the end only once the new environment is in place.
      if (how == "clean-env" || how == "forged") ::fcntl(report[1], F_SETFD, FD_CLOEXEC);
      else ::close(report[1]);
      if (how == "clean-env" || how == "forged") {
        // "forged": its only variable is PROCESS_RUN_TOKEN, set to the text of
        // the file argv[3] (another run's token, say).
        std::string forged = "PROCESS_RUN_TOKEN=";
        if (how == "forged") forged += read_file(argc > 3 ? argv[3] : "");
        char* forged_env[] = {forged.data(), nullptr};
        char* no_env[] = {nullptr};
        char* args[] = {argv[0], const_cast<char*>("sleep"), const_cast<char*>("60"), nullptr};
        ::execve(argv[0], args, how == "forged" ? forged_env : no_env);
        _exit(71);
      }
      ::sleep(60);
      _exit(0);
    }
    ::close(report[1]);
    std::string heard;
    char buf[128];
    for (ssize_t n; (n = ::read(report[0], buf, sizeof buf)) > 0;) heard.append(buf, static_cast<std::size_t>(n));
    if (heard.empty()) return 6;
    ::waitpid(pid, nullptr, WNOHANG);
    std::printf("escaped %s", heard.c_str());
    std::fflush(stdout);
    if (mode == "escape-then-sleep") ::sleep(60);
    return 0;
  }
  if (mode == "token-then-sleep") {
    // Writes its PROCESS_RUN_TOKEN (empty when unset) to the file argv[2]
    // (whole, by a rename), then sleeps argv[3] milliseconds.
    const char* token = std::getenv("PROCESS_RUN_TOKEN");
    const std::string path = argc > 2 ? argv[2] : "", partial = path + ".partial";
    FILE* f = std::fopen(partial.c_str(), "w");
    if (!f || std::fputs(token ? token : "", f) < 0 || std::fclose(f) != 0) return 4;
    if (std::rename(partial.c_str(), path.c_str()) != 0) return 4;
    ::usleep(static_cast<useconds_t>(std::atoi(argc > 3 ? argv[3] : "0")) * 1000);
    return 0;
  }
  if (mode == "record-then-sleep") {
    // Leaves a grandchild in a new session (argv[3] "group": in a process
    // group of its own, still in our session, under a command name that
    // holds spaces and parentheses: "x) Z 1 1 1 (", run through a symlink
    // of that name next to the file argv[2]), writes "<own pid> <its pid>"
    // and its own /proc/self/cgroup to the file argv[2] (whole, by a rename),
    // then sleeps 60 s.
    const bool own_group = argc > 3 && std::string(argv[3]) == "group";
    const std::string path = argc > 2 ? argv[2] : "", partial = path + ".partial";
    std::string renamed = path.substr(0, path.rfind('/') + 1) + "x) Z 1 1 1 (";
    if (own_group && ::symlink(argv[0], renamed.c_str()) != 0) return 4;
    int started[2];  // end of file once the grandchild runs its program
    if (::pipe(started) != 0) return 5;
    ::fcntl(started[1], F_SETFD, FD_CLOEXEC);
    const pid_t escaped = ::fork();
    if (escaped == 0) {
      ::close(started[0]);
      if (own_group) {
        ::setpgid(0, 0);
        char* args[] = {renamed.data(), const_cast<char*>("sleep"), const_cast<char*>("60"), nullptr};
        ::execv(renamed.c_str(), args);
        _exit(71);
      }
      ::close(started[1]);
      ::setsid();
      ::sleep(60);
      _exit(0);
    }
    ::close(started[1]);
    char byte;
    while (::read(started[0], &byte, 1) > 0) {}
    ::close(started[0]);
    if (::waitpid(escaped, nullptr, WNOHANG) != 0) return 4;  // it could not run its program
    const std::string text = std::to_string(::getpid()) + " " + std::to_string(escaped) + "\n" + read_file("/proc/self/cgroup");
    FILE* f = std::fopen(partial.c_str(), "w");
    if (!f || std::fputs(text.c_str(), f) < 0 || std::fclose(f) != 0) return 4;
    if (std::rename(partial.c_str(), path.c_str()) != 0) return 4;
    ::sleep(60);
    return 0;
  }
  if (mode == "escape-and-wait") {
    // Starts a helper the way `sh -c 'env -i setsid helper &'` does: a new
    // session, no environment, its parent gone at once (so it is adopted).
    // The helper says "done" after argv[2] milliseconds; this process waits
    // for that and exits 0 when it came, 1 when the helper ended without it.
    int report[2];
    if (::pipe(report) != 0) return 5;
    const pid_t middle = ::fork();
    if (middle == 0) {
      ::setsid();
      if (::fork() != 0) _exit(0);
      ::dup2(report[1], 1);
      ::close(report[0]);
      ::close(report[1]);
      char* no_env[] = {nullptr};
      char* args[] = {argv[0], const_cast<char*>("say-after"), argc > 2 ? argv[2] : const_cast<char*>("0"), nullptr};
      ::execve(argv[0], args, no_env);
      _exit(71);
    }
    ::close(report[1]);
    ::waitpid(middle, nullptr, 0);
    std::string heard;
    char buf[64];
    for (ssize_t n; (n = ::read(report[0], buf, sizeof buf)) > 0;) heard.append(buf, static_cast<std::size_t>(n));
    std::printf("heard '%s'\n", heard.c_str());
    return heard == "done\n" ? 0 : 1;
  }
  if (mode == "say-after") {
    ::usleep(static_cast<useconds_t>(std::atoi(argc > 2 ? argv[2] : "0")) * 1000);
    write_all(1, "done\n", 5);
    return 0;
  }
  if (mode == "signals") {
    // How it was started: "leader" when it leads its own session (and so its
    // own process group), then the blocked and ignored signal masks as the
    // kernel shows them.
    std::printf("%s\n", ::getsid(0) == ::getpid() && ::getpgid(0) == ::getpid() ? "leader" : "member");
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
