// Leftover control the Linux way (see LeakControl in process.h): a child
// subreaper adopts what a run's child leaves behind, traced to its run by a
// per-run cgroup, or by session and start time where there is no cgroup to
// be had; the watchdog (watchdog_posix.cc) ends what the running children
// started once the harness is gone, and the harness cgroup with it. Without
// adopt_orphans only the child's process group is ended and reported.
#include "platform/build.h"

#if HANDOFF_LINUX_WAYS

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <mutex>
#include <thread>
#include <unordered_set>
#include <utility>

#include "process/posix.h"
#include "process/process.h"
#include "process/shared.h"

namespace process {

namespace {

using namespace detail;

// Clock ticks since boot, the unit of a process's start in /proc/<pid>/stat.
long long ticks_now() {
  static const long hz = ::sysconf(_SC_CLK_TCK);
  timespec now{};
  ::clock_gettime(CLOCK_BOOTTIME, &now);
  return static_cast<long long>(now.tv_sec) * hz + now.tv_nsec / (1'000'000'000L / hz);
}

// When each run was going (serial), and when adopted orphans of unknown owner
// were kept alive (serial 0), in ticks: what may have started a process born
// at a given tick. A span still open ends at open_end. Under spans_mutex.
struct Span {
  std::uint64_t serial;
  long long from, to;
};
constexpr long long open_end = std::numeric_limits<long long>::max();
std::mutex spans_mutex;
std::vector<Span> spans;

// Under spans_mutex: closes the open span of `serial` and drops the closed spans that no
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

// The children this process already had when adopt_orphans was called (a
// wrapper that started `tee` before it ran us in its place, as `bazel run`
// does): no run started them, so they are never judged, ended or reaped as
// orphans. Each with its start, so that a later process given a freed pid is
// not taken for it. Written once, before any run.
std::vector<std::pair<pid_t, long long>> children_from_before;

// The per-run cgroups: the harness's own (a directory descriptor) and the
// path that /proc/<pid>/cgroup shows for run N's cgroup, without the N.
std::atomic<bool> cgroups_on{false};
int harness_cgroup_fd = -1;
std::string run_cgroup_prefix;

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

// The subdirectories of `dir` (cgroups below a cgroup).
std::vector<std::string> cgroups_below(int dir) {
  std::vector<std::string> children;
  if (DIR* listing = ::fdopendir(::dup(dir))) {
    while (dirent* d = ::readdir(listing))
      if (d->d_type == DT_DIR && std::strcmp(d->d_name, ".") != 0 && std::strcmp(d->d_name, "..") != 0)
        children.emplace_back(d->d_name);
    ::closedir(listing);
  }
  return children;
}

// Removes the cgroup `name` below `parent` and any cgroups below it (left by
// a harness run inside one of our runs), retrying for a while when it still
// has members (zombies not yet reaped). Best effort.
void remove_cgroup_tree(int parent, const char* name) {
  // Usually the cgroup is empty by now and one call removes it; the listing
  // is for when it is busy (cgroups below it, members still exiting).
  if (::unlinkat(parent, name, AT_REMOVEDIR) == 0 || errno != EBUSY) return;
  const int dir = ::openat(parent, name, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dir < 0) return;
  for (const std::string& child : cgroups_below(dir)) remove_cgroup_tree(dir, child.c_str());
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
      ProcessInfo st;
      if (read_process(pid, st) && !st.zombie) return true;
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

// Which leftovers a run notes on its report.
enum class Record {
  none,
  escaped,  // those outside the child's process group (it was ended as a whole)
  all,      // every one but the child
};

// Notes (per `record`, on `report`) and kills every member of the run's
// cgroup, and waits (a bounded while) until none is alive.
void end_cgroup(const RunCgroup& cgroup, pid_t child, Record record, std::string& report) {
  const std::vector<pid_t> members = cgroup.members();
  if (members.empty()) return;
  for (pid_t pid : members) {
    ProcessInfo st;
    if (pid == child || record == Record::none || !read_process(pid, st) || st.zombie) continue;
    if (record == Record::all || st.pgid != child) append_leftover(report, describe_process(st));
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

// The children of our main thread as the kernel lists them.
std::vector<pid_t> listed_children() {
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

// Whether `pid` is still one of children_from_before, not a new process
// that was given its pid.
bool from_before(pid_t pid) {
  for (const auto& [known, start] : children_from_before) {
    if (known != pid) continue;
    ProcessInfo st;
    return read_process(pid, st) && st.start == start;
  }
  return false;
}

// The pids the kernel lists as children of our main thread (where adopted
// orphans go), but those it had before adopt_orphans. Empty when there are
// none or the list cannot be read.
std::vector<pid_t> main_thread_children() {
  std::vector<pid_t> children = listed_children();
  if (!children_from_before.empty()) std::erase_if(children, from_before);
  return children;
}

// The pids of the runs' children not yet reaped.
std::unordered_set<pid_t> unreaped_children(const std::vector<RunningChild>& runs) {
  std::unordered_set<pid_t> pids;
  for (const RunningChild& run : runs)
    if (!run.reaped) pids.insert(static_cast<pid_t>(run.tree));
  return pids;
}

// Children of ours that no run started: adopted orphans. The cheap test
// before any per-process look.
bool have_adopted(const std::vector<pid_t>& children) {
  const std::unordered_set<pid_t> registered = unreaped_children(running_runs());
  for (pid_t pid : children)
    if (pid != watchdog_pid() && !registered.contains(pid)) return true;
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
  std::vector<RunningChild> runs;
  std::vector<Span> spans;
};

Owner owner_of(pid_t pid, const ProcessInfo& st, std::uint64_t self, const Snapshot& now) {
  auto going = [&](std::uint64_t serial) {
    return std::any_of(now.runs.begin(), now.runs.end(), [&](const RunningChild& r) { return r.serial == serial; });
  };
  // Exact: in a run's cgroup, which no process leaves by itself.
  if (cgroups_on.load(std::memory_order_relaxed))
    if (const std::uint64_t serial = cgroup_run_of(pid); serial != 0)
      return serial == self ? Owner::self : going(serial) ? Owner::other : Owner::nobody;
  // Exact: in a run's session, which only its descendants can be in. While a
  // session has members its id is not given to a new process, so of two runs
  // whose children had the same pid, it is the one not reaped.
  const RunningChild* in_session = nullptr;
  for (const RunningChild& r : now.runs)
    if (r.tree == st.sid && (!in_session || in_session->reaped)) in_session = &r;
  if (in_session) return in_session->serial == self ? Owner::self : Owner::other;
  // It left its run's session: only the time it started tells. Its own when
  // that run was the only thing going that could have started it.
  bool only_self = self != 0, covered = false;
  for (const Span& s : now.spans)
    if (s.from <= st.start && st.start <= s.to) {
      covered = true;
      only_self &= s.serial == self;
    }
  if (covered && only_self) return Owner::self;
  for (const RunningChild& run : now.runs)
    if (run.serial != self && run.from <= st.start) return Owner::keep;
  return Owner::nobody;
}

// Opens or closes the span during which orphans of unknown owner are kept.
void set_keeping(bool keeping) {
  std::lock_guard lock(spans_mutex);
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

// What one pass of a sweep judges by: our children and the runs and spans
// of one moment. Read holding off starts only for that while, so every
// child that is not a registered run's is an adopted one.
struct Look {
  std::vector<pid_t> children;
  Snapshot now;
  std::unordered_set<pid_t> registered;  // the unreaped children of runs
};

Look look_at_children() {
  Look look;
  std::lock_guard gate(detail::spawn_gate());
  look.children = main_thread_children();
  look.now.runs = running_runs();
  look.registered = unreaped_children(look.now.runs);
  std::lock_guard lock(spans_mutex);
  look.now.spans = spans;
  return look;
}

// One pass of sweep_adopted (below); whether it reaped any. `kept`: whether
// it left one that a running run may own.
bool sweep_pass(std::uint64_t self, bool cgroup_noted, std::string* report, bool& kept) {
  const Look look = look_at_children();
  bool acted = false;
  kept = false;
  std::vector<pid_t> victims;
  for (pid_t pid : look.children) {
    if (pid == watchdog_pid() || look.registered.contains(pid) || !claim(pid)) continue;
    ProcessInfo st;
    const bool alive = read_process(pid, st) && !st.zombie;
    const Owner owner = alive ? owner_of(pid, st, self, look.now) : Owner::other;
    if (alive && owner == Owner::self) {
      if (report && !(cgroup_noted && cgroups_on.load(std::memory_order_relaxed) && cgroup_run_of(pid) == self))
        append_leftover(*report, describe_process(st));
      victims.push_back(pid);
    } else if (alive && owner == Owner::nobody) {
      note_unattributed(describe_process(st));
      victims.push_back(pid);
    } else {
      if (st.zombie) {  // reaped on the way
        reap(pid, nullptr);
        acted = true;
      }
      kept = kept || (alive && owner == Owner::keep);
      release(pid);
    }
  }
  for (pid_t pid : victims) ::kill(pid, SIGKILL);
  for (pid_t pid : victims) {
    reap(pid, nullptr);
    release(pid);
    acted = true;
  }
  return acted;
}

// Ends the adopted orphans that are the run `self`'s (0: no run's) and those
// that no running run can own any more; leaves those of runs still going and
// those a running run may own (see Owner). Each ended one is noted, on
// `report` when it is self's (those in `self`'s cgroup only without
// `cgroup_noted`: ending the cgroup noted them), else for the run as a whole,
// killed and reaped; their own children, adopted in turn as they die, are
// judged the same way in the next pass. Adopted zombies are reaped on the
// way. Each pass reads the children list once and kills in a batch: linear
// in the orphans. Sweeps of several runs go on at once, each on the orphans
// it claimed.
void sweep_adopted(std::uint64_t self, bool cgroup_noted, std::string* report) {
  if (!subreaper.load(std::memory_order_relaxed)) return;
  if (!have_adopted(main_thread_children())) {
    set_keeping(false);
    return;
  }
  bool kept = false;
  while (sweep_pass(self, cgroup_noted, report, kept)) {}
  set_keeping(kept);
}

}  // namespace

// A run's cgroup (where there is one), its span, its place in the registry
// and the watchdog's slot, and what it found.
struct detail::Leftovers::State {
  explicit State(std::uint64_t s) : serial(s), cgroup(s) {}
  // The slot goes with the run; the span closes before the registration and
  // the cgroup go (members destroyed after this), so a sweep never sees a
  // running run without its cgroup.
  ~State() {
    release_slot();
    if (!spanned) return;
    std::lock_guard lock(spans_mutex);
    close_span(serial);
  }

  std::uint64_t serial;
  RunCgroup cgroup;
  Registration registration;
  int cgroup_error = 0;
  long long from = 0;             // ticks, taken before the child started
  pid_t child = -1;
  bool spanned = false;
  bool group_ended = false;       // the child's group was ended before its exit
  pid_t* session_slot = nullptr;  // the watchdog's, from the start until the reap
  std::string report;

  void release_slot() { release_session_slot(std::exchange(session_slot, nullptr)); }
  // What escaped the child's group, or (held open) everything but the child.
  void end_members(Record record) {
    if (cgroup.active()) end_cgroup(cgroup, child, record, report);
  }
  void sweep() { sweep_adopted(serial, cgroup.active(), &report); }
};

detail::Leftovers::Leftovers(std::uint64_t serial) : state_(std::make_unique<State>(serial)) {}

detail::Leftovers::~Leftovers() = default;

void detail::Leftovers::prepare(ChildStart& start) {
  state_->from = ticks_now();
  start.cgroup_procs_fd = state_->cgroup.procs_fd();
  start.cgroup_error = &state_->cgroup_error;
  // The child names its session there itself, before it runs the program.
  if (!state_->session_slot) state_->session_slot = reserve_session_slot();
  start.session_slot = state_->session_slot;
}

void detail::Leftovers::started(pid_t child) {
  state_->child = child;
  state_->registration.enter(state_->serial, child, state_->from);
  {
    std::lock_guard lock(spans_mutex);
    spans.push_back({state_->serial, state_->from, open_end});
    state_->spanned = true;
  }
  if (state_->cgroup.active() && state_->cgroup_error != 0) {
    // Not allowed to move it there (no delegation, say): this run and the
    // ones after it go by sessions and start times.
    cgroups_on.store(false);
    state_->cgroup.deactivate();
  }
}

void detail::Leftovers::end(Ending why) {
  state_->group_ended = true;
  switch (why) {
    case Ending::limit:
      end_tree(state_->child);
      state_->end_members(Record::escaped);
      break;
    case Ending::held_open:
      // Escaped or not, the holders are adopted descendants with a
      // subreaper: noted and ended here first; without one, the group's
      // members are noted as the group is ended (the child is a zombie, so
      // the group id is still its own).
      state_->end_members(Record::all);
      state_->sweep();
      end_group(state_->child, subreaper.load(std::memory_order_relaxed) ? nullptr : &state_->report);
      break;
    case Ending::failure:
      end_tree(state_->child);
      state_->end_members(Record::none);
      break;
  }
}

// Ended by its limit or an interrupt: whatever escaped its group is ours by
// now (adopted), so it goes at once.
void detail::Leftovers::exited() {
  if (!state_->group_ended && !is_terminating()) return;
  state_->end_members(Record::escaped);
  state_->sweep();
}

// Before its pid can be reused: the watchdog never ends another's session.
// Whatever joined an ended group since goes while the unreaped child still
// holds the group id.
void detail::Leftovers::reaping() {
  state_->release_slot();
  if (state_->group_ended) end_tree(state_->child);
}

// With a cgroup, what is left in it is exactly what the run left; then the
// descendants that outlived the child and left its cgroup (or had none): with
// adopt_orphans they are all adopted by us (one read of a short list tells).
// Last, whatever is still in the child's group keeps the group id alive, so
// one kill(pgid, 0) tells whether a look at the process list is needed.
std::string detail::Leftovers::reaped() {
  state_->registration.mark_reaped();
  state_->end_members(state_->group_ended ? Record::escaped : Record::all);
  state_->sweep();
  if (::kill(-state_->child, 0) == 0) end_group(state_->child, state_->group_ended ? nullptr : &state_->report);
  return std::move(state_->report);
}

void end_remaining_orphans() { sweep_adopted(0, false, nullptr); }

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

// Sends SIGKILL to every member of the cgroup `dir` and of the cgroups below
// it (at most 12 deep: a harness inside a run inside a harness, several
// times over), for kernels without cgroup.kill; whether any was found.
bool kill_members(int dir, int depth) {
  bool any = false;
  for (pid_t pid : parse_pids(read_small_file(dir, "cgroup.procs"))) any |= ::kill(pid, SIGKILL) == 0;
  if (depth >= 12) return any;
  for (const std::string& name : cgroups_below(dir)) {
    const int below = ::openat(dir, name.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (below < 0) continue;
    any |= kill_members(below, depth + 1);
    ::close(below);
  }
  return any;
}

// In the watchdog, once the harness is gone: ends whatever is in the harness
// cgroup `name` below `parent` (cgroup.kill, or rounds of SIGKILL until no
// member is listed, as one may fork between the listing and the kill) and
// removes it with the cgroups below it.
void end_harness_cgroup(int parent, const std::string& name) {
  if (const int harness = ::openat(parent, name.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC); harness >= 0) {
    bool killed = false;
    if (const int fd = ::openat(harness, "cgroup.kill", O_WRONLY | O_CLOEXEC); fd >= 0) {
      killed = ::write(fd, "1", 1) == 1;
      ::close(fd);
    }
    for (int round = 0; !killed && round < 20 && kill_members(harness, 0); ++round) ::usleep(10'000);
    ::close(harness);
  }
  remove_cgroup_tree(parent, name.c_str());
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
  // Without its watchdog the harness cgroup would outlive us.
  if (harness_cgroup_fd < 0 || !start_watchdog([parent_fd, name] { end_harness_cgroup(parent_fd, name); }, parent_fd)) {
    if (harness_cgroup_fd >= 0) ::close(harness_cgroup_fd);
    harness_cgroup_fd = -1;
    ::unlinkat(parent_fd, name.c_str(), AT_REMOVEDIR);
    ::close(parent_fd);
    return false;
  }
  ::close(parent_fd);
  run_cgroup_prefix = relative + "/" + name + "/run-";
  // At our exit the watchdog removes the harness cgroup (registered after it,
  // so this runs first): no run starts in it from then on.
  std::atexit([] { cgroups_on.store(false); });
  cgroups_on.store(true);
  return true;
}

}  // namespace

std::optional<platform::Error> adopt_orphans(bool per_run_cgroup) {
  if (subreaper.load()) return std::nullopt;
  if (::prctl(PR_SET_CHILD_SUBREAPER, 1) != 0) return platform::named_os_error("prctl", "PR_SET_CHILD_SUBREAPER", errno);
  const std::string list = "/proc/" + std::to_string(::getpid()) + "/task/" + std::to_string(::getpid()) + "/children";
  adopted_list_fd = ::open(list.c_str(), O_RDONLY | O_CLOEXEC);
  if (adopted_list_fd < 0) {
    const int saved = errno;
    ::prctl(PR_SET_CHILD_SUBREAPER, 0);
    return platform::named_os_error("open", list, saved);
  }
  for (pid_t pid : listed_children()) {
    ProcessInfo st;
    if (read_process(pid, st)) children_from_before.emplace_back(pid, st.start);
  }
  // Without a harness cgroup the watchdog ends the running children's
  // sessions only. Best effort: without it they may outlive a killed harness.
  if (!per_run_cgroup || !start_cgroups()) start_watchdog(nullptr, -1);
  subreaper.store(true);
  return std::nullopt;
}

LeakControl leak_control() {
  if (!subreaper.load()) return LeakControl::none;
  return cgroups_on.load() ? LeakControl::cgroup : LeakControl::session;
}

}  // namespace process

#endif  // HANDOFF_LINUX_WAYS
