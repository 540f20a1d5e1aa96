#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <cstring>

#include "quon/os.h"

extern char** environ;

namespace quon::os {
namespace {

struct Argv {
  std::vector<std::string> storage;
  std::vector<char*> pointers;
  char** data() { return pointers.data(); }
};

Argv make_argv(const std::filesystem::path& program, const std::vector<std::string>& args) {
  Argv a;
  a.storage.push_back(program.string());
  a.storage.insert(a.storage.end(), args.begin(), args.end());
  for (auto& s : a.storage) a.pointers.push_back(s.data());
  a.pointers.push_back(nullptr);
  return a;
}

// Our environment's entries are passed as they are (no copies: this runs on
// every trampoline); only the additions are built.
Argv make_envp(const EnvAdditions& additions) {
  Argv e;
  for (char** p = environ; p && *p; ++p) {
    const std::string_view entry(*p);
    const std::string_view name = entry.substr(0, entry.find('='));
    bool replaced = false;
    for (const auto& [n, v] : additions) replaced |= n == name;
    if (!replaced) e.pointers.push_back(*p);
  }
  e.storage.reserve(additions.size());
  for (const auto& [n, v] : additions) e.pointers.push_back(e.storage.emplace_back(n + "=" + v).data());
  e.pointers.push_back(nullptr);
  return e;
}

std::string os_error(const std::string& what, int error) {
  return what + ": " + std::strerror(error) + " (os error " + std::to_string(error) + ")";
}

void pause_ms(long ms) {
  timespec t{ms / 1000, (ms % 1000) * 1'000'000};
  while (::nanosleep(&t, &t) != 0 && errno == EINTR) {
  }
}

// Writes all of `text` to `fd`, resuming after short writes and EINTR.
int write_all(int fd, std::string_view text) {
  while (!text.empty()) {
    const ssize_t n = ::write(fd, text.data(), text.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return errno;
    }
    text.remove_prefix(static_cast<std::size_t>(n));
  }
  return 0;
}

sigset_t stop_signals() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  return set;
}

}  // namespace

void use_binary_standard_streams() {}

std::vector<std::string> command_line_arguments(int argc, char** argv) {
  return std::vector<std::string>(argv + 1, argv + argc);
}

std::optional<std::string> environment_variable(const std::string& name) {
  const char* v = std::getenv(name.c_str());
  return v ? std::optional<std::string>(v) : std::nullopt;
}

std::filesystem::path running_program() {
  std::error_code ec;
  auto p = std::filesystem::read_symlink("/proc/self/exe", ec);
  return ec ? std::filesystem::path() : p;
}

std::string replace_process(const std::filesystem::path& program, const std::vector<std::string>& args,
                            const EnvAdditions& additions) {
  Argv argv = make_argv(program, args);
  Argv envp = make_envp(additions);
  // ETXTBSY: the copy may have just been written, and a writable descriptor
  // of it can linger briefly in a process being started elsewhere. Same
  // bounded back-off as the harness's spawn: 1, 2, 4 ... 200 ms, 12 tries.
  long pause = 1;
  for (int attempt = 0;; ++attempt) {
    ::execve(argv.data()[0], argv.data(), envp.data());
    if (errno != ETXTBSY || attempt == 11) break;
    pause_ms(pause);
    pause = std::min(pause * 2, 200L);
  }
  return os_error("execve " + program.string(), errno);
}

ChildExit run_child(const std::filesystem::path& program, const std::vector<std::string>& args,
                    const EnvAdditions& additions) {
  Argv argv = make_argv(program, args);
  Argv envp = make_envp(additions);
  const sigset_t stops = stop_signals();
  sigset_t previous;
  pthread_sigmask(SIG_BLOCK, &stops, &previous);
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  sigset_t empty;
  sigemptyset(&empty);
  posix_spawnattr_setsigmask(&attr, &empty);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK);
  pid_t pid = -1;
  const int rc = ::posix_spawn(&pid, argv.data()[0], nullptr, &attr, argv.data(), envp.data());
  posix_spawnattr_destroy(&attr);
  ChildExit exit;
  if (rc != 0) {
    pthread_sigmask(SIG_SETMASK, &previous, nullptr);
    exit.error = std::string("posix_spawn ") + program.string() + ": " + std::strerror(rc);
    return exit;
  }
  for (;;) {
    int status = 0;
    pid_t done = ::waitpid(pid, &status, WNOHANG);
    if (done == pid) {
      exit.code = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
      break;
    }
    if (done < 0 && errno != EINTR) {
      exit.error = std::string("waitpid: ") + std::strerror(errno);
      break;
    }
    timespec tick{0, 50'000'000};
    const int sig = ::sigtimedwait(&stops, nullptr, &tick);
    if (sig > 0) ::kill(pid, sig);
  }
  pthread_sigmask(SIG_SETMASK, &previous, nullptr);
  return exit;
}

std::string write_file_durably(const std::filesystem::path& path, std::string_view text) {
  std::filesystem::path tmp = path;
  tmp += ".tmp-" + std::to_string(::getpid());
  const int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0644);
  if (fd < 0) return os_error("open " + tmp.string(), errno);
  std::string error;
  if (const int e = write_all(fd, text)) error = os_error("write " + tmp.string(), e);
  else if (::fsync(fd) != 0) error = os_error("fsync " + tmp.string(), errno);
  if (::close(fd) != 0 && error.empty()) error = os_error("close " + tmp.string(), errno);
  if (error.empty() && ::rename(tmp.c_str(), path.c_str()) != 0) error = os_error("rename " + tmp.string(), errno);
  if (!error.empty()) {
    ::unlink(tmp.c_str());
    return error;
  }
  // The rename itself lives in the folder: flush that too.
  const std::filesystem::path folder = path.has_parent_path() ? path.parent_path() : ".";
  const int dir = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dir < 0) return os_error("open " + folder.string(), errno);
  if (::fsync(dir) != 0) error = os_error("fsync " + folder.string(), errno);
  ::close(dir);
  return error;
}

std::uint64_t current_pid() { return static_cast<std::uint64_t>(::getpid()); }

bool process_alive(std::uint64_t pid) {
  if (pid == 0 || pid > static_cast<std::uint64_t>(INT32_MAX)) return false;
  return ::kill(static_cast<pid_t>(pid), 0) == 0 || errno == EPERM;
}

void hold_stop_signals() {
  const sigset_t stops = stop_signals();
  pthread_sigmask(SIG_BLOCK, &stops, nullptr);
}

int sleep_or_signal(double seconds) {
  const sigset_t stops = stop_signals();
  timespec now{};
  clock_gettime(CLOCK_MONOTONIC, &now);
  const double deadline = static_cast<double>(now.tv_sec) + now.tv_nsec / 1e9 + seconds;
  for (;;) {
    clock_gettime(CLOCK_MONOTONIC, &now);
    const double left = deadline - (static_cast<double>(now.tv_sec) + now.tv_nsec / 1e9);
    if (left <= 0) return 0;
    timespec wait{};
    wait.tv_sec = static_cast<time_t>(left);
    wait.tv_nsec = static_cast<long>((left - std::floor(left)) * 1e9);
    const int sig = ::sigtimedwait(&stops, nullptr, &wait);
    if (sig > 0) return sig;
    if (errno == EAGAIN) return 0;
    // EINTR: some other signal was handled; wait for the time that is left.
  }
}

}  // namespace quon::os
