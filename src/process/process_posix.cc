#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <map>
#include <mutex>
#include <shared_mutex>
#include <thread>

#include "process/child_start_posix.h"
#include "process/process.h"
#include "process/spawn_gate.h"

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

constexpr std::string_view token_name = "PROCESS_RUN_TOKEN";

// The token a run's child carries with adopt_orphans: "<our pid>:<run serial>".
std::string run_token(std::uint64_t serial) {
  static const std::string owner = std::to_string(::getpid()) + ":";
  return owner + std::to_string(serial);
}

// The child's environment: ours, with each addition replacing a variable of
// the same name; for repeated additions the last one wins. With a token, it
// comes first (found fast in /proc/<pid>/environ) and replaces any inherited one.
// Inherited entries are pointed to, not copied; `owned` keeps the new ones.
std::vector<char*> child_environment(const Command& c, const std::string& token, std::vector<std::string>& owned) {
  const auto& adds = c.environment_additions();
  auto added = [&](const char* entry) {
    const std::string_view name(entry, std::strcspn(entry, "="));
    if (!token.empty() && name == token_name) return true;
    for (const auto& [n, v] : adds)
      if (n == name) return true;
    return false;
  };
  if (!token.empty()) owned.push_back(std::string(token_name) + "=" + token);
  for (std::size_t i = 0; i < adds.size(); ++i) {
    bool later = false;
    for (std::size_t j = i + 1; j < adds.size(); ++j) later |= adds[j].first == adds[i].first;
    if (!later) owned.push_back(adds[i].first + "=" + adds[i].second);
  }
  std::vector<char*> envp;
  if (!token.empty()) envp.push_back(owned.front().data());
  for (char** e = environ; e && *e; ++e)
    if ((adds.empty() && token.empty()) || !added(*e)) envp.push_back(*e);
  for (std::size_t i = token.empty() ? 0 : 1; i < owned.size(); ++i) envp.push_back(owned[i].data());
  envp.push_back(nullptr);
  return envp;
}

// The children being waited for right now (pid, which is also its process
// group, to the run's serial), for terminate_all_running and the orphan sweep.
std::mutex running_mutex;
std::map<pid_t, std::uint64_t> running;
bool terminating = false;
std::atomic<std::uint64_t> next_serial{1};

// adopt_orphans: whether we are the subreaper, and our main thread's
// children list, where the kernel puts the orphans it hands us.
std::atomic<bool> subreaper{false};
int adopted_list_fd = -1;

thread_local std::string leak_report;

void note_leak(const std::string& member) { leak_report += (leak_report.empty() ? "" : ", ") + member; }

// What /proc/<pid>/stat says of a process.
struct ProcStat {
  char state = 0;
  pid_t pgrp = 0;
  std::string comm;  // with its parentheses
};

bool read_stat(pid_t pid, ProcStat& out) {
  char path[64];
  char stat[512];
  std::snprintf(path, sizeof path, "/proc/%ld/stat", static_cast<long>(pid));
  const int fd = ::open(path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  const ssize_t n = ::read(fd, stat, sizeof stat - 1);
  ::close(fd);
  if (n <= 0) return false;
  stat[n] = '\0';
  // "pid (comm) state ppid pgrp ..."; comm may hold spaces and parentheses.
  const char* open_paren = std::strchr(stat, '(');
  const char* close_paren = std::strrchr(stat, ')');
  if (!open_paren || !close_paren) return false;
  long ppid = 0, pgrp = 0;
  if (std::sscanf(close_paren + 1, " %c %ld %ld", &out.state, &ppid, &pgrp) != 3) return false;
  out.pgrp = static_cast<pid_t>(pgrp);
  out.comm.assign(open_paren, close_paren + 1);
  return true;
}

// Processes other than its leader still alive in process group `pgid`, each
// as "pid (command)": a scan of all of /proc, made only once something is
// known to be there.
std::vector<std::string> group_members(pid_t pgid) {
  std::vector<std::string> found;
  DIR* dir = ::opendir("/proc");
  if (!dir) return found;
  while (dirent* d = ::readdir(dir)) {
    char* end = nullptr;
    const long pid = std::strtol(d->d_name, &end, 10);
    if (*end != '\0' || pid <= 0 || pid == pgid) continue;
    ProcStat st;
    if (read_stat(static_cast<pid_t>(pid), st) && st.pgrp == pgid && st.state != 'Z')
      found.push_back(std::to_string(pid) + " " + st.comm);
  }
  ::closedir(dir);
  return found;
}

// Kills process group `pgid`. With `record`, first notes on this thread's
// leak report who other than its leader was in it. The caller makes sure the
// group id is still ours: its leader unreaped, or members known to be there
// (a group id is not reused while the group has members).
void end_group(pid_t pgid, bool record) {
  if (record)
    for (const auto& member : group_members(pgid)) note_leak(member);
  ::kill(-pgid, SIGKILL);
}

// Waits for `pid` to end and reaps it; 0 or the waitid error.
int reap(pid_t pid, siginfo_t& info) {
  int rc;
  while ((rc = ::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED)) != 0 && errno == EINTR) {}
  return rc == 0 ? 0 : errno;
}

