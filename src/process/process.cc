// What the process runner's platforms share: the start gate, the registry
// of running runs, terminate_all_running, the report for the run as a
// whole, and the read failures tests inject.
#include <atomic>
#include <functional>
#include <map>
#include <mutex>
#include <utility>

#include "process/process.h"
#include "process/shared.h"

namespace process {
namespace detail {
namespace {

// Guards both the map and terminating. Registration::enter adds a run and reads the flag in one
// hold, and terminate_all_running sets the flag and walks the map in one hold, so a child starting
// meanwhile is ended by one or the other.
std::mutex running_mutex;
std::map<std::uint64_t, RunningChild> running;
bool terminating = false;
// The first serial handed out is 1, which leaves 0 to mean a Registration that never entered.
std::atomic<std::uint64_t> last_serial{0};

std::mutex unattributed_mutex;
std::string unattributed_report;

std::function<int(OutputStream, std::size_t)>& read_failure_hook() {
  static std::function<int(OutputStream, std::size_t)> hook;
  return hook;
}

}  // namespace

void SpawnGate::lock_shared() {
  std::unique_lock lock(mutex_);
  // Waiting writers hold back new sharers too, or a steady run of overlapping starts could keep a
  // writer out forever.
  changed_.wait(lock, [this] { return !exclusive_ && waiting_exclusive_ == 0; });
  ++sharing_;
}

void SpawnGate::unlock_shared() {
  std::lock_guard lock(mutex_);
  // Writers and sharers wait on the same condition variable, so waking just one could pick a
  // sharer that goes back to sleep while the writer never hears.
  if (--sharing_ == 0 && waiting_exclusive_ > 0) changed_.notify_all();
}

void SpawnGate::lock() {
  std::unique_lock lock(mutex_);
  ++waiting_exclusive_;
  changed_.wait(lock, [this] { return !exclusive_ && sharing_ == 0; });
  --waiting_exclusive_;
  exclusive_ = true;
}

void SpawnGate::unlock() {
  std::lock_guard lock(mutex_);
  exclusive_ = false;
  changed_.notify_all();
}

SpawnGate& spawn_gate() {
  static SpawnGate gate;
  return gate;
}

std::uint64_t next_run_serial() { return last_serial.fetch_add(1, std::memory_order_relaxed) + 1; }

Registration::~Registration() {
  if (serial_ == 0) return;
  std::lock_guard lock(running_mutex);
  running.erase(serial_);
}

void Registration::enter(std::uint64_t serial, ChildTree tree, long long from) {
  std::lock_guard lock(running_mutex);
  serial_ = serial;
  running.emplace(serial, RunningChild{serial, tree, from, false});
  // The flag is never cleared, so a child registered after terminate_all_running is ended here at
  // once.
  if (terminating) end_tree(tree);
}

// Must come before waitpid frees the pid: end_tree signals by number, which the system may by then
// have given to another group.
void Registration::mark_reaped() {
  std::lock_guard lock(running_mutex);
  if (auto it = running.find(serial_); it != running.end()) it->second.reaped = true;
}

std::vector<RunningChild> running_runs() {
  std::lock_guard lock(running_mutex);
  std::vector<RunningChild> runs;
  runs.reserve(running.size());
  for (const auto& [serial, run] : running) runs.push_back(run);
  return runs;
}

bool is_terminating() {
  std::lock_guard lock(running_mutex);
  return terminating;
}

void append_leftover(std::string& report, const std::string& member) {
  if (!report.empty()) report += ", ";
  report += member;
}

void note_unattributed(const std::string& member) {
  std::lock_guard lock(unattributed_mutex);
  append_leftover(unattributed_report, member);
}

void inject_read_failures(std::function<int(OutputStream, std::size_t)> hook) { read_failure_hook() = std::move(hook); }

// Zero lets the real read go ahead; any other value is taken as its errno, so EIO empties the
// capture and EINTR just retries.
int injected_read_failure(OutputStream stream, std::size_t received) {
  const auto& hook = read_failure_hook();
  return hook ? hook(stream, received) : 0;
}

}  // namespace detail

void terminate_all_running() {
  std::lock_guard lock(detail::running_mutex);
  detail::terminating = true;
  for (const auto& [serial, run] : detail::running)
    if (!run.reaped) detail::end_tree(run.tree);
}

ProgramWriteLock::ProgramWriteLock() { detail::spawn_gate().lock(); }
ProgramWriteLock::~ProgramWriteLock() { detail::spawn_gate().unlock(); }

std::string take_unattributed_leak_report() {
  std::lock_guard lock(detail::unattributed_mutex);
  // Taken and cleared in one hold, so a concurrent note lands in this report or the next, never
  // lost.
  return std::exchange(detail::unattributed_report, std::string());
}

}  // namespace process
