// Reporters turn run events into a report. The run loop talks to them only
// through this interface, one event at a time, never from two threads at once.
// A console reporter brings every event but case_finished to its reader
// before the call returns.
//
// Order of events: either list() alone, or run_started(), then for each case
// case_started(), at most one case_slow() and case_finished() (the cases of
// different threads interleaved), flush() as threads run out of cases, and
// run_finished() last. output_lost() may be asked between any two of them.
//
// Threads: list, run_started and run_finished come on the thread that called
// run_tests, while no other thread of the run exists; case_started,
// case_finished and flush on the worker thread that runs the case (the
// calling thread is one of them where watching_thread_may_run_cases());
// case_slow on the interrupt watch's thread. The run serialises every call
// under its own lock, so a reporter needs no lock of its own, and its writes
// to std::cout go to the real stream: no call happens inside a case's output
// capture.
//
// Lifetimes: every TestCase lives for the whole run; a CaseResult or
// RunSummary passed in lives only for the call (copy what must be kept).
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

// Something a case made that could not be removed (note_left_behind).
struct LeftBehind {
  std::string path;
  std::string reason;
};

// "could not remove PATH: REASON": the text of a warning about `item`.
std::string left_behind_text(const LeftBehind& item);

struct RunSummary {
  std::size_t passed = 0, failed = 0, ignored = 0, filtered_out = 0;
  std::chrono::duration<double> duration{};
  std::vector<CaseResult> failures;                // in completion order
  std::vector<CaseResult> successes;               // kept only for --show-output
  std::vector<const TestCase*> still_running;      // when the run was interrupted
  std::vector<LeftBehind> left_behind;             // in the order noted
  bool interrupted = false;
  bool report_lost = false;  // the console report stopped during the run (already said on stderr)
  bool refused = false;      // the system refused a thread the run needed (already said on stderr)
  bool ok() const { return failed == 0 && !interrupted && !refused; }
};

class Reporter {
 public:
  // Called on the thread that called run_tests, after run_finished (or list);
  // a reporter has written everything by then.
  virtual ~Reporter() = default;

  // --list: the selected cases (filters and partition applied, ignored
  // cases kept unless filtered out) in registration order. No other event
  // comes before or after.
  virtual void list(const std::vector<const TestCase*>& cases) = 0;

  // Once, before any case event. `count` cases are about to be started
  // (ignored ones included); fewer are when the run is interrupted, stops at
  // the first failure (--fail-fast) or loses its report. `shuffle_seed` is
  // set when the order was shuffled, so the run can be repeated.
  virtual void run_started(std::size_t count, std::optional<std::uint64_t> shuffle_seed) = 0;

  // `test` starts now, or is about to be reported as ignored without running.
  // One case_finished for `test` follows, unless output_lost() turns true
  // right after this call: then the case never runs and no report counts it.
  virtual void case_started(const TestCase& test) = 0;

  // `test` has been running for `threshold` (RUNNER_SLOW_TIMEOUT, 60 s by
  // default) and has not finished. At most once per case, between its
  // case_started and case_finished; never for a case that does not run.
  virtual void case_slow(const TestCase& test, std::chrono::seconds threshold) = 0;

  // `result.test` has ended: its body returned or failed, and the run's leak
  // hook, when it has one, has ended the processes the case left. A case that
  // was running when the run was interrupted comes failed, with `interrupted`
  // set.
  // May leave its text in the stream's buffer: the run starts the next case
  // (whose case_started brings everything written so far to the reader) or
  // calls flush() right after. One write per case instead of two saves the
  // writer a system call and the reader a wake-up.
  virtual void case_finished(const CaseResult& result) = 0;

  // A worker thread has no case left to start (the run ended or stopped):
  // bring everything written so far to the reader. At most once per worker
  // thread.
  virtual void flush() = 0;

  // Once, after every case event, every worker thread has ended and the
  // output capture is gone; also after an interrupt or a lost report. The
  // counts in `summary` match the case_finished events (filtered_out counts
  // the cases the filters and the partition left out); `still_running` names the cases an
  // interrupt caught.
  virtual void run_finished(const RunSummary& summary) = 0;

  // Whether a write of the report has failed (its reader went away, the
  // stream was closed): the run cannot be reported any more. Asked before the
  // first case, after each case event and flush, and every 250 ms from the
  // watch thread (under the run's lock like the events); the first true stops
  // the run like an interrupt. Must not write.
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