// The pids the kernel lists as children of our main thread (where adopted
// orphans go). Empty when there are none or the list cannot be read.
std::vector<pid_t> main_thread_children() {
  std::vector<pid_t> pids;
  if (adopted_list_fd < 0) return pids;
  char buffer[4096];
  std::string text;
  for (off_t at = 0;;) {
    const ssize_t n = ::pread(adopted_list_fd, buffer, sizeof buffer, at);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    text.append(buffer, static_cast<std::size_t>(n));
    at += n;
    if (static_cast<std::size_t>(n) < sizeof buffer) break;
  }
  const char* p = text.c_str();
  while (*p) {
    char* end = nullptr;
    const long pid = std::strtol(p, &end, 10);
    if (end == p) break;
    pids.push_back(static_cast<pid_t>(pid));
    p = end;
  }
  return pids;
}

// Children of ours that no run started: adopted orphans (and nothing else,
// for a program that follows adopt_orphans' rule). The cheap test before any
// per-process look.
bool have_adopted(const std::vector<pid_t>& children) {
  std::lock_guard lock(running_mutex);
  for (pid_t pid : children)
    if (!running.contains(pid)) return true;
  return false;
}

// The run serial in the token of `pid`'s environment, when it carries one of
// ours; 0 otherwise.
std::uint64_t token_serial(pid_t pid) {
  char path[64];
  std::snprintf(path, sizeof path, "/proc/%ld/environ", static_cast<long>(pid));
  const int fd = ::open(path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return 0;
  std::string env;
  char buffer[1 << 14];
  for (;;) {
    const ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    env.append(buffer, static_cast<std::size_t>(n));
  }
  ::close(fd);
  const std::string prefix = std::string(token_name) + "=" + std::to_string(::getpid()) + ":";
  for (std::size_t at = 0; at < env.size();) {
    const std::size_t end = std::min(env.find('\0', at), env.size());
    std::string_view entry(env.data() + at, end - at);
    if (entry.starts_with(prefix)) return std::strtoull(entry.data() + prefix.size(), nullptr, 10);
    at = end + 1;
  }
  return 0;
}

// Ends the adopted orphans that belong to the run `serial`: those carrying its
// token, and those that no other running run can claim (by token, or by being
// in its child's group). Each is noted on this thread's leak report, killed
// and reaped by its pid; their own children, adopted in turn as they die, are
// swept the same way. Orphans of runs still going are left to those runs.
// Adopted zombies are reaped on the way. Starts are held off meanwhile, so
// every unregistered child is an adopted one.
void sweep_adopted(std::uint64_t serial) {
  if (!subreaper.load(std::memory_order_relaxed)) return;
  if (!have_adopted(main_thread_children())) return;
  std::lock_guard gate(detail::spawn_gate());
  for (bool acted = true; acted;) {
    acted = false;
    for (pid_t pid : main_thread_children()) {
      std::map<pid_t, std::uint64_t> others;
      {
        std::lock_guard lock(running_mutex);
        if (running.contains(pid)) continue;
        others = running;
      }
      ProcStat st;
      if (!read_stat(pid, st)) continue;
      siginfo_t info{};
      if (st.state == 'Z') {
        reap(pid, info);
        acted = true;
        continue;
      }
      const std::uint64_t owner = token_serial(pid);
      bool claimed = false;
      for (const auto& [child, run] : others)
        if (run != serial && (owner == run || (owner == 0 && st.pgrp == child))) claimed = true;
      if (claimed) continue;
      note_leak(std::to_string(pid) + " " + st.comm);
      ::kill(pid, SIGKILL);
      reap(pid, info);
      acted = true;
    }
  }
}

class Spawned {
 public:
  Spawned(pid_t pid, std::uint64_t serial) : pid_(pid) {
    std::lock_guard lock(running_mutex);
    running.emplace(pid_, serial);
    if (terminating) ::kill(-pid_, SIGKILL);
  }
  ~Spawned() {
    std::lock_guard lock(running_mutex);
    running.erase(pid_);
  }
  Spawned(const Spawned&) = delete;
  Spawned& operator=(const Spawned&) = delete;

 private:
  pid_t pid_;
};

// Starts the child and registers it (both under the gate's shared side, so an
// orphan sweep never sees a child of ours that is not yet registered).
std::optional<pid_t> spawn(const Command& c, std::uint64_t serial, int in, int out, int err,
                           std::optional<Spawned>& registered, RunError& error) {
  std::vector<std::string> args;
  args.push_back(c.program().string());
  args.insert(args.end(), c.arguments().begin(), c.arguments().end());
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  std::vector<std::string> owned;
  std::vector<char*> envp = child_environment(
      c, subreaper.load(std::memory_order_relaxed) ? run_token(serial) : std::string(), owned);

  const detail::ChildStart start{argv[0], argv.data(), envp.data(), in, out, err};
  std::variant<pid_t, detail::StartFailure> started;
  // ETXTBSY: a program file written by something other than a holder of the
  // ProgramWriteLock (another program, or code that bypasses it) may still be
  // open for writing somewhere for a moment. Retry with a growing pause, a
  // bounded number of times.
  auto pause = std::chrono::milliseconds(1);
  for (int attempt = 0; attempt < 12; ++attempt) {
    {
      std::shared_lock gate(detail::spawn_gate());
      started = detail::start_child(start);
      if (const pid_t* pid = std::get_if<pid_t>(&started)) registered.emplace(*pid, serial);
    }
    const auto* failure = std::get_if<detail::StartFailure>(&started);
    if (!failure || failure->error != ETXTBSY) break;
    std::this_thread::sleep_for(pause);
    pause = std::min(pause * 2, std::chrono::milliseconds(200));
  }
  if (const auto* failure = std::get_if<detail::StartFailure>(&started)) {
    error = os_error(failure->step + (" " + c.program().string()), failure->error);
    return std::nullopt;
  }
  return std::get<pid_t>(started);
}

// One output stream, read straight into memory that nothing fills first.
// Small output goes into the string itself (grown geometrically); past
// `mapped_from` it moves to an anonymous mapping that grows in place
// (mremap: no copy, no second buffer), copied once into an exact-size string
// at the end while the mapping is released piece by piece, so the peak stays
// close to the captured size.
class Capture {
 public:
  Capture() = default;
  Capture(const Capture&) = delete;
  Capture& operator=(const Capture&) = delete;
  ~Capture() {
    if (map_) ::munmap(map_, map_capacity_);
  }

  // Reads what is available on `fd`; false at end of stream or on a read
  // error (the stream then counts as ended).
  bool drain(int fd) {
    for (;;) {
      ssize_t n;
      // A chatty child gets a larger pipe (fewer wake-ups, longer reads), once
      // it has filled the default one; a quiet one costs nothing for it.
      if (!pipe_enlarged_ && size() >= (64u << 10)) {
        pipe_enlarged_ = true;
        ::fcntl(fd, F_SETPIPE_SZ, 1 << 20);  // best effort
      }
      if (mapping_failed_ || (!map_ && small_.size() < mapped_from)) {
        n = read_into_string(fd);
      } else {
        if ((!map_ && !start_mapping()) || (map_capacity_ - map_size_ < min_room && !grow_mapping())) {
          mapping_failed_ = true;  // keep what is mapped; read the rest into the string
          continue;
        }
        n = ::read(fd, map_ + map_size_, map_capacity_ - map_size_);
        if (n > 0) map_size_ += static_cast<std::size_t>(n);
      }
      if (n > 0) continue;
      if (n == 0) return false;
      if (errno == EINTR) continue;
      return errno == EAGAIN || errno == EWOULDBLOCK;
    }
  }

  std::string take() {
    if (!map_) return std::move(small_);
    std::string out;
    // The string holds what came before the mapping (`mapped_from` bytes or
    // so) and, if growing the mapping failed, what came after it.
    const std::size_t prefix = std::min(small_.size(), prefix_size_);
    const std::size_t suffix = small_.size() - prefix;
    out.resize_and_overwrite(small_.size() + map_size_, [&](char* p, std::size_t n) {
      advise_huge(p, n);
      std::memcpy(p, small_.data(), prefix);
      std::memcpy(p + prefix + map_size_, small_.data() + prefix, suffix);
      // Copy in pieces, unmapping each copied piece at once.
      constexpr std::size_t piece = 8u << 20;
      std::size_t done = 0;
      while (done < map_size_) {
        const std::size_t len = std::min(piece, map_size_ - done);
        std::memcpy(p + prefix + done, map_ + done, len);
        done += len;
        if (len == piece) ::munmap(map_ + done - len, len);
      }
      const std::size_t unmapped = map_size_ / piece * piece;
      ::munmap(map_ + unmapped, map_capacity_ - unmapped);
      map_ = nullptr;
      return n;
    });
    small_.clear();
    return out;
  }

 private:
  static constexpr std::size_t mapped_from = 1u << 20;
  static constexpr std::size_t min_room = 256u << 10;

  static void advise_huge(void* p, std::size_t n) {
    const std::size_t page = 2u << 20;
    auto begin = (reinterpret_cast<std::uintptr_t>(p) + page - 1) / page * page;
    auto end = (reinterpret_cast<std::uintptr_t>(p) + n) / page * page;
    if (end > begin) ::madvise(reinterpret_cast<void*>(begin), end - begin, MADV_HUGEPAGE);
  }

  ssize_t read_into_string(int fd) {
    const std::size_t size = small_.size();
    if (small_.capacity() - size < 4096) small_.reserve(std::max<std::size_t>(size * 2, 16384));
    ssize_t n = 0;
    small_.resize_and_overwrite(small_.capacity(), [&](char* p, std::size_t capacity) {
      n = ::read(fd, p + size, capacity - size);
      return size + static_cast<std::size_t>(std::max<ssize_t>(n, 0));
    });
    return n;
  }

  bool start_mapping() {
    const std::size_t capacity = 16u << 20;
    void* p = ::mmap(nullptr, capacity, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
    if (p == MAP_FAILED) return false;
    map_ = static_cast<char*>(p);
    map_capacity_ = capacity;
    prefix_size_ = small_.size();
    advise_huge(map_, map_capacity_);
    return true;
  }

  bool grow_mapping() {
    const std::size_t capacity = map_capacity_ * 2;
    void* p = ::mremap(map_, map_capacity_, capacity, MREMAP_MAYMOVE);
    if (p == MAP_FAILED) return false;
    map_ = static_cast<char*>(p);
    map_capacity_ = capacity;
    advise_huge(map_, map_capacity_);
    return true;
  }

  std::size_t size() const { return small_.size() + map_size_; }

  std::string small_;
  bool pipe_enlarged_ = false;
  std::size_t prefix_size_ = 0;
  bool mapping_failed_ = false;
  char* map_ = nullptr;
  std::size_t map_size_ = 0;
  std::size_t map_capacity_ = 0;
};

int pidfd_open(pid_t pid) { return static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)); }

