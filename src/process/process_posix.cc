#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <mutex>
#include <set>
#include <thread>

#include "process/process.h"

extern char** environ;

namespace process {
namespace {

using Clock = std::chrono::steady_clock;

RunError os_error(std::string operation, int err) {
  const char* name = strerrorname_np(err);
  return RunError{std::move(operation), err, name ? name : "E?", std::strerror(err)};
}

class Fd {
 public:
  Fd() = default;
  explicit Fd(int fd) : fd_(fd) {}
  Fd(Fd&& o) noexcept : fd_(std::exchange(o.fd_, -1)) {}
  Fd& operator=(Fd&& o) noexcept {
    reset();
    fd_ = std::exchange(o.fd_, -1);
    return *this;
  }
  ~Fd() { reset(); }
  int get() const { return fd_; }
  void reset() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }

 private:
  int fd_ = -1;
};

// A pipe whose both ends are close-on-exec and at 3 or above, so that dup2
// onto 0..2 in the child never clobbers another of its ends.
bool make_pipe(Fd& read_end, Fd& write_end, int& err) {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) {
    err = errno;
    return false;
  }
  for (int& fd : fds) {
    if (fd < 3) {
      int moved = ::fcntl(fd, F_DUPFD_CLOEXEC, 3);
      int saved = errno;
      ::close(fd);
      if (moved < 0) {
        err = saved;
        return false;
      }
      fd = moved;
    }
  }
  read_end = Fd(fds[0]);
  write_end = Fd(fds[1]);
  return true;
}

// The child's environment: ours, with each addition replacing a variable of
// the same name; for repeated additions the last one wins.
std::vector<std::string> child_environment(const Command& c) {
  const auto& adds = c.environment_additions();
  auto name_of = [](std::string_view entry) { return entry.substr(0, entry.find('=')); };
  auto added = [&](std::string_view name) {
    for (const auto& [n, v] : adds)
      if (n == name) return true;
    return false;
  };
  std::vector<std::string> env;
  for (char** e = environ; e && *e; ++e)
    if (!added(name_of(*e))) env.emplace_back(*e);
  for (std::size_t i = 0; i < adds.size(); ++i) {
    bool later = false;
    for (std::size_t j = i + 1; j < adds.size(); ++j) later |= adds[j].first == adds[i].first;
    if (!later) env.push_back(adds[i].first + "=" + adds[i].second);
  }
  return env;
}

// Process groups of the children being waited for, for terminate_all_running.
std::mutex running_mutex;
std::set<pid_t> running_groups;
bool terminating = false;

thread_local std::string leak_report;

// Processes other than its leader still in process group `pgid` (Linux
// /proc), each as "pid (command)". Plain reads: this runs after every child.
std::vector<std::string> group_members(pid_t pgid) {
  std::vector<std::string> found;
  DIR* dir = ::opendir("/proc");
  if (!dir) return found;
  char path[64];
  char stat[512];
  while (dirent* d = ::readdir(dir)) {
    char* end = nullptr;
    const long pid = std::strtol(d->d_name, &end, 10);
    if (*end != '\0' || pid <= 0 || pid == pgid) continue;
    std::snprintf(path, sizeof path, "/proc/%ld/stat", pid);
    const int fd = ::open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0) continue;
    const ssize_t n = ::read(fd, stat, sizeof stat - 1);
    ::close(fd);
    if (n <= 0) continue;
    stat[n] = '\0';
    // "pid (comm) state ppid pgrp ..."; comm may hold spaces and parentheses.
    const char* open_paren = std::strchr(stat, '(');
    const char* close_paren = std::strrchr(stat, ')');
    if (!open_paren || !close_paren) continue;
    char state = 0;
    long ppid = 0, pgrp = 0;
    if (std::sscanf(close_paren + 1, " %c %ld %ld", &state, &ppid, &pgrp) != 3) continue;
    if (pgrp == pgid && state != 'Z')
      found.push_back(std::to_string(pid) + " " + std::string(open_paren, close_paren + 1));
  }
  ::closedir(dir);
  return found;
}

