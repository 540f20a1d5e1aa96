// Leftover control where there is no subreaper (macOS, and Linux built
// without Linux's ways): each child leads a session of its own, and once
// adopt_orphans is in force whatever is still in that session when the run
// ends (found in the system's process list) is the run's, noted and killed.
// What left the session (setsid, a double fork into a new one) is not seen.
// The watchdog (watchdog_posix.cc) ends every process in each running
// child's session once the harness is gone, however it went. Without
// adopt_orphans only the child's process group is ended and reported.
#include "platform/build.h"

#if !HANDOFF_LINUX_WAYS

#include <signal.h>

#include <atomic>
#include <memory>
#include <unordered_set>
#include <utility>

#include "process/posix.h"
#include "process/process.h"
#include "process/shared.h"

namespace process {
namespace {

std::atomic<bool> by_session_on{false};

// Notes (on `report`, when given) and kills every live member of session
// `sid` outside its leader's process group (ended as a group on its own),
// until a look finds none left: a member may start another while it is being
// ended.
// `ended` holds those this run ended already (each is noted once, even while
// it is still dying).
void end_session(pid_t sid, std::string* report, std::unordered_set<pid_t>& ended) {
  for (int round = 0; round < 20; ++round) {
    bool found = false;
    for (const detail::ProcessInfo& p : detail::list_processes()) {
      if (p.sid != sid || p.pid == sid || p.pgid == sid || p.zombie || ended.contains(p.pid)) continue;
      if (report) detail::append_leftover(*report, detail::describe_process(p));
      ::kill(p.pid, SIGKILL);
      ended.insert(p.pid);
      found = true;
    }
    if (!found) break;
  }
}

}  // namespace

struct detail::Leftovers::State {
  std::uint64_t serial;
  bool by_session = by_session_on.load(std::memory_order_relaxed);
  pid_t child = -1;
  pid_t* session_slot = nullptr;  // the watchdog's, from the start until the reap
  bool group_ended = false;   // its process group was ended before its exit
  Registration registration;  // made after the child started, gone before the state
  std::unordered_set<pid_t> ended;
  std::string report;

  // Ends what is still in the child's session outside its group, once
  // adopt_orphans is in force.
  void end_session_members(bool record) {
    if (by_session) end_session(child, record ? &report : nullptr, ended);
  }
};

detail::Leftovers::Leftovers(std::uint64_t serial) : state_(std::make_unique<State>()) { state_->serial = serial; }

detail::Leftovers::~Leftovers() = default;

void detail::Leftovers::prepare(ChildStart&) {}

void detail::Leftovers::started(pid_t child) {
  state_->child = child;
  state_->registration.enter(state_->serial, child);
  // Named as soon as it runs (a window of microseconds after posix_spawn
  // returns, in which the watchdog does not know it).
  state_->session_slot = reserve_session_slot();
  name_session(state_->session_slot, child);
}

void detail::Leftovers::end(Ending why) {
  state_->group_ended = true;
  if (why == Ending::held_open) {
    // Whoever holds the pipes is noted before anything is killed, in the
    // session first, then in the group (the child is a zombie, so the group
    // id is still its own).
    state_->end_session_members(true);
    end_group(state_->child, &state_->report);
    return;
  }
  end_tree(state_->child);
  state_->end_session_members(why != Ending::failure);
}

void detail::Leftovers::exited() {
  if (state_->group_ended || is_terminating()) state_->end_session_members(true);
}

// Before the pid can be reused: the watchdog must never end another's
// session. Whatever joined an ended group since goes while the unreaped
// child still holds the group id.
void detail::Leftovers::reaping() {
  release_session_slot(std::exchange(state_->session_slot, nullptr));
  if (state_->group_ended) end_tree(state_->child);
}

// The child is reaped, but its session and group ids stay reserved while they
// have members: one kill(pgid, 0) tells whether a look at the process list is
// needed.
std::string detail::Leftovers::reaped() {
  state_->registration.mark_reaped();
  state_->end_session_members(true);
  if (::kill(-state_->child, 0) == 0) end_group(state_->child, state_->group_ended ? nullptr : &state_->report);
  return std::move(state_->report);
}

std::optional<platform::Error> adopt_orphans(bool) {
  if (by_session_on.exchange(true)) return std::nullopt;
  // Best effort: without it the sessions may outlive a killed process.
  detail::start_watchdog(nullptr, -1);
  return std::nullopt;
}

LeakControl leak_control() { return by_session_on.load() ? LeakControl::session_only : LeakControl::none; }

// Nothing is kept between runs: each run ends its session's members itself.
void end_remaining_orphans() {}

}  // namespace process

#endif  // !HANDOFF_LINUX_WAYS
