// The POSIX process runner: pipes, the child's environment, the start (with
// its retries), captures, the wait for the child and its output, and the
// child's process group. Where Linux has a faster way than plain POSIX (pipe2,
// pidfd, larger pipes, huge pages) a local `#if HANDOFF_LINUX_WAYS` takes it;
// how the child starts and what it leaves behind come through process/posix.h.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <limits>
#include <mutex>
#include <new>
#include <shared_mutex>
#include <system_error>
#include <thread>
#include <unordered_map>

#include "platform/build.h"
#include "platform/printable.h"
#include "process/posix.h"
#include "process/process.h"
#include "process/shared.h"

#if HANDOFF_LINUX_WAYS
#include <sys/syscall.h>
#elif defined(__APPLE__)
#include <sys/event.h>
#endif

extern char** environ;

namespace process {
namespace detail {

void end_tree(ChildTree tree) { ::kill(-static_cast<pid_t>(tree), SIGKILL); }

int reap(pid_t pid, int* status) {
  int rc;
  while ((rc = ::waitpid(pid, status, 0)) < 0 && errno == EINTR) {}
  return rc < 0 ? errno : 0;
}

// The name is the process's own choice: escaped, so that it cannot break or
// forge a line of the report.
std::string describe_process(const ProcessInfo& p) { return std::to_string(p.pid) + " " + platform::printable(p.comm); }

void end_group(pid_t pgid, std::string* report) {
  if (report)
    for (const ProcessInfo& p : list_processes())
      if (p.pgid == pgid && p.pid != pgid && !p.zombie) append_leftover(*report, describe_process(p));
  ::kill(-pgid, SIGKILL);
}

}  // namespace detail

namespace {

using Clock = std::chrono::steady_clock;
using namespace detail;

platform::Error os_error(std::string operation, std::string object, int err) {
  return platform::named_os_error(std::move(operation), std::move(object), err);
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

// A pipe, both ends close-on-exec from the moment any child could start:
// Linux makes it so (pipe2); elsewhere no child of ours starts between pipe
// and fcntl, as starts hold the gate's shared side.
std::optional<platform::Error> make_pipe(int fds[2]) {
#if HANDOFF_LINUX_WAYS
  if (::pipe2(fds, O_CLOEXEC) != 0) return os_error("pipe2", "", errno);
#else
  std::lock_guard gate(spawn_gate());
  if (::pipe(fds) != 0) return os_error("pipe", "", errno);
  for (int i = 0; i < 2; ++i) {
    if (::fcntl(fds[i], F_SETFD, FD_CLOEXEC) != 0) {
      const int saved = errno;
      ::close(fds[0]);
      ::close(fds[1]);
      return os_error("fcntl", "", saved);
    }
  }
#endif
  return std::nullopt;
}

// A pipe whose both ends are close-on-exec and at 3 or above, so that placing
// them on 0..2 in the child never clobbers another of its ends.
std::optional<platform::Error> open_pipe(Fd& read_end, Fd& write_end) {
  int fds[2];
  if (auto error = make_pipe(fds)) return error;
  for (int& fd : fds) {
    if (fd < 3) {
      int moved = ::fcntl(fd, F_DUPFD_CLOEXEC, 3);
      int saved = errno;
      ::close(fd);
      if (moved < 0) {
        ::close(fds[0] == fd ? fds[1] : fds[0]);
        return os_error("fcntl", "", saved);
      }
      fd = moved;
    }
  }
  read_end = Fd(fds[0]);
  write_end = Fd(fds[1]);
  return std::nullopt;
}

// The three pipes of a run: standard input (closed at once: the child reads
// end of file) and the two captured streams.
struct Pipes {
  Fd in_r, in_w, out_r, out_w, err_r, err_w;

  std::optional<platform::Error> open() {
    if (auto e = open_pipe(in_r, in_w)) return e;
    if (auto e = open_pipe(out_r, out_w)) return e;
    return open_pipe(err_r, err_w);
  }
  // Once the child holds its ends.
  void close_child_ends() {
    in_r.reset();
    in_w.reset();
    out_w.reset();
    err_w.reset();
    for (int fd : {out_r.get(), err_r.get()}) ::fcntl(fd, F_SETFL, O_RDONLY | O_NONBLOCK);
  }
};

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

// Starts the child; `leftovers` hears of it under the gate's shared side, so
// that whoever holds the gate alone never sees a child of ours that is not
// yet registered.
platform::Result<pid_t> spawn(const Command& c, const Pipes& pipes, Leftovers& leftovers) {
  std::vector<std::string> args;
  args.push_back(c.program().string());
  args.insert(args.end(), c.arguments().begin(), c.arguments().end());
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  std::vector<std::string> owned;
  std::vector<char*> envp = child_environment(c, owned);

  static const pid_t self = ::getpid();
  ChildStart start{argv[0], argv.data(), envp.data(), pipes.in_r.get(), pipes.out_w.get(), pipes.err_w.get(), self};
  std::variant<pid_t, StartFailure> started;
  // ETXTBSY: a program file written by something other than a holder of the
  // ProgramWriteLock (another program, or code that bypasses it) may still be
  // open for writing somewhere for a moment. Retry with a growing pause, a
  // bounded number of times.
  auto pause = std::chrono::milliseconds(1);
  for (int attempt = 0; attempt < 12; ++attempt) {
    {
      std::shared_lock gate(spawn_gate());
      leftovers.prepare(start);
      started = start_child(start);
      if (const pid_t* pid = std::get_if<pid_t>(&started)) leftovers.started(*pid);
    }
    const auto* failure = std::get_if<StartFailure>(&started);
    if (!failure || failure->error != ETXTBSY) break;
    std::this_thread::sleep_for(pause);
    pause = std::min(pause * 2, std::chrono::milliseconds(200));
  }
  if (const auto* failure = std::get_if<StartFailure>(&started))
    return os_error(failure->step, c.program().string(), failure->error);
  return std::get<pid_t>(started);
}

#if HANDOFF_LINUX_WAYS
constexpr int huge_page_advice = MADV_HUGEPAGE;
constexpr int populate_advice = MADV_POPULATE_WRITE;  // Linux 5.14; refused before, and pages fault one by one
#else
constexpr int huge_page_advice = 0;
constexpr int populate_advice = 0;
#endif
constexpr std::uintptr_t huge_page = 2u << 20;

std::uintptr_t page_size() {
  static const auto page = static_cast<std::uintptr_t>(::sysconf(_SC_PAGESIZE));
  return page;
}

// Gives `advice` for the whole pages of `page` bytes inside [p, p + n). Only
// with Linux's ways; best effort.
void advise_whole_pages([[maybe_unused]] void* p, [[maybe_unused]] std::size_t n, [[maybe_unused]] std::uintptr_t page,
                        [[maybe_unused]] int advice) {
#if HANDOFF_LINUX_WAYS
  const auto begin = (reinterpret_cast<std::uintptr_t>(p) + page - 1) / page * page;
  const auto end = (reinterpret_cast<std::uintptr_t>(p) + n) / page * page;
  if (end > begin) ::madvise(reinterpret_cast<void*>(begin), end - begin, advice);
#endif
}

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
#if HANDOFF_LINUX_WAYS
        ::fcntl(fd, F_SETPIPE_SZ, 1 << 20);  // best effort
#endif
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
    if (size < reserved_from || !platform::linux_ways) {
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
    advise_whole_pages(next.data(), next.capacity(), huge_page, huge_page_advice);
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
    if (until > ready_) advise_whole_pages(base + ready_, until - ready_, page_size(), populate_advice);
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

// A descriptor that becomes readable once `pid`, a child of ours, has
// exited; -1 where the system refuses one, and the wait then looks for the
// exit with waitid(WNOHANG) at growing intervals. Linux: a pidfd; macOS: a
// kqueue (EVFILT_PROC, NOTE_EXIT); the portable build: a thread of its own
// waits for the exit (without reaping) and then closes the write end of a
// pipe whose read end is returned, as prompt as a pidfd where looking at
// intervals lags behind a busy machine.
int open_exit_watch(pid_t pid) {
#if HANDOFF_LINUX_WAYS
  // Through syscall(): the C library's wrapper (glibc 2.36) is declared
  // without C linkage for C++.
  return static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
#elif defined(__APPLE__)
  const int kq = ::kqueue();
  if (kq < 0) return -1;
  ::fcntl(kq, F_SETFD, FD_CLOEXEC);
  struct kevent change;
  EV_SET(&change, static_cast<uintptr_t>(pid), EVFILT_PROC, EV_ADD | EV_ONESHOT, NOTE_EXIT, 0, nullptr);
  if (::kevent(kq, &change, 1, nullptr, 0, nullptr) != 0) {
    ::close(kq);
    return -1;
  }
  return kq;
#else
  int fds[2];
  if (make_pipe(fds)) return -1;
  try {
    std::thread([pid, write_end = fds[1]] {
      siginfo_t info{};
      while (::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOWAIT) != 0 && errno == EINTR) {}
      ::close(write_end);
    }).detach();
  } catch (const std::system_error&) {
    ::close(fds[0]);
    ::close(fds[1]);
    return -1;
  }
  return fds[0];
#endif
}

bool has_exited(pid_t pid) {
  siginfo_t info{};
  if (::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT) != 0) return errno == ECHILD;
  return info.si_pid == pid;
}

// Without an exit watch, how long the wait sleeps before it looks for the
// exit again: from `first`, doubling up to `longest`. Short at first (most
// children are quick), and back to `first` whenever output arrives or a
// stream ends (the child is busy, or about to exit).
constexpr auto exit_look_first = std::chrono::microseconds(50);
constexpr auto exit_look_longest = std::chrono::milliseconds(50);

// The wait for one started child: both streams read to their end (or given
// up on after the grace) and the child's exit seen, with the time limit, the
// output limit and the grace acted on as they come due. Each round: act on
// what is due, sleep until something happens or comes due, take what
// happened.
class Wait {
 public:
  Wait(const Command& command, Clock::time_point start, pid_t child, Pipes& pipes, Leftovers& leftovers)
      : child_(child),
        out_fd_(std::move(pipes.out_r)),
        err_fd_(std::move(pipes.err_r)),
        exit_watch_(open_exit_watch(child)),
        out_(OutputStream::standard_output, command.max_output()),
        err_(OutputStream::standard_error, command.max_output()),
        leftovers_(leftovers) {
    if (command.limit()) deadline_ = start + *command.limit();
  }