// Kills process group `pgid` (led by the child `pgid`, still unreaped). With
// `record`, first notes on this thread's leak report who else was in it.
void end_group(pid_t pgid, bool record) {
  if (record)
    for (const auto& member : group_members(pgid)) leak_report += (leak_report.empty() ? "" : ", ") + member;
  ::kill(-pgid, SIGKILL);
}

// Waits for `pid` to end and reaps it; 0 or the waitid error.
int reap(pid_t pid, siginfo_t& info) {
  int rc;
  while ((rc = ::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED)) != 0 && errno == EINTR) {}
  return rc == 0 ? 0 : errno;
}

class Spawned {
 public:
  Spawned(pid_t pid) : pid_(pid) {
    std::lock_guard lock(running_mutex);
    running_groups.insert(pid_);
    if (terminating) ::kill(-pid_, SIGKILL);
  }
  ~Spawned() {
    std::lock_guard lock(running_mutex);
    running_groups.erase(pid_);
  }

 private:
  pid_t pid_;
};

std::optional<pid_t> spawn(const Command& c, int in, int out, int err, RunError& error) {
  std::vector<std::string> args;
  args.push_back(c.program().string());
  args.insert(args.end(), c.arguments().begin(), c.arguments().end());
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  std::vector<std::string> env = child_environment(c);
  std::vector<char*> envp;
  for (auto& e : env) envp.push_back(e.data());
  envp.push_back(nullptr);

  posix_spawn_file_actions_t actions;
  posix_spawnattr_t attr;
  posix_spawn_file_actions_init(&actions);
  posix_spawnattr_init(&attr);
  posix_spawn_file_actions_adddup2(&actions, in, 0);
  posix_spawn_file_actions_adddup2(&actions, out, 1);
  posix_spawn_file_actions_adddup2(&actions, err, 2);
  posix_spawn_file_actions_addclosefrom_np(&actions, 3);
  sigset_t mask;
  sigemptyset(&mask);
  posix_spawnattr_setsigmask(&attr, &mask);
  sigset_t defaults;
  sigfillset(&defaults);
  sigdelset(&defaults, SIGKILL);
  sigdelset(&defaults, SIGSTOP);
  posix_spawnattr_setsigdefault(&attr, &defaults);
  posix_spawnattr_setpgroup(&attr, 0);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETPGROUP);

  pid_t pid = -1;
  int rc = 0;
  // ETXTBSY: another thread may be starting a child at the moment a program
  // file we wrote still has a write descriptor open in its vfork window.
  // That window is short; retry with a growing pause, a bounded number of times.
  auto pause = std::chrono::milliseconds(1);
  for (int attempt = 0; attempt < 12; ++attempt) {
    rc = ::posix_spawn(&pid, argv[0], &actions, &attr, argv.data(), envp.data());
    if (rc != ETXTBSY) break;
    std::this_thread::sleep_for(pause);
    pause = std::min(pause * 2, std::chrono::milliseconds(200));
  }
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attr);
  if (rc != 0) {
    error = os_error("posix_spawn " + c.program().string(), rc);
    return std::nullopt;
  }
  return pid;
}

// Reads what is available on `fd` into `sink`; returns false at end of stream
// or on a read error (the stream then counts as ended).
bool drain(int fd, std::string& sink) {
  char buffer[1 << 16];
  for (;;) {
    const ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n > 0) {
      sink.append(buffer, static_cast<std::size_t>(n));
      continue;
    }
    if (n == 0) return false;
    if (errno == EINTR) continue;
    return errno == EAGAIN || errno == EWOULDBLOCK;
  }
}

int pidfd_open(pid_t pid) { return static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)); }

bool has_exited(pid_t pid) {
  siginfo_t info{};
  if (::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT) != 0) return errno == ECHILD;
  return info.si_pid == pid;
}

}  // namespace

std::string RunError::describe() const {
  return operation + ": " + message + " (os error " + std::to_string(code) + ", " + kind + ")";
}

