// A child program for the process-runner tests, switched by its first argument.
#include <dirent.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>

namespace {

void write_all(int fd, const char* data, std::size_t n) {
  while (n > 0) {
    ssize_t w = ::write(fd, data, n);
    if (w <= 0) std::exit(3);
    data += w;
    n -= static_cast<std::size_t>(w);
  }
}

}  // namespace

int main(int argc, char** argv) {
  const std::string mode = argc > 1 ? argv[1] : "";
  if (mode == "exit") return std::atoi(argv[2]);
  if (mode == "args") {
    for (int i = 2; i < argc; ++i) std::printf("[%s]\n", argv[i]);
    return 0;
  }
  if (mode == "env") {
    const char* v = std::getenv(argv[2]);
    std::printf("%s", v ? v : "<unset>");
    return 0;
  }
  if (mode == "stdin") {
    char buf[4096];
    std::size_t total = 0;
    ssize_t n;
    while ((n = ::read(0, buf, sizeof buf)) > 0) total += static_cast<std::size_t>(n);
    std::printf("read %zu bytes\n", total);
    return 0;
  }
  if (mode == "write") {
    // Interleaves N bytes to stdout and M bytes to stderr in 64 KiB chunks of
    // a pattern, so that a reader that does not drain both would block.
    std::size_t out = std::strtoull(argv[2], nullptr, 10), err = std::strtoull(argv[3], nullptr, 10);
    std::string chunk(1 << 16, '\0');
    for (std::size_t i = 0; i < chunk.size(); ++i) chunk[i] = static_cast<char>('a' + i % 26);
    while (out > 0 || err > 0) {
      std::size_t o = std::min(out, chunk.size()), e = std::min(err, chunk.size());
      write_all(1, chunk.data(), o);
      write_all(2, chunk.data(), e);
      out -= o;
      err -= e;
    }
    return 0;
  }
  if (mode == "hex") {
    std::string bytes;
    for (const char* p = argv[2]; p[0] && p[1]; p += 2) bytes += static_cast<char>(std::stoi(std::string(p, 2), nullptr, 16));
    write_all(1, bytes.data(), bytes.size());
    return 0;
  }
  if (mode == "sleep") {
    std::this_thread::sleep_for(std::chrono::seconds(std::atoi(argv[2])));
    return 0;
  }
  if (mode == "kill-self") {
    ::raise(SIGKILL);
    return 0;
  }
  if (mode == "grandchild") {
    // Leaves a grandchild that keeps stdout and stderr open for 60 s.
    pid_t pid = ::fork();
    if (pid == 0) {
      ::sleep(60);
      _exit(0);
    }
    std::printf("grandchild %d\n", static_cast<int>(pid));
    std::fflush(stdout);
    return 0;
  }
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
  if (mode == "exec") {
    // Replaces itself with argv[2], passing the remaining arguments on; a
    // failed execve is reported with its reason and exit 70.
    ::execv(argv[2], argv + 2);
    std::fprintf(stderr, "execve %s: %s\n", argv[2], std::strerror(errno));
    return 70;
  }
  if (mode == "fds") {
    // Prints every open descriptor above 2 (other than the listing's own).
    DIR* d = ::opendir("/proc/self/fd");
    if (!d) return 4;
    const int own = ::dirfd(d);
    while (dirent* e = ::readdir(d)) {
      if (e->d_name[0] == '.') continue;
      int fd = std::atoi(e->d_name);
      if (fd > 2 && fd != own) std::printf("%d\n", fd);
    }
    ::closedir(d);
    return 0;
  }
  if (mode == "token") {
    // Echoes its argument on both streams: lets concurrent runs check that
    // each got its own output.
    std::printf("%s\n", argv[2]);
    std::fprintf(stderr, "%s\n", argv[2]);
    return 0;
  }
  std::fprintf(stderr, "child_helper: unknown mode '%s'\n", mode.c_str());
  return 64;
}