  // Until both streams are done and the child has exited; the poll error
  // when waiting failed.
  std::optional<int> until_done() {
    while (out_open_ || err_open_ || !exited_) {
      const auto now = Clock::now();
      if (!act_on_time(now)) break;
      const int ready = sleep(now);
      if (ready < 0) {
        if (errno == EINTR) continue;
        return errno;
      }
      take(ready);
    }
    return std::nullopt;
  }

  // The result, once the child is reaped with `status`.
  RunResult result(int status, std::string leftovers) {
    if (WIFEXITED(status)) result_.exit_code = WEXITSTATUS(status);
    else if (WIFSIGNALED(status)) result_.signal = WTERMSIG(status);
    result_.stdout_bytes = out_.take();
    result_.stderr_bytes = err_.take();
    result_.leftovers = std::move(leftovers);
    return std::move(result_);
  }

 private:
  // The time limit and the grace after the exit. False once the grace has
  // passed for a group ended already: what it left is read, the rest given up.
  bool act_on_time(Clock::time_point now) {
    if (!exited_ && deadline_ && now >= *deadline_ && !killed_) {
      end_group(Ending::limit);
      result_.timed_out = true;
    }
    if (exited_ && (out_open_ || err_open_)) {
      if (!stop_reading_at_) stop_reading_at_ = now + output_grace;
      if (now >= *stop_reading_at_) {
        if (killed_) return false;
        result_.output_held_open = true;
        end_group(Ending::held_open);
        stop_reading_at_ = now + output_grace;
      }
    }
    return true;
  }

