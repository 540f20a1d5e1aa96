// The POSIX process runner's portable core: pipes, the wait loop, captures,
// time limits, process groups and interrupts. What differs by system or
// flavour comes through process/posix_parts.h.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <limits>
#include <map>
#include <mutex>
#include <new>
#include <shared_mutex>
#include <thread>
#include <unordered_map>

#include "platform/printable.h"
#include "process/posix_parts.h"
#include "process/process.h"
#include "process/read_faults.h"
#include "process/spawn_gate.h"

extern char** environ;

namespace process {
namespace detail {
namespace {

thread_local std::string leak_report;

std::mutex unattributed_mutex;
std::string unattributed_report;

}  // namespace

void note_leak(const std::string& member) { leak_report += (leak_report.empty() ? "" : ", ") + member; }

void note_unattributed(const std::string& member) {
  std::lock_guard lock(unattributed_mutex);
  unattributed_report += (unattributed_report.empty() ? "" : ", ") + member;
}

// The name is the process's own choice: escaped, so that it cannot break or
// forge a line of the report.
std::string describe_process(const ProcessInfo& p) { return std::to_string(p.pid) + " " + platform::printable(p.comm); }

}  // namespace detail

namespace {

using Clock = std::chrono::steady_clock;
using namespace detail;

RunError os_error(std::string operation, int err) {
  return RunError{std::move(operation), err, error_name(err), std::strerror(err)};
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

// A pipe whose both ends are close-on-exec and at 3 or above, so that placing
// them on 0..2 in the child never clobbers another of its ends.
bool open_pipe(Fd& read_end, Fd& write_end, int& err, const char*& operation) {
  int fds[2];
  if ((err = detail::make_pipe(fds, operation)) != 0) return false;
  for (int& fd : fds) {
    if (fd < 3) {
      int moved = ::fcntl(fd, F_DUPFD_CLOEXEC, 3);
      int saved = errno;
      ::close(fd);
      if (moved < 0) {
        ::close(fds[0] == fd ? fds[1] : fds[0]);
        err = saved;
        operation = "fcntl";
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
// the same name; for repeated additions the last one wins. Inherited entries
// are pointed to, not copied; `owned` keeps the new ones. One hash lookup per
// entry, however many there are.
std::vector<char*> child_environment(const Command& c, std::vector<std::string>& owned) {
  const auto& adds = c.environment_additions();
  std::unordered_map<std::string_view, std::size_t> last;  // name -> its last addition
  last.reserve(adds.size());
  for (std::size_t i = 0; i < adds.size(); ++i) last[adds[i].first] = i;
  owned.reserve(last.size());
  for (std::size_t i = 0; i < adds.size(); ++i)
    if (last.find(adds[i].first)->second == i) owned.push_back(adds[i].first + "=" + adds[i].second);
  std::vector<char*> envp;
  for (char** e = environ; e && *e; ++e)
    if (last.empty() || !last.contains(std::string_view(*e, std::strcspn(*e, "=")))) envp.push_back(*e);
  for (auto& entry : owned) envp.push_back(entry.data());
  envp.push_back(nullptr);
  return envp;
}

// The runs going right now (by serial), for terminate_all_running: each
// child's pid (its process group) and whether it is reaped (its pid may be
// another process's then).
struct Run {
  pid_t pid = 0;
  bool reaped = false;
};
std::mutex running_mutex;
std::map<std::uint64_t, Run> running;
bool terminating = false;
std::atomic<std::uint64_t> next_serial{1};

// Processes other than its leader still alive in process group `pgid`, each
// as "pid (command)": a look at the whole process list, made only once
// something is known to be there.
std::vector<std::string> group_members(pid_t pgid) {
  std::vector<std::string> found;
  for (const ProcessInfo& p : list_processes())
    if (p.pgid == pgid && p.pid != pgid && !p.zombie) found.push_back(describe_process(p));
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

// Waits for `pid` to end and reaps it; 0 or the waitpid error.
int reap(pid_t pid, int& status) {
  int rc;
  while ((rc = ::waitpid(pid, &status, 0)) < 0 && errno == EINTR) {}
  return rc < 0 ? errno : 0;
}

class Spawned {
 public:
  Spawned(pid_t pid, std::uint64_t serial) : serial_(serial) {
    std::lock_guard lock(running_mutex);
    running.emplace(serial, Run{pid, false});
    if (terminating) ::kill(-pid, SIGKILL);
  }
  ~Spawned() {
    std::lock_guard lock(running_mutex);
    running.erase(serial_);
  }
  Spawned(const Spawned&) = delete;
  Spawned& operator=(const Spawned&) = delete;

  void mark_reaped() {
    std::lock_guard lock(running_mutex);
    running[serial_].reaped = true;
  }

 private:
  std::uint64_t serial_;
};

// Starts the child and registers it (both under the gate's shared side, so
// that whoever holds the gate alone never sees a child of ours that is not
// yet registered).
std::optional<pid_t> spawn(const Command& c, std::uint64_t serial, int in, int out, int err, RunLeaks& leaks,
                           std::optional<Spawned>& registered, RunError& error) {
  std::vector<std::string> args;
  args.push_back(c.program().string());
  args.insert(args.end(), c.arguments().begin(), c.arguments().end());
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  std::vector<std::string> owned;
  std::vector<char*> envp = child_environment(c, owned);

  static const pid_t self = ::getpid();
  ChildStart start{argv[0], argv.data(), envp.data(), in, out, err, self, -1, -1, nullptr};
  std::variant<pid_t, StartFailure> started;
  // ETXTBSY: a program file written by something other than a holder of the
  // ProgramWriteLock (another program, or code that bypasses it) may still be
  // open for writing somewhere for a moment. Retry with a growing pause, a
  // bounded number of times.
  auto pause = std::chrono::milliseconds(1);
  for (int attempt = 0; attempt < 12; ++attempt) {
    {
      std::shared_lock gate(spawn_gate());
      leaks.before_start(start);
      started = start_child(start);
      if (const pid_t* pid = std::get_if<pid_t>(&started)) {
        leaks.started(*pid);
        registered.emplace(*pid, serial);
      }
    }
    const auto* failure = std::get_if<StartFailure>(&started);
    if (!failure || failure->error != ETXTBSY) break;
    std::this_thread::sleep_for(pause);
    pause = std::min(pause * 2, std::chrono::milliseconds(200));
  }
  if (const auto* failure = std::get_if<StartFailure>(&started)) {
    error = os_error(failure->step + (" " + c.program().string()), failure->error);
    return std::nullopt;
  }
  leaks.after_start();
  return std::get<pid_t>(started);
}

// One output stream, read straight into the string that becomes the result:
// nothing is copied at the end and no page is filled before the read does.
// The string grows geometrically. Where the flavour advises huge pages, past
// `reserved_from` it jumps to a large capacity (`reserve_at_least`, or four
// times its size) that is address space only until the reads reach it, with
// huge-page advice on its aligned part, so a big capture is copied once at
// most, early, and its memory comes in 2 MiB pages where the system has
// them, mapped ahead of the reads (populate_ahead) instead of page by page.
// With an output limit the string never holds more than the limit and one
// byte (the byte that tells the limit was passed) and never reserves more;
// once it is passed, later reads go to a scrap buffer and are dropped.
class Capture {
 public:
  Capture(OutputStream stream, std::optional<std::size_t> limit)
      : stream_(stream),
        limit_(limit.value_or(std::numeric_limits<std::size_t>::max())),
        keep_(limit_ == std::numeric_limits<std::size_t>::max() ? limit_ : limit_ + 1) {}

  // Reads what is available on `fd`; false once the stream has ended or its
  // reading failed (see failed()).
  bool drain(int fd) {
    for (;;) {
      // A chatty child may get a larger pipe (fewer wake-ups, longer reads),
      // once it has filled the default one; a quiet one costs nothing for it.
      if (!pipe_enlarged_ && received_ >= (64u << 10)) {
        pipe_enlarged_ = true;
        enlarge_pipe(fd);
      }
      int error = 0;
      const ssize_t n = over_ ? drop_some(fd, error) : keep_some(fd, error);
      if (error == 0 && n > 0) continue;
      if (error == 0) return false;
      if (error == EINTR) continue;
      if (error == EAGAIN || error == EWOULDBLOCK) return true;
      // What was read before is no part of the result; its memory goes now.
      failed_ = true;
      text_ = std::string();
      return false;
    }
  }

  // Whether a read failed (not the stream's end): the stream counts as empty.
  bool failed() const { return failed_; }
  // Whether the stream delivered more than the limit.
  bool over() const { return over_; }

  // Everything read, in order; the string may have spare capacity.
  std::string take() { return std::move(text_); }

 private:
  static constexpr std::size_t min_room = 4096;
  static constexpr std::size_t reserved_from = 1u << 20;
  static constexpr std::size_t reserve_at_least = 256u << 20;

  // One read into the string, as far as its capacity and the limit's
  // extra byte allow. The bytes read, or -1 with `error` set.
  ssize_t keep_some(int fd, int& error) {
    if (text_.capacity() - text_.size() < std::min(min_room, keep_ - text_.size())) grow();
    if (ready_ != 0 && text_.size() + min_room > ready_) populate_ahead(text_.data(), text_.size(), text_.capacity());
    const std::size_t size = text_.size();
    ssize_t n = 0;
    text_.resize_and_overwrite(text_.capacity(), [&](char* p, std::size_t capacity) {
      n = read_some(fd, p + size, std::min(capacity, keep_) - size, error);
      return size + static_cast<std::size_t>(std::max<ssize_t>(n, 0));
    });
    if (text_.size() > limit_) {
      over_ = true;
      text_.resize(limit_);
    }
    return n;
  }

  // One read past the limit, dropped.
  ssize_t drop_some(int fd, int& error) {
    char scrap[1 << 14];
    return read_some(fd, scrap, sizeof scrap, error);
  }

  // One read of up to `room` bytes (or the failure a test injected).
  ssize_t read_some(int fd, char* p, std::size_t room, int& error) {
    if ((error = injected_read_failure(stream_, received_)) != 0) return -1;
    const ssize_t n = ::read(fd, p, room);
    if (n < 0) error = errno;
    else received_ += static_cast<std::size_t>(n);
    return n;
  }

  void grow() {
    const std::size_t size = text_.size();
    if (size < reserved_from || !large_capture_reserve) {
      text_.reserve(std::min(keep_, std::max<std::size_t>(size * 2, 16u << 10)));
      return;
    }
    // A new string, advised before anything touches it; where the system
    // refuses that much address space (strict overcommit, an address-space
    // limit), plain doubling.
    std::string next;
    try {
      next.reserve(std::min(keep_, std::max(reserve_at_least, size * 4)));
    } catch (const std::bad_alloc&) {
      next.reserve(std::min(keep_, size * 2));
    }
    advise_huge_pages(next.data(), next.capacity());
    ready_ = 0;
    populate_ahead(next.data(), size, next.capacity());
    next.resize_and_overwrite(size, [&](char* p, std::size_t n) {
      std::memcpy(p, text_.data(), n);
      return n;
    });
    text_ = std::move(next);
  }

  // The large reserve at `base` (`capacity` bytes), filled up to `size`:
  // its memory is mapped for writing in one call per step, ahead of the
  // reads, as far as an eighth of the size (at least 2 MiB) past it. On a
  // virtual machine a fault per page costs many times more than that call,
  // and a big capture would spend most of its time in them; the peak stays
  // near the bytes captured.
  void populate_ahead(char* base, std::size_t size, std::size_t capacity) {
    const std::size_t until = std::min(capacity, size + std::max<std::size_t>(2u << 20, size / 8));
    if (until > ready_) populate_for_writing(base + ready_, until - ready_);
    ready_ = std::max(ready_, until);
  }

  OutputStream stream_;
  std::size_t limit_;  // the most kept; the size type's maximum without a limit
  std::size_t keep_;   // room the string may have: the limit and one byte
  std::string text_;
  std::size_t received_ = 0;
  bool failed_ = false;
  bool over_ = false;
  bool pipe_enlarged_ = false;
  std::size_t ready_ = 0;  // the large reserve is mapped for writing up to here; 0 below it
};

// Reads what `capture`'s pipe has; false once it has ended or failed. A
// failed one's pipe is closed, as nothing reads it any more: a child that
// writes on gets a broken pipe instead of blocking on a full one.
bool read_stream(Capture& capture, Fd& fd) {
  if (capture.drain(fd.get())) return true;
  if (capture.failed()) fd.reset();
  return false;
}

bool has_exited(pid_t pid) {
  siginfo_t info{};
  if (::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT) != 0) return errno == ECHILD;
  return info.si_pid == pid;
}

// Without an exit watch, how long the wait loop sleeps before it looks for
// the exit again: from `first`, doubling up to `longest`. Short at first
// (most children are quick), and back to `first` whenever output arrives or
// a stream ends (the child is busy, or about to exit).
constexpr auto exit_look_first = std::chrono::microseconds(50);
constexpr auto exit_look_longest = std::chrono::milliseconds(50);

}  // namespace

bool detail::is_terminating() {
  std::lock_guard lock(running_mutex);
  return terminating;
}

std::variant<RunResult, RunError> run(const Command& command) {
  // The time limit counts from the call, so that a slow start eats into it.
  const auto start = Clock::now();
  Fd in_r, in_w, out_r, out_w, err_r, err_w;
  int err = 0;
  const char* pipe_operation = "pipe";
  if (!open_pipe(in_r, in_w, err, pipe_operation) || !open_pipe(out_r, out_w, err, pipe_operation) ||
      !open_pipe(err_r, err_w, err, pipe_operation))
    return os_error(pipe_operation, err);
  RunError error;
  const std::uint64_t serial = next_serial.fetch_add(1, std::memory_order_relaxed);
  // Made before the registration and gone after it.
  RunLeaks leaks(serial);
  std::optional<Spawned> registered;
  const auto spawned = spawn(command, serial, in_r.get(), out_w.get(), err_w.get(), leaks, registered, error);
  if (!spawned) return error;
  const pid_t pid = *spawned;
  // Only the child holds these now; standard input reads end of file.
  in_r.reset();
  in_w.reset();
  out_w.reset();
  err_w.reset();
  for (int fd : {out_r.get(), err_r.get()}) ::fcntl(fd, F_SETFL, O_RDONLY | O_NONBLOCK);
  Fd exit_watch(open_exit_watch(pid));

  RunResult result;
  Capture out_capture(OutputStream::standard_output, command.max_output());
  Capture err_capture(OutputStream::standard_error, command.max_output());
  std::optional<Clock::time_point> deadline;
  if (command.limit()) deadline = start + *command.limit();
  bool exited = false, out_open = true, err_open = true, killed = false;
  std::optional<Clock::time_point> stop_reading_at;
  Clock::duration exit_look = exit_look_first;

  while (out_open || err_open || !exited) {
    const auto now = Clock::now();
    if (!exited && deadline && now >= *deadline && !killed) {
      end_group(pid, /*record=*/false);
      leaks.on_limit(pid);
      killed = true;
      result.timed_out = true;
    }
    if (exited && (out_open || err_open)) {
      if (!stop_reading_at) stop_reading_at = now + output_grace;
      if (now >= *stop_reading_at) {
        if (killed) break;  // read what the ended group left; give up on the rest
        result.output_held_open = true;
        // The holders may have left the group: the flavour's look first. The
        // child is a zombie, so the group id is still its own.
        leaks.on_held_open(pid);
        end_group(pid, /*record=*/leaks.core_reports_group());
        killed = true;
        stop_reading_at = now + output_grace;
      }
    }
    // Wake at the next moment something is due: the limit, the grace end,
    // or (without an exit watch) the next look for the exit.
    std::optional<Clock::time_point> wake;
    if (!exited && deadline && !killed) wake = *deadline;
    if (stop_reading_at) wake = wake ? std::min(*wake, *stop_reading_at) : *stop_reading_at;
    pollfd fds[3];
    nfds_t n = 0;
    int out_i = -1, err_i = -1, watch_i = -1;
    if (out_open) { out_i = static_cast<int>(n); fds[n++] = {out_r.get(), POLLIN, 0}; }
    if (err_open) { err_i = static_cast<int>(n); fds[n++] = {err_r.get(), POLLIN, 0}; }
    if (!exited) {
      if (exit_watch.get() >= 0) {
        watch_i = static_cast<int>(n);
        fds[n++] = {exit_watch.get(), POLLIN, 0};
      } else {
        const auto look = now + exit_look;
        wake = wake ? std::min(*wake, look) : look;
      }
    }
    int ready = 0;
    if (n == 0 && wake) {
      // Nothing to read, only the exit to look for (both streams ended, so it
      // is near): a sleep as short as the look's interval, which poll's
      // milliseconds could not give.
      const auto left = std::chrono::ceil<std::chrono::microseconds>(std::max(Clock::duration::zero(), *wake - now));
      timespec pause{static_cast<time_t>(left.count() / 1'000'000), static_cast<long>(left.count() % 1'000'000 * 1000)};
      ::nanosleep(&pause, nullptr);
    } else {
      int timeout_ms = -1;
      if (wake) {
        // Rounded up: a wake a little late is harmless, an early one would spin.
        const auto left = std::max(Clock::duration::zero(), *wake - now);
        timeout_ms = static_cast<int>(std::min<long long>(
            std::chrono::ceil<std::chrono::milliseconds>(left).count(), std::numeric_limits<int>::max()));
      }
      ready = ::poll(fds, n, timeout_ms);
    }
    if (ready < 0) {
      if (errno == EINTR) continue;
      const int saved = errno;
      end_group(pid, /*record=*/false);
      leaks.on_failure(pid);
      int status = 0;
      leaks.before_reap(pid);
      reap(pid, status);
      registered->mark_reaped();
      leaks.reaped();
      leaks.after_failure();
      return os_error("poll", saved);
    }
    const bool was_open = out_open && err_open;
    if (out_i >= 0 && fds[out_i].revents) out_open = read_stream(out_capture, out_r);
    if (err_i >= 0 && fds[err_i].revents) err_open = read_stream(err_capture, err_r);
    if (!result.output_over_limit && (out_capture.over() || err_capture.over())) {
      // As at the time limit; what still comes is read and dropped.
      result.output_over_limit = out_capture.over() ? OutputStream::standard_output : OutputStream::standard_error;
      if (!killed) {
        end_group(pid, /*record=*/false);
        leaks.on_limit(pid);
        killed = true;
      }
    }
    bool now_exited = false;
    if (!exited) {
      if (watch_i >= 0) {
        now_exited = fds[watch_i].revents != 0;
      } else {
        now_exited = has_exited(pid);
        if (ready > 0 || was_open != (out_open && err_open)) exit_look = exit_look_first;
        else exit_look = std::min<Clock::duration>(exit_look * 2, exit_look_longest);
      }
    }
    if (now_exited) {
      exited = true;
      // Ended by its limit or an interrupt: whatever escaped its group goes
      // now, not after the grace.
      if (killed || is_terminating()) leaks.on_early_exit(pid);
    }
  }

  if (killed) {
    // The group was ended already; end whatever joined it since, while the
    // unreaped child still holds the group id.
    ::kill(-pid, SIGKILL);
  }
  int status = 0;
  leaks.before_reap(pid);
  if (const int rc = reap(pid, status); rc != 0) return os_error("waitpid " + std::to_string(pid), rc);
  registered->mark_reaped();
  leaks.reaped();
  leaks.after_run(pid, killed);
  // Whatever is still in the child's group keeps the group id alive, so one
  // kill(pgid, 0) tells whether a look at the process list is needed.
  if (::kill(-pid, 0) == 0) end_group(pid, /*record=*/!killed);
  if (WIFEXITED(status)) result.exit_code = WEXITSTATUS(status);
  else if (WIFSIGNALED(status)) result.signal = WTERMSIG(status);
  result.stdout_bytes = out_capture.take();
  result.stderr_bytes = err_capture.take();
  return result;
}

void terminate_all_running() {
  std::lock_guard lock(running_mutex);
  terminating = true;
  for (const auto& [serial, run] : running)
    if (!run.reaped) ::kill(-run.pid, SIGKILL);
}

std::string take_leak_report() { return std::exchange(detail::leak_report, std::string()); }

std::string take_unattributed_leak_report() {
  std::lock_guard lock(detail::unattributed_mutex);
  return std::exchange(detail::unattributed_report, std::string());
}

}  // namespace process
