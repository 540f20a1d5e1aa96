// The gate between starting children and writing program files (inside the
// process component only). Starts pass it together; a program write, or a
// sweep for adopted orphans, passes it alone. A waiting exclusive holder goes
// before new shared ones, so a steady stream of starts cannot starve it.
#pragma once

#include <condition_variable>
#include <mutex>

namespace process::detail {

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

}  // namespace process::detail