bool has_exited(pid_t pid) {
  siginfo_t info{};
  if (::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT) != 0) return errno == ECHILD;
  return info.si_pid == pid;
}

bool is_terminating() {
  std::lock_guard lock(running_mutex);
  return terminating;
}

}  // namespace

std::string RunError::describe() const {
  return operation + ": " + message + " (os error " + std::to_string(code) + ", " + kind + ")";
}

std::variant<RunResult, RunError> run(const Command& command) {
  // The time limit counts from the call, so that a slow start eats into it.
  const auto start = Clock::now();
  Fd in_r, in_w, out_r, out_w, err_r, err_w;
  int err = 0;
  if (!make_pipe(in_r, in_w, err) || !make_pipe(out_r, out_w, err) || !make_pipe(err_r, err_w, err))
    return os_error("pipe2", err);
  RunError error;
  const std::uint64_t serial = next_serial.fetch_add(1, std::memory_order_relaxed);
  std::optional<Spawned> registered;
  const auto spawned = spawn(command, serial, in_r.get(), out_w.get(), err_w.get(), registered, error);
  if (!spawned) return error;
  const pid_t pid = *spawned;
  // Only the child holds these now; standard input reads end of file.
  in_r.reset();
  in_w.reset();
  out_w.reset();
  err_w.reset();
  for (int fd : {out_r.get(), err_r.get()}) ::fcntl(fd, F_SETFL, O_RDONLY | O_NONBLOCK);
  Fd pidfd(pidfd_open(pid));

  RunResult result;
  Capture out_capture, err_capture;
  std::optional<Clock::time_point> deadline;
  if (command.limit()) deadline = start + *command.limit();
  bool exited = false, out_open = true, err_open = true, killed = false;
  std::optional<Clock::time_point> stop_reading_at;

  while (out_open || err_open || !exited) {
    const auto now = Clock::now();
    if (!exited && deadline && now >= *deadline && !killed) {
      end_group(pid, /*record=*/false);
      killed = true;
      result.timed_out = true;
    }
    if (exited && (out_open || err_open)) {
      if (!stop_reading_at) stop_reading_at = now + output_grace;
      if (now >= *stop_reading_at) {
        if (killed) break;  // read what the ended group left; give up on the rest
        result.output_held_open = true;
        // Escaped or not, the holders are adopted descendants with
        // adopt_orphans: noted and ended by the sweep first. The child is a
        // zombie, so the group id is still its own.
        sweep_adopted(serial);
        end_group(pid, /*record=*/!subreaper);
        killed = true;
        stop_reading_at = now + output_grace;
      }
    }
    // Wake at the next moment something is due: the limit or the grace end.
    std::optional<Clock::time_point> wake;
    if (!exited && deadline && !killed) wake = *deadline;
    if (stop_reading_at) wake = wake ? std::min(*wake, *stop_reading_at) : *stop_reading_at;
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
        const auto soon = now + std::chrono::milliseconds(10);
        wake = wake ? std::min(*wake, soon) : soon;
      }
    }
    timespec timeout{};
    if (wake) {
      const auto left = std::max(Clock::duration::zero(), *wake - now);
      const auto secs = std::chrono::duration_cast<std::chrono::seconds>(left);
      timeout.tv_sec = secs.count();
      timeout.tv_nsec = std::chrono::duration_cast<std::chrono::nanoseconds>(left - secs).count();
    }
    int ready = ::ppoll(fds, n, wake ? &timeout : nullptr, nullptr);
    if (ready < 0) {
      if (errno == EINTR) continue;
      const int saved = errno;
      end_group(pid, /*record=*/false);
      siginfo_t info{};
      reap(pid, info);
      sweep_adopted(serial);
      return os_error("poll", saved);
    }
    if (out_i >= 0 && fds[out_i].revents) out_open = out_capture.drain(out_r.get());
    if (err_i >= 0 && fds[err_i].revents) err_open = err_capture.drain(err_r.get());
    if (!exited && (pid_i >= 0 ? fds[pid_i].revents != 0 : has_exited(pid))) {
      exited = true;
      // Ended by its limit or an interrupt: whatever escaped its group goes
      // now, not after the grace (with adopt_orphans; they are ours by now).
      if (killed || is_terminating()) sweep_adopted(serial);
    }
  }

  siginfo_t info{};
  if (killed) {
    // The group was ended already; end whatever joined it since, while the
    // unreaped child still holds the group id.
    ::kill(-pid, SIGKILL);
  }
  if (const int rc = reap(pid, info); rc != 0) return os_error("waitid " + std::to_string(pid), rc);
  // Descendants that outlived the child: with adopt_orphans they are all
  // adopted by us (one read of a short list tells); and whatever is still in
  // the child's group keeps the group id alive, so one kill(pgid, 0) tells
  // whether a scan is needed. Nothing there costs two system calls.
  sweep_adopted(serial);
  if (::kill(-pid, 0) == 0) end_group(pid, /*record=*/!killed);
  if (info.si_code == CLD_EXITED) result.exit_code = info.si_status;
  else result.signal = info.si_status;
  result.stdout_bytes = out_capture.take();
  result.stderr_bytes = err_capture.take();
  return result;
}

void terminate_all_running() {
  std::lock_guard lock(running_mutex);
  terminating = true;
  for (const auto& [pgid, serial] : running) ::kill(-pgid, SIGKILL);
}

std::string take_leak_report() { return std::exchange(leak_report, std::string()); }

std::optional<RunError> adopt_orphans() {
  if (subreaper.load()) return std::nullopt;
  if (::prctl(PR_SET_CHILD_SUBREAPER, 1) != 0) return os_error("prctl PR_SET_CHILD_SUBREAPER", errno);
  const std::string list = "/proc/" + std::to_string(::getpid()) + "/task/" + std::to_string(::getpid()) + "/children";
  adopted_list_fd = ::open(list.c_str(), O_RDONLY | O_CLOEXEC);
  if (adopted_list_fd < 0) {
    const int saved = errno;
    ::prctl(PR_SET_CHILD_SUBREAPER, 0);
    return os_error("open " + list, saved);
  }
  subreaper.store(true);
  return std::nullopt;
}

bool adopting_orphans() { return subreaper.load(); }

}  // namespace process
