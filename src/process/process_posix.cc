#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <time.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <limits>
#include <map>
#include <new>
#include <mutex>
#include <shared_mutex>
#include <thread>
#include <unordered_map>
#include <unordered_set>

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

// Clock ticks since boot, the unit of a process's start in /proc/<pid>/stat.
long long ticks_now() {
  static const long hz = ::sysconf(_SC_CLK_TCK);
  timespec now{};
  ::clock_gettime(CLOCK_BOOTTIME, &now);
  return static_cast<long long>(now.tv_sec) * hz + now.tv_nsec / (1'000'000'000L / hz);
}

// A run being waited for right now.
struct Run {
  pid_t pid = 0;         // its child: also the id of its session and process group
  long long from = 0;    // ticks, taken before the child started
  bool reaped = false;   // the child is reaped: its pid may be another process's now
};

// The runs going right now (by serial), for terminate_all_running and the
// orphan sweep.
std::mutex running_mutex;
std::map<std::uint64_t, Run> running;
bool terminating = false;
std::atomic<std::uint64_t> next_serial{1};

// When each run was going (serial), and when adopted orphans of unknown owner
// were kept alive (serial 0), in ticks: what may have started a process born
// at a given tick. A span still open ends at open_end. Under running_mutex.
struct Span {
  std::uint64_t serial;
  long long from, to;
};
constexpr long long open_end = std::numeric_limits<long long>::max();
std::vector<Span> spans;

// Closes the open span of `serial` and drops the closed spans that no
// process still to be judged can need: those that ended before every open one
// began (a process born then cannot be traced to a run still going).
void close_span(std::uint64_t serial) {
  const long long now = ticks_now();
  long long oldest_open = open_end;
  for (Span& s : spans) {
    if (s.serial == serial && s.to == open_end) s.to = now;
    if (s.to == open_end) oldest_open = std::min(oldest_open, s.from);
  }
  std::erase_if(spans, [&](const Span& s) { return s.to != open_end && s.to < oldest_open; });
}

// adopt_orphans: whether we are the subreaper, and our main thread's
// children list, where the kernel puts the orphans it hands us.
std::atomic<bool> subreaper{false};
int adopted_list_fd = -1;

// The per-run cgroups: the harness's own (a directory descriptor) and the
// path that /proc/<pid>/cgroup shows for run N's cgroup, without the N.
std::atomic<bool> cgroups_on{false};
int harness_cgroup_fd = -1;
std::string run_cgroup_prefix;
// The watchdog that ends the harness cgroup's members once we are gone: its
// pid (a child of ours that no run started) and our end of its pipe.
pid_t watchdog_pid = -1;
int watchdog_fd = -1;

thread_local std::string leak_report;

void note_leak(const std::string& member) { leak_report += (leak_report.empty() ? "" : ", ") + member; }

std::mutex unattributed_mutex;
std::string unattributed_report;

void note_unattributed(const std::string& member) {
  std::lock_guard lock(unattributed_mutex);
  unattributed_report += (unattributed_report.empty() ? "" : ", ") + member;
}

// What /proc/<pid>/stat says of a process.
struct ProcStat {
  char state = 0;
  pid_t pgrp = 0;
  pid_t session = 0;
  long long start = 0;  // ticks since boot
  std::string comm;     // with its parentheses
};

bool read_stat(pid_t pid, ProcStat& out) {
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
  long ppid = 0, pgrp = 0, session = 0;
  long long start = 0;
  if (std::sscanf(close_paren + 1, " %c %ld %ld %ld %*d %*d %*u %*u %*u %*u %*u %*u %*u %*d %*d %*d %*d %*d %*d %lld",
                  &out.state, &ppid, &pgrp, &session, &start) != 5)
    return false;
  out.pgrp = static_cast<pid_t>(pgrp);
  out.session = static_cast<pid_t>(session);
  out.start = start;
  out.comm.assign(open_paren, close_paren + 1);
  return true;
}

std::string describe_process(pid_t pid, const ProcStat& st) { return std::to_string(pid) + " " + st.comm; }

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
      found.push_back(describe_process(static_cast<pid_t>(pid), st));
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

// The whole of a small file below `dir` (a /proc or cgroup file); empty when
// it cannot be read.
std::string read_small_file(int dir, const char* name) {
  std::string text;
  const int fd = ::openat(dir, name, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return text;
  char buffer[4096];
  for (;;) {
    const ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    text.append(buffer, static_cast<std::size_t>(n));
  }
  ::close(fd);
  return text;
}

// The pids in a whitespace-separated list.
std::vector<pid_t> parse_pids(const std::string& text) {
  std::vector<pid_t> pids;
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

// Removes the cgroup `name` below `parent` and any cgroups below it (left by
// a harness run inside one of our runs), retrying for a while when it still
// has members (zombies not yet reaped). Best effort.
void remove_cgroup_tree(int parent, const char* name) {
  const int dir = ::openat(parent, name, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dir < 0) return;
  if (DIR* listing = ::fdopendir(::dup(dir))) {
    std::vector<std::string> children;
    while (dirent* d = ::readdir(listing))
      if (d->d_type == DT_DIR && std::strcmp(d->d_name, ".") != 0 && std::strcmp(d->d_name, "..") != 0)
        children.emplace_back(d->d_name);
    ::closedir(listing);
    for (const auto& child : children) remove_cgroup_tree(dir, child.c_str());
  }
  ::close(dir);
  auto pause = std::chrono::microseconds(100);
  for (int attempt = 0; attempt < 40 && ::unlinkat(parent, name, AT_REMOVEDIR) != 0 && errno == EBUSY; ++attempt) {
    std::this_thread::sleep_for(pause);
    pause = std::min(pause * 2, std::chrono::microseconds(100'000));
  }
}

// A run's cgroup: run-<serial> below the harness's, made for the run and
// removed after it. Inactive when cgroups are off, or once its child could
// not be placed in it.
class RunCgroup {
 public:
  explicit RunCgroup(std::uint64_t serial) : name_("run-" + std::to_string(serial)) {
    if (!cgroups_on.load(std::memory_order_relaxed)) return;
    if (::mkdirat(harness_cgroup_fd, name_.c_str(), 0755) != 0) return;
    dir_ = ::openat(harness_cgroup_fd, name_.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dir_ >= 0) procs_ = ::openat(dir_, "cgroup.procs", O_WRONLY | O_CLOEXEC);
    if (procs_ < 0) deactivate();
  }
  ~RunCgroup() { deactivate(); }
  RunCgroup(const RunCgroup&) = delete;
  RunCgroup& operator=(const RunCgroup&) = delete;

  bool active() const { return procs_ >= 0; }
  int dir_fd() const { return procs_ >= 0 ? dir_ : -1; }
  int procs_fd() const { return procs_; }

  // Its members (not those of cgroups below it), zombies included.
  std::vector<pid_t> members() const { return parse_pids(read_small_file(dir_, "cgroup.procs")); }

  // Kills every member, below too: cgroup.kill where the kernel has it
  // (5.14), else each listed member until none is left alive.
  void kill_all() const {
    if (const int fd = ::openat(dir_, "cgroup.kill", O_WRONLY | O_CLOEXEC); fd >= 0) {
      const bool done = ::write(fd, "1", 1) == 1;
      ::close(fd);
      if (done) return;
    }
    for (int round = 0; round < 100 && any_alive(); ++round)
      for (pid_t pid : members()) ::kill(pid, SIGKILL);
  }

  // Whether a member is alive (not a zombie).
  bool any_alive() const {
    for (pid_t pid : members()) {
      ProcStat st;
      if (read_stat(pid, st) && st.state != 'Z') return true;
    }
    return false;
  }

  void deactivate() {
    if (procs_ >= 0) ::close(procs_);
    procs_ = -1;
    if (dir_ >= 0) {
      ::close(dir_);
      dir_ = -1;
      remove_cgroup_tree(harness_cgroup_fd, name_.c_str());
    }
  }

 private:
  std::string name_;
  int dir_ = -1;
  int procs_ = -1;
};

// Which leftovers a run notes on its leak report.
enum class Record {
  none,
  escaped,  // those outside the child's process group (it was ended as a whole)
  all,      // every one but the child
};

// Notes (per `record`) and kills every member of the run's cgroup, and waits
// (a bounded while) until none is alive.
void end_cgroup(const RunCgroup& cgroup, pid_t child, Record record) {
  const std::vector<pid_t> members = cgroup.members();
  if (members.empty()) return;
  for (pid_t pid : members) {
    ProcStat st;
    if (pid == child || record == Record::none || !read_stat(pid, st) || st.state == 'Z') continue;
    if (record == Record::all || st.pgrp != child) note_leak(describe_process(pid, st));
  }
  cgroup.kill_all();
  auto pause = std::chrono::microseconds(50);
  for (int attempt = 0; attempt < 60 && cgroup.any_alive(); ++attempt) {
    std::this_thread::sleep_for(pause);
    pause = std::min(pause * 2, std::chrono::microseconds(50'000));
  }
}

// The run serial whose cgroup holds `pid`, from /proc/<pid>/cgroup; 0 when
// none of ours does.
std::uint64_t cgroup_run_of(pid_t pid) {
  char path[64];
  std::snprintf(path, sizeof path, "/proc/%ld/cgroup", static_cast<long>(pid));
  const std::string text = read_small_file(AT_FDCWD, path);
  for (std::size_t at = 0; at < text.size();) {
    const std::size_t end = std::min(text.find('\n', at), text.size());
    const std::string_view line(text.data() + at, end - at);
    if (line.starts_with("0::") && line.substr(3).starts_with(run_cgroup_prefix)) {
      const std::string_view rest = line.substr(3 + run_cgroup_prefix.size());
      std::uint64_t serial = 0;
      std::size_t i = 0;
      for (; i < rest.size() && rest[i] >= '0' && rest[i] <= '9'; ++i) serial = serial * 10 + (rest[i] - '0');
      if (i > 0 && (i == rest.size() || rest[i] == '/')) return serial;
    }
    at = end + 1;
  }
  return 0;
}

// The pids the kernel lists as children of our main thread (where adopted
// orphans go). Empty when there are none or the list cannot be read.
std::vector<pid_t> main_thread_children() {
  if (adopted_list_fd < 0) return {};
  char buffer[4096];
  std::string text;
  for (off_t at = 0;;) {
    const ssize_t n = ::pread(adopted_list_fd, buffer, sizeof buffer, at);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    text.append(buffer, static_cast<std::size_t>(n));
    at += n;
  }
  return parse_pids(text);
}

// Children of ours that no run started: adopted orphans. The cheap test
// before any per-process look.
bool have_adopted(const std::vector<pid_t>& children) {
  std::lock_guard lock(running_mutex);
  std::unordered_set<pid_t> registered;
  for (const auto& [serial, run] : running)
    if (!run.reaped) registered.insert(run.pid);
  for (pid_t pid : children)
    if (pid != watchdog_pid && !registered.contains(pid)) return true;
  return false;
}

// Who an adopted, live orphan is to be ended for.
enum class Owner {
  self,    // the sweeping run: noted on its report and ended
  other,   // a run still going: left to it
  keep,    // no run can be told, and a run still going may own it: left alone
  nobody,  // no run can be told, and none still going can own it: noted for
           // the run as a whole and ended
};

struct Snapshot {
  std::vector<std::pair<std::uint64_t, Run>> runs;
  std::vector<Span> spans;
};

Owner owner_of(pid_t pid, const ProcStat& st, std::uint64_t self, const Snapshot& now) {
  auto going = [&](std::uint64_t serial) {
    return std::any_of(now.runs.begin(), now.runs.end(), [&](const auto& r) { return r.first == serial; });
  };
  // Exact: in a run's cgroup, which no process leaves by itself.
  if (cgroups_on.load(std::memory_order_relaxed))
    if (const std::uint64_t serial = cgroup_run_of(pid); serial != 0)
      return serial == self ? Owner::self : going(serial) ? Owner::other : Owner::nobody;
  // Exact: in a run's session, which only its descendants can be in. While a
  // session has members its id is not given to a new process, so of two runs
  // whose children had the same pid, it is the one not reaped.
  const std::pair<std::uint64_t, Run>* in_session = nullptr;
  for (const auto& r : now.runs)
    if (r.second.pid == st.session && (!in_session || in_session->second.reaped)) in_session = &r;
  if (in_session) return in_session->first == self ? Owner::self : Owner::other;
  // It left its run's session: only the time it started tells. Its own when
  // that run was the only thing going that could have started it.
  bool only_self = self != 0, covered = false;
  for (const Span& s : now.spans)
    if (s.from <= st.start && st.start <= s.to) {
      covered = true;
      only_self &= s.serial == self;
    }
  if (covered && only_self) return Owner::self;
  for (const auto& [serial, run] : now.runs)
    if (serial != self && run.from <= st.start) return Owner::keep;
  return Owner::nobody;
}

// Opens or closes the span during which orphans of unknown owner are kept.
void set_keeping(bool keeping) {
  std::lock_guard lock(running_mutex);
  const bool open = std::any_of(spans.begin(), spans.end(), [](const Span& s) { return s.serial == 0 && s.to == open_end; });
  if (keeping && !open) spans.push_back({0, ticks_now(), open_end});
  if (!keeping && open) close_span(0);
}

// The adopted orphans a sweep is judging, killing or reaping right now: no
// other sweep touches them, so a pid a sweep found stays that orphan's until
// the sweep that claimed it has reaped it (only sweeps reap adopted orphans).
std::mutex claims_mutex;
std::unordered_set<pid_t> claimed;

bool claim(pid_t pid) {
  std::lock_guard lock(claims_mutex);
  return claimed.insert(pid).second;
}

void release(pid_t pid) {
  std::lock_guard lock(claims_mutex);
  claimed.erase(pid);
}

// Ends the adopted orphans that are the run `self`'s (0: no run's) and those
// that no running run can own any more; leaves those of runs still going and
// those a running run may own (see Owner). Each ended one is noted (those in
// `self`'s cgroup only without `cgroup_noted`: ending the cgroup noted them),
// killed and reaped; their own children, adopted in turn as they die, are
// judged the same way in the next pass. Adopted zombies are reaped on the
// way. Each pass reads the children list once, holding off starts only for
// that read (so every unregistered child is an adopted one), and kills in a
// batch: linear in the orphans. Sweeps of several runs go on at once, each on
// the orphans it claimed.
void sweep_adopted(std::uint64_t self, bool cgroup_noted) {
  if (!subreaper.load(std::memory_order_relaxed)) return;
  if (!have_adopted(main_thread_children())) {
    set_keeping(false);
    return;
  }
  bool kept = false;
  for (bool acted = true; acted;) {
    acted = false;
    kept = false;
    std::vector<pid_t> children;
    Snapshot now;
    std::unordered_set<pid_t> registered;
    {
      std::lock_guard gate(detail::spawn_gate());
      children = main_thread_children();
      std::lock_guard lock(running_mutex);
      for (const auto& [serial, run] : running) {
        now.runs.emplace_back(serial, run);
        if (!run.reaped) registered.insert(run.pid);
      }
      now.spans = spans;
    }
    std::vector<pid_t> victims;
    for (pid_t pid : children) {
      if (pid == watchdog_pid || registered.contains(pid) || !claim(pid)) continue;
      ProcStat st;
      siginfo_t info{};
      if (!read_stat(pid, st)) {
        release(pid);
        continue;
      }
      if (st.state == 'Z') {
        reap(pid, info);
        release(pid);
        acted = true;
        continue;
      }
      switch (owner_of(pid, st, self, now)) {
        case Owner::self:
          if (!(cgroup_noted && cgroups_on.load(std::memory_order_relaxed) && cgroup_run_of(pid) == self))
            note_leak(describe_process(pid, st));
          victims.push_back(pid);
          break;
        case Owner::nobody:
          note_unattributed(describe_process(pid, st));
          victims.push_back(pid);
          break;
        case Owner::keep:
          kept = true;
          release(pid);
          break;
        case Owner::other:
          release(pid);
          break;
      }
    }
    for (pid_t pid : victims) ::kill(pid, SIGKILL);
    for (pid_t pid : victims) {
      siginfo_t info{};
      reap(pid, info);
      release(pid);
      acted = true;
    }
  }
  set_keeping(kept);
}

class Spawned {
 public:
  Spawned(pid_t pid, std::uint64_t serial, long long from) : serial_(serial) {
    std::lock_guard lock(running_mutex);
    running.emplace(serial, Run{pid, from, false});
    spans.push_back({serial, from, open_end});
    if (terminating) ::kill(-pid, SIGKILL);
  }
  ~Spawned() {
    std::lock_guard lock(running_mutex);
    running.erase(serial_);
    close_span(serial_);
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

// Starts the child and registers it (both under the gate's shared side, so an
// orphan sweep never sees a child of ours that is not yet registered).
std::optional<pid_t> spawn(const Command& c, std::uint64_t serial, int in, int out, int err, RunCgroup& cgroup,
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
  int cgroup_error = 0;
  const detail::ChildStart start{argv[0], argv.data(), envp.data(), in,     out,
                                 err,     self,        cgroup.dir_fd(), cgroup.procs_fd(), &cgroup_error};
  std::variant<pid_t, detail::StartFailure> started;
  // ETXTBSY: a program file written by something other than a holder of the
  // ProgramWriteLock (another program, or code that bypasses it) may still be
  // open for writing somewhere for a moment. Retry with a growing pause, a
  // bounded number of times.
  auto pause = std::chrono::milliseconds(1);
  for (int attempt = 0; attempt < 12; ++attempt) {
    {
      std::shared_lock gate(detail::spawn_gate());
      const long long from = ticks_now();
      started = detail::start_child(start);
      if (const pid_t* pid = std::get_if<pid_t>(&started)) registered.emplace(*pid, serial, from);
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
  if (cgroup.active() && cgroup_error != 0) {
    // Not allowed to move it there (no delegation, say): this run and the
    // ones after it go by sessions and start times.
    cgroups_on.store(false);
    cgroup.deactivate();
  }
  return std::get<pid_t>(started);
}

// One output stream, read straight into the string that becomes the result:
// nothing is copied at the end and no page is filled before the read does.
// The string grows geometrically while small; past `reserved_from` it jumps
// to a large capacity (`reserve_at_least`, or four times its size) that is
// address space only until the reads reach it, with huge-page advice on its
// aligned part, so a big capture is copied once at most, early, while it is
// `reserved_from` bytes, and faults in 2 MiB pages.
class Capture {
 public:
  // Reads what is available on `fd`; false at end of stream or on a read
  // error (the stream then counts as ended).
  bool drain(int fd) {
    for (;;) {
      // A chatty child gets a larger pipe (fewer wake-ups, longer reads), once
      // it has filled the default one; a quiet one costs nothing for it.
      if (!pipe_enlarged_ && text_.size() >= (64u << 10)) {
        pipe_enlarged_ = true;
        ::fcntl(fd, F_SETPIPE_SZ, 1 << 20);  // best effort
      }
      if (text_.capacity() - text_.size() < min_room) grow();
      const std::size_t size = text_.size();
      ssize_t n = 0;
      text_.resize_and_overwrite(text_.capacity(), [&](char* p, std::size_t capacity) {
        n = ::read(fd, p + size, capacity - size);
        return size + static_cast<std::size_t>(std::max<ssize_t>(n, 0));
      });
      if (n > 0) continue;
      if (n == 0) return false;
      if (errno == EINTR) continue;
      return errno == EAGAIN || errno == EWOULDBLOCK;
    }
  }

  // Everything read, in order; the string may have spare capacity.
  std::string take() { return std::move(text_); }

 private:
  static constexpr std::size_t min_room = 4096;
  static constexpr std::size_t reserved_from = 1u << 20;
  static constexpr std::size_t reserve_at_least = 256u << 20;

  static void advise_huge(void* p, std::size_t n) {
    const std::size_t page = 2u << 20;
    auto begin = (reinterpret_cast<std::uintptr_t>(p) + page - 1) / page * page;
    auto end = (reinterpret_cast<std::uintptr_t>(p) + n) / page * page;
    if (end > begin) ::madvise(reinterpret_cast<void*>(begin), end - begin, MADV_HUGEPAGE);
  }

  void grow() {
    const std::size_t size = text_.size();
    if (size < reserved_from) {
      text_.reserve(std::max<std::size_t>(size * 2, 16u << 10));
      return;
    }
    // A new string, advised before anything touches it; where the system
    // refuses that much address space (strict overcommit, an address-space
    // limit), plain doubling.
    std::string next;
    try {
      next.reserve(std::max(reserve_at_least, size * 4));
    } catch (const std::bad_alloc&) {
      next.reserve(size * 2);
    }
    advise_huge(next.data(), next.capacity());
    next.resize_and_overwrite(size, [&](char* p, std::size_t n) {
      std::memcpy(p, text_.data(), n);
      return n;
    });
    text_ = std::move(next);
  }

  std::string text_;
  bool pipe_enlarged_ = false;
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

std::variant<RunResult, RunError> run(const Command& command) {
  // The time limit counts from the call, so that a slow start eats into it.
  const auto start = Clock::now();
  Fd in_r, in_w, out_r, out_w, err_r, err_w;
  int err = 0;
  if (!make_pipe(in_r, in_w, err) || !make_pipe(out_r, out_w, err) || !make_pipe(err_r, err_w, err))
    return os_error("pipe2", err);
  RunError error;
  const std::uint64_t serial = next_serial.fetch_add(1, std::memory_order_relaxed);
  // Made before the registration and removed after it: a sweep never sees a
  // running run without its cgroup.
  RunCgroup cgroup(serial);
  std::optional<Spawned> registered;
  const auto spawned = spawn(command, serial, in_r.get(), out_w.get(), err_w.get(), cgroup, registered, error);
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
      if (cgroup.active()) end_cgroup(cgroup, pid, Record::escaped);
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
        if (cgroup.active()) end_cgroup(cgroup, pid, Record::all);
        sweep_adopted(serial, cgroup.active());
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
      if (cgroup.active()) end_cgroup(cgroup, pid, Record::none);
      siginfo_t info{};
      reap(pid, info);
      registered->mark_reaped();
      sweep_adopted(serial, cgroup.active());
      return os_error("poll", saved);
    }
    if (out_i >= 0 && fds[out_i].revents) out_open = out_capture.drain(out_r.get());
    if (err_i >= 0 && fds[err_i].revents) err_open = err_capture.drain(err_r.get());
    if (!exited && (pid_i >= 0 ? fds[pid_i].revents != 0 : has_exited(pid))) {
      exited = true;
      // Ended by its limit or an interrupt: whatever escaped its group goes
      // now, not after the grace (with adopt_orphans; they are ours by now).
      if (killed || is_terminating()) {
        if (cgroup.active()) end_cgroup(cgroup, pid, Record::escaped);
        sweep_adopted(serial, cgroup.active());
      }
    }
  }

  siginfo_t info{};
  if (killed) {
    // The group was ended already; end whatever joined it since, while the
    // unreaped child still holds the group id.
    ::kill(-pid, SIGKILL);
  }
  if (const int rc = reap(pid, info); rc != 0) return os_error("waitid " + std::to_string(pid), rc);
  registered->mark_reaped();
  // With a cgroup, what is left in it is exactly what the run left.
  if (cgroup.active()) end_cgroup(cgroup, pid, killed ? Record::escaped : Record::all);
  // Descendants that outlived the child and left its cgroup (or had none):
  // with adopt_orphans they are all adopted by us (one read of a short list
  // tells); and whatever is still in the child's group keeps the group id
  // alive, so one kill(pgid, 0) tells whether a scan is needed.
  sweep_adopted(serial, cgroup.active());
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
  for (const auto& [serial, run] : running)
    if (!run.reaped) ::kill(-run.pid, SIGKILL);
}

std::string take_leak_report() { return std::exchange(leak_report, std::string()); }

std::string take_unattributed_leak_report() {
  std::lock_guard lock(unattributed_mutex);
  return std::exchange(unattributed_report, std::string());
}

void end_remaining_orphans() { sweep_adopted(0, false); }

namespace {

// Our cgroup (v2) as a directory path, from /proc/self/cgroup and the
// cgroup2 mount in /proc/self/mountinfo; and the path /proc shows for it.
// Empty when there is none (not mounted, v1 only).
std::pair<std::string, std::string> own_cgroup() {
  std::string relative;
  const std::string cgroups = read_small_file(AT_FDCWD, "/proc/self/cgroup");
  for (std::size_t at = 0; at < cgroups.size();) {
    const std::size_t end = std::min(cgroups.find('\n', at), cgroups.size());
    if (cgroups.compare(at, 3, "0::") == 0) relative = cgroups.substr(at + 3, end - at - 3);
    at = end + 1;
  }
  if (relative.empty() || relative.front() != '/') return {};
  // "id parent major:minor root mount-point options... - type source ...";
  // the mount point escapes spaces and the like as \ooo.
  const std::string mounts = read_small_file(AT_FDCWD, "/proc/self/mountinfo");
  for (std::size_t at = 0; at < mounts.size();) {
    const std::size_t end = std::min(mounts.find('\n', at), mounts.size());
    const std::string line = mounts.substr(at, end - at);
    at = end + 1;
    const std::size_t dash = line.find(" - ");
    if (dash == std::string::npos || line.compare(dash + 3, 8, "cgroup2 ") != 0) continue;
    char root[4096], point[4096];
    if (std::sscanf(line.c_str(), "%*s %*s %*s %4095s %4095s", root, point) != 2) continue;
    if (std::strcmp(root, "/") != 0) continue;  // a part of the tree: our path may lie outside it
    std::string mount;
    for (const char* p = point; *p; ++p) {
      if (p[0] == '\\' && p[1] >= '0' && p[1] <= '3' && p[2] >= '0' && p[2] <= '7' && p[3] >= '0' && p[3] <= '7') {
        mount += static_cast<char>((p[1] - '0') * 64 + (p[2] - '0') * 8 + (p[3] - '0'));
        p += 3;
      } else {
        mount += *p;
      }
    }
    return {mount + (relative == "/" ? "" : relative), relative == "/" ? "" : relative};
  }
  return {};
}

// The watchdog, a child of ours in a session of its own that ignores every
// signal it can: once our end of its pipe closes (we exited, however, even by
// SIGKILL), it kills what is left in the harness cgroup and removes it.
void start_watchdog(const std::string& name, int parent_fd) {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return;
  const pid_t pid = ::fork();
  if (pid < 0) {
    ::close(fds[0]);
    ::close(fds[1]);
    return;
  }
  if (pid == 0) {
    ::setsid();
    for (int sig = 1; sig < NSIG; ++sig)
      if (sig != SIGKILL && sig != SIGSTOP && sig != SIGCHLD) ::signal(sig, SIG_IGN);
    sigset_t none;
    sigemptyset(&none);
    ::sigprocmask(SIG_SETMASK, &none, nullptr);
    ::close(fds[1]);
    char byte;
    while (::read(fds[0], &byte, 1) < 0 && errno == EINTR) {}
    const int harness = ::openat(parent_fd, name.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (harness >= 0) {
      if (const int kill_fd = ::openat(harness, "cgroup.kill", O_WRONLY | O_CLOEXEC); kill_fd >= 0) {
        [[maybe_unused]] const ssize_t n = ::write(kill_fd, "1", 1);
        ::close(kill_fd);
      }
      // Without cgroup.kill: each member of each run's cgroup, a few rounds.
      for (int round = 0; round < 20; ++round) {
        bool any = false;
        if (DIR* listing = ::fdopendir(::dup(harness))) {
          while (dirent* d = ::readdir(listing)) {
            if (d->d_type != DT_DIR || d->d_name[0] == '.') continue;
            const std::string procs = std::string(d->d_name) + "/cgroup.procs";
            for (pid_t member : parse_pids(read_small_file(harness, procs.c_str()))) any |= ::kill(member, SIGKILL) == 0;
          }
          ::closedir(listing);
        }
        if (!any) break;
        ::usleep(10'000);
      }
      ::close(harness);
    }
    remove_cgroup_tree(parent_fd, name.c_str());
    ::_exit(0);
  }
  ::close(fds[0]);
  watchdog_pid = pid;
  watchdog_fd = fds[1];
}

// At our exit: the watchdog does its work now, and is reaped.
void stop_watchdog() {
  if (watchdog_fd < 0) return;
  cgroups_on.store(false);
  ::close(watchdog_fd);
  watchdog_fd = -1;
  siginfo_t info{};
  reap(watchdog_pid, info);
}

// Makes the harness cgroup (process-runner-<pid> below ours) and its
// watchdog; false, with nothing made, where the system does not let us.
bool start_cgroups() {
  const auto [path, relative] = own_cgroup();
  if (path.empty()) return false;
  const int parent_fd = ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (parent_fd < 0) return false;
  const std::string name = "process-runner-" + std::to_string(::getpid());
  if (::mkdirat(parent_fd, name.c_str(), 0755) != 0) {
    ::close(parent_fd);
    return false;
  }
  harness_cgroup_fd = ::openat(parent_fd, name.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (harness_cgroup_fd < 0) {
    ::unlinkat(parent_fd, name.c_str(), AT_REMOVEDIR);
    ::close(parent_fd);
    return false;
  }
  start_watchdog(name, parent_fd);
  ::close(parent_fd);
  run_cgroup_prefix = relative + "/" + name + "/run-";
  std::atexit(stop_watchdog);
  cgroups_on.store(true);
  return true;
}

}  // namespace

std::optional<RunError> adopt_orphans(bool per_run_cgroup) {
  if (subreaper.load()) return std::nullopt;
  if (::prctl(PR_SET_CHILD_SUBREAPER, 1) != 0) return os_error("prctl PR_SET_CHILD_SUBREAPER", errno);
  const std::string list = "/proc/" + std::to_string(::getpid()) + "/task/" + std::to_string(::getpid()) + "/children";
  adopted_list_fd = ::open(list.c_str(), O_RDONLY | O_CLOEXEC);
  if (adopted_list_fd < 0) {
    const int saved = errno;
    ::prctl(PR_SET_CHILD_SUBREAPER, 0);
    return os_error("open " + list, saved);
  }
  if (per_run_cgroup) start_cgroups();
  subreaper.store(true);
  return std::nullopt;
}

LeakControl leak_control() {
  if (!subreaper.load()) return LeakControl::none;
  return cgroups_on.load() ? LeakControl::cgroup : LeakControl::session;
}

}  // namespace process
