// Reporters turn run events into a report. The run loop talks to them only
// through this interface, one event at a time, never from two threads at once.
// A console reporter brings every event but case_finished to its reader
// before the call returns.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include "runner/case.h"
#include "runner/options.h"

namespace runner {

enum class Outcome { passed, failed, ignored };

struct CaseResult {
  const TestCase* test = nullptr;
  Outcome outcome = Outcome::passed;
  std::string message;  // the failure message, or the ignore message
  std::string output;   // what the case wrote to std::cout/std::cerr while captured
  std::chrono::duration<double> duration{};
  bool interrupted = false;  // failed because the run was interrupted under it
};

struct RunSummary {
  std::size_t passed = 0, failed = 0, ignored = 0, filtered_out = 0;
  std::chrono::duration<double> duration{};
  std::vector<CaseResult> failures;                // in completion order
  std::vector<CaseResult> successes;               // kept only for --show-output
  std::vector<const TestCase*> still_running;      // when the run was interrupted
  bool interrupted = false;
  bool report_lost = false;  // the console report stopped during the run (already said on stderr)
  bool refused = false;      // the system refused a thread the run needed (already said on stderr)
  bool ok() const { return failed == 0 && !interrupted && !refused; }
};

class Reporter {
 public:
  virtual ~Reporter() = default;
  virtual void list(const std::vector<const TestCase*>& cases) = 0;
  virtual void run_started(std::size_t count, std::optional<std::uint64_t> shuffle_seed) = 0;
  virtual void case_started(const TestCase& test) = 0;
  virtual void case_slow(const TestCase& test, std::chrono::seconds threshold) = 0;
  // May leave its text in the stream's buffer: the run starts the next case
  // (whose case_started brings everything written so far to the reader) or
  // calls flush() right after. One write per case instead of two saves the
  // writer a system call and the reader a wake-up.
  virtual void case_finished(const CaseResult& result) = 0;
  virtual void flush() = 0;
  virtual void run_finished(const RunSummary& summary) = 0;
  // Whether a write of the report has failed (its reader went away, the
  // stream was closed): the run cannot be reported any more.
  virtual bool output_lost() const { return false; }
  // After run_finished: whether some part of the report could not be
  // written. A report file's reporter has said why on stderr, in one line; a
  // stream's loss is the caller's to tell.
  virtual bool report_failed() const { return output_lost(); }
};

struct ReportSettings {
  bool color = false;
  bool report_time = false;
  bool show_output = false;
  std::string suite_name = "tests";  // the JUnit testsuite name
};

std::unique_ptr<Reporter> make_pretty_reporter(std::ostream& out, ReportSettings settings);
std::unique_ptr<Reporter> make_terse_reporter(std::ostream& out, ReportSettings settings);
std::unique_ptr<Reporter> make_json_reporter(std::ostream& out, ReportSettings settings);
// Writes the whole JUnit document when the run finishes.
std::unique_ptr<Reporter> make_junit_reporter(std::ostream& out, ReportSettings settings);
// Writes the JUnit document to `path` when the run finishes, whether it
// passed, failed or was interrupted: where nothing or a regular file is,
// through PATH.partial renamed into place; a device, FIFO or symbolic link is
// written through, never replaced. A failure is one line on stderr and makes
// report_failed() true; no PATH.partial is left.
std::unique_ptr<Reporter> make_junit_file_reporter(std::string path, ReportSettings settings);
// Passes every event to each of `reporters`.
std::unique_ptr<Reporter> make_tee_reporter(std::vector<std::unique_ptr<Reporter>> reporters);

}  // namespace runner