  // Waits until a stream or the exit watch is ready, or the next moment
  // something is due (the limit, the grace's end, without an exit watch the
  // next look for the exit); what poll returns.
  int sleep(Clock::time_point now) {
    std::optional<Clock::time_point> wake;
    if (!exited_ && deadline_ && !killed_) wake = *deadline_;
    if (stop_reading_at_) wake = wake ? std::min(*wake, *stop_reading_at_) : *stop_reading_at_;
    n_ = 0;
    out_i_ = err_i_ = watch_i_ = -1;
    if (out_open_) watch(out_i_, out_fd_.get());
    if (err_open_) watch(err_i_, err_fd_.get());
    if (!exited_ && exit_watch_.get() >= 0) watch(watch_i_, exit_watch_.get());
    if (!exited_ && exit_watch_.get() < 0) wake = wake ? std::min(*wake, now + exit_look_) : now + exit_look_;
    const auto left = wake ? std::max(Clock::duration::zero(), *wake - now) : Clock::duration::zero();
    if (n_ == 0 && wake) {
      // Nothing to read, only the exit to look for (both streams ended, so it
      // is near): a sleep as short as the look's interval, which poll's
      // milliseconds could not give.
      const auto us = std::chrono::ceil<std::chrono::microseconds>(left).count();
      const timespec pause{static_cast<time_t>(us / 1'000'000), static_cast<long>(us % 1'000'000 * 1000)};
      ::nanosleep(&pause, nullptr);
      return 0;
    }
    // Rounded up: a wake a little late is harmless, an early one would spin.
    const int timeout_ms = !wake ? -1
                                 : static_cast<int>(std::min<long long>(std::chrono::ceil<std::chrono::milliseconds>(left).count(),
                                                                        std::numeric_limits<int>::max()));
    return ::poll(fds_, n_, timeout_ms);
  }

