// What every platform's process runner shares (inside the process component
// only): the gate between starts and program writes, the registry of the
// runs going right now (which terminate_all_running and the sweep for
// adopted orphans read), the report of leftovers no run could be told to
// own, and the read failures tests inject.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "process/process.h"

namespace process::detail {

// ---- The start gate ----------------------------------------------------

// The gate between starting children and writing program files. Starts pass
// it together; a program write (ProgramWriteLock), or a sweep for adopted
// orphans, passes it alone. A waiting exclusive holder goes before new shared
// ones, so a steady stream of starts cannot starve it.
class SpawnGate {
 public:
  void lock_shared();
  void unlock_shared();
  void lock();
  void unlock();

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  int sharing_ = 0;
  int waiting_exclusive_ = 0;
  bool exclusive_ = false;
};

SpawnGate& spawn_gate();

// ---- The runs going right now ------------------------------------------

// A run's child as its platform ends it, with everything it holds: POSIX its
// pid (also the id of its process group and session), Windows its job's
// HANDLE.
using ChildTree = std::intptr_t;

// Ends `tree` at once: SIGKILL to its process group (POSIX), or its job
// ended with exit code 1 (Windows). Each platform's runner defines it.
void end_tree(ChildTree tree);

// A fresh serial for a run, taken before its child starts (a cgroup is named
// after it). Never 0.
std::uint64_t next_run_serial();

// One run as the registry holds it.
struct RunningChild {
  std::uint64_t serial = 0;
  ChildTree tree = 0;
  long long from = 0;   // when its start began, in the unit of ProcessInfo::start (POSIX; 0 where unused)
  bool reaped = false;  // POSIX: the child is reaped, so its pid may be another process's now
};

// A run's entry in the registry, from its child's start to the run's end.
class Registration {
 public:
  Registration() = default;
  ~Registration();
  Registration(const Registration&) = delete;
  Registration& operator=(const Registration&) = delete;

  // Registers the run (once); when terminate_all_running was called, its
  // tree is ended at once.
  void enter(std::uint64_t serial, ChildTree tree, long long from = 0);
  // The child is reaped: terminate_all_running leaves its pid alone.
  void mark_reaped();

 private:
  std::uint64_t serial_ = 0;  // 0: not registered
};

// The runs going right now, in serial order.
std::vector<RunningChild> running_runs();

// Whether terminate_all_running has been called.
bool is_terminating();

// ---- Leftovers ---------------------------------------------------------

// Appends `member` ("pid (command)") to a report of the form "a, b".
void append_leftover(std::string& report, const std::string& member);

// Notes a leftover that no run could be told to own, for
// take_unattributed_leak_report. Any thread.
void note_unattributed(const std::string& member);

// ---- For tests: read failures ------------------------------------------

// Before each read of a captured stream, `hook` (when set) is asked with the
// stream and the bytes received on it so far; a non-zero answer makes that
// read fail with that system error code (POSIX errno, Windows error code) as
// if the system had refused it, where no real pipe can be made to fail on
// demand. An empty hook turns the injection off. Set it only while no run is
// going.
void inject_read_failures(std::function<int(OutputStream stream, std::size_t received)> hook);

// The injected error for the next read of `stream`, else 0.
int injected_read_failure(OutputStream stream, std::size_t received);

}  // namespace process::detail
