// Collects what the cases of a run leave behind (note_left_behind) for the
// run's end.
#pragma once

#include <vector>

#include "runner/reporter.h"

namespace runner {

// While one lives, note_left_behind collects instead of warning at once.
// One at a time.
class LeftBehindCollection {
 public:
  LeftBehindCollection();
  ~LeftBehindCollection();
  LeftBehindCollection(const LeftBehindCollection&) = delete;
  LeftBehindCollection& operator=(const LeftBehindCollection&) = delete;

  // What was noted so far, in order; later notes are collected anew.
  std::vector<LeftBehind> take();
};

}  // namespace runner
