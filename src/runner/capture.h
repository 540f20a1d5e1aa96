// Per-thread capture of std::cout and std::cerr, so that each case's output
// can be shown with its result instead of interleaved on the terminal.
#pragma once

#include <string>

namespace runner {

// While alive, routes what a thread writes to std::cout/std::cerr into the
// sink that thread named with CaptureScope; threads without a sink write
// through to the original streams. Restores the streams when destroyed.
class OutputCapture {
 public:
  OutputCapture();
  ~OutputCapture();
  OutputCapture(const OutputCapture&) = delete;
  OutputCapture& operator=(const OutputCapture&) = delete;
};

// Sends the current thread's std::cout/std::cerr writes to `sink` for the
// scope's lifetime (only while an OutputCapture is alive).
class CaptureScope {
 public:
  explicit CaptureScope(std::string* sink);
  ~CaptureScope();
  CaptureScope(const CaptureScope&) = delete;
  CaptureScope& operator=(const CaptureScope&) = delete;

 private:
  std::string* previous_;
};

}  // namespace runner