std::variant<RunResult, RunError> run(const Command& command) {
  Fd in_r, in_w, out_r, out_w, err_r, err_w;
  int err = 0;
  if (!make_pipe(in_r, in_w, err) || !make_pipe(out_r, out_w, err) || !make_pipe(err_r, err_w, err))
    return os_error("pipe2", err);
  RunError error;
  const auto pid = spawn(command, in_r.get(), out_w.get(), err_w.get(), error);
  if (!pid) return error;
  Spawned registered(*pid);
  // Only the child holds these now; standard input reads end of file.
  in_r.reset();
  in_w.reset();
  out_w.reset();
  err_w.reset();
  for (int fd : {out_r.get(), err_r.get()}) {
    ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK);
    ::fcntl(fd, F_SETPIPE_SZ, 1 << 20);  // fewer wake-ups for chatty children; best effort
  }
  Fd pidfd(pidfd_open(*pid));

  RunResult result;
  const auto start = Clock::now();
  std::optional<Clock::time_point> deadline;
  if (command.limit()) deadline = start + *command.limit();
  bool exited = false, out_open = true, err_open = true, killed = false;
  std::optional<Clock::time_point> stop_reading_at;

  while (out_open || err_open || !exited) {
    const auto now = Clock::now();
    if (!exited && deadline && now >= *deadline && !killed) {
      end_group(*pid, /*record=*/false);
      killed = true;
      result.timed_out = true;
    }
    if (exited && (out_open || err_open)) {
      if (!stop_reading_at) stop_reading_at = now + output_grace;
      if (now >= *stop_reading_at) {
        if (killed) break;  // read what the ended group left; give up on the rest
        result.output_held_open = true;
        end_group(*pid, /*record=*/true);
        killed = true;
        stop_reading_at = now + output_grace;
      }
    }
    // Wake at the next moment something is due: the limit or the grace end.
    int timeout_ms = -1;
    auto until = [&](Clock::time_point t) {
      auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(t - now).count() + 1;
      timeout_ms = timeout_ms < 0 ? static_cast<int>(ms) : std::min(timeout_ms, static_cast<int>(ms));
    };
    if (!exited && deadline && !killed) until(*deadline);
    if (stop_reading_at) until(*stop_reading_at);
    pollfd fds[3];
    nfds_t n = 0;
    int out_i = -1, err_i = -1, pid_i = -1;
    if (out_open) { out_i = static_cast<int>(n); fds[n++] = {out_r.get(), POLLIN, 0}; }
    if (err_open) { err_i = static_cast<int>(n); fds[n++] = {err_r.get(), POLLIN, 0}; }
    if (!exited) {
      if (pidfd.get() >= 0) {
        pid_i = static_cast<int>(n);
        fds[n++] = {pidfd.get(), POLLIN, 0};
      } else {
        // No pidfd (old kernel): look for the exit now and then.
        timeout_ms = timeout_ms < 0 ? 10 : std::min(timeout_ms, 10);
      }
    }
    int ready = ::poll(fds, n, timeout_ms);
    if (ready < 0) {
      if (errno == EINTR) continue;
      const int saved = errno;
      end_group(*pid, /*record=*/false);
      siginfo_t info{};
      reap(*pid, info);
      return os_error("poll", saved);
    }
    if (out_i >= 0 && fds[out_i].revents) out_open = drain(out_r.get(), result.stdout_bytes);
    if (err_i >= 0 && fds[err_i].revents) err_open = drain(err_r.get(), result.stderr_bytes);
    if (!exited && (pid_i >= 0 ? fds[pid_i].revents != 0 : has_exited(*pid))) exited = true;
  }

  // The child is a zombie now, so its process group id cannot be reused:
  // end whatever it left behind in the group, then reap it.
  end_group(*pid, /*record=*/!killed);
  siginfo_t info{};
  if (const int rc = reap(*pid, info); rc != 0) return os_error("waitid " + std::to_string(*pid), rc);
  if (info.si_code == CLD_EXITED) result.exit_code = info.si_status;
  else result.signal = info.si_status;
  return result;
}

void terminate_all_running() {
  std::lock_guard lock(running_mutex);
  terminating = true;
  for (pid_t pgid : running_groups) ::kill(-pgid, SIGKILL);
}

std::string take_leak_report() { return std::exchange(leak_report, std::string()); }

}  // namespace process