  void watch(int& index, int fd) {
    index = static_cast<int>(n_);
    fds_[n_++] = {fd, POLLIN, 0};
  }

  // Reads what the streams have, acts on the output limit, and looks for the
  // exit.
  void take(int ready) {
    const bool were_open = out_open_ && err_open_;
    if (out_i_ >= 0 && fds_[out_i_].revents) out_open_ = read_stream(out_, out_fd_);
    if (err_i_ >= 0 && fds_[err_i_].revents) err_open_ = read_stream(err_, err_fd_);
    if (!result_.output_over_limit && (out_.over() || err_.over())) {
      // As at the time limit; what still comes is read and dropped.
      result_.output_over_limit = out_.over() ? OutputStream::standard_output : OutputStream::standard_error;
      if (!killed_) end_group(Ending::limit);
    }
    if (exited_) return;
    if (watch_i_ >= 0) {
      exited_ = fds_[watch_i_].revents != 0;
    } else {
      exited_ = has_exited(child_);
      const bool busy = ready > 0 || were_open != (out_open_ && err_open_);
      exit_look_ = busy ? exit_look_first : std::min<Clock::duration>(exit_look_ * 2, exit_look_longest);
    }
    if (exited_) leftovers_.exited();
  }

  void end_group(Ending why) {
    leftovers_.end(why);
    killed_ = true;
  }

  const pid_t child_;
  Fd out_fd_, err_fd_, exit_watch_;
  Capture out_, err_;
  Leftovers& leftovers_;
  RunResult result_;
  std::optional<Clock::time_point> deadline_, stop_reading_at_;
  bool exited_ = false, out_open_ = true, err_open_ = true, killed_ = false;
  Clock::duration exit_look_ = exit_look_first;
  pollfd fds_[3];
  nfds_t n_ = 0;
  int out_i_ = -1, err_i_ = -1, watch_i_ = -1;
};

}  // namespace

platform::Result<RunResult> run(const Command& command) {
  // The time limit counts from the call, so that a slow start eats into it.
  const auto start = Clock::now();
  Pipes pipes;
  if (auto error = pipes.open()) return *error;
  // Made before the child's registration and gone after it.
  Leftovers leftovers(next_run_serial());
  auto child = spawn(command, pipes, leftovers);
  if (!child) return std::move(child).error();
  pipes.close_child_ends();
  Wait wait(command, start, *child, pipes, leftovers);
  const std::optional<int> wait_error = wait.until_done();
  if (wait_error) leftovers.end(Ending::failure);
  leftovers.reaping();
  int status = 0;
  const int reap_error = reap(*child, &status);
  if (wait_error || reap_error) {
    // No result to carry the run's leftovers: they go on the run as a whole.
    const std::string report = reap_error ? std::string() : leftovers.reaped();
    if (!report.empty()) note_unattributed(report);
    if (wait_error) return os_error("poll", "", *wait_error);
    return os_error("waitpid", std::to_string(*child), reap_error);
  }
  return wait.result(status, leftovers.reaped());
}

}  // namespace process
