/*
 * Two counts and a flag under one mutex decide who may pass, and ProgramWriteLock holds the single
 * process-wide gate exclusively for its lifetime.
 */
#include "process/spawn_gate.h"

#include "process/process.h"

namespace process {
namespace detail {

void SpawnGate::lock_shared() {
  std::unique_lock lock(mutex_);
  changed_.wait(lock, [this] { return !exclusive_ && waiting_exclusive_ == 0; });
  ++sharing_;
}

void SpawnGate::unlock_shared() {
  std::lock_guard lock(mutex_);
  // Wakes all, since shared waiters sleep on the same condition and a single wake could reach one
  // that must keep waiting.
  if (--sharing_ == 0 && waiting_exclusive_ > 0) changed_.notify_all();
}

void SpawnGate::lock() {
  std::unique_lock lock(mutex_);
  // Counted before the wait, so new sharers already block while current ones drain.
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

}  // namespace detail

ProgramWriteLock::ProgramWriteLock() { detail::spawn_gate().lock(); }
ProgramWriteLock::~ProgramWriteLock() { detail::spawn_gate().unlock(); }

}  // namespace process
