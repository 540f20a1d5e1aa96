#include "runner/run.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <charconv>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <mutex>
#include <optional>
#include <random>
#include <system_error>
#include <thread>
#include <utility>

#include "platform/os_error.h"
#include "platform/printable.h"
#include "platform/signals.h"
#include "platform/terminal.h"
#include "runner/capture.h"
#include "runner/interrupt.h"
#include "runner/left_behind.h"
#include "runner/options.h"
#include "runner/reporter.h"

namespace runner {
namespace {

// What the case running on this thread left running (note_leftovers), from
// its start to its end; null outside a case.
thread_local std::string* case_leftovers = nullptr;

// Collects note_leftovers for one case on this thread.
class LeftoversScope {
 public:
  explicit LeftoversScope(std::string& sink) : previous_(std::exchange(case_leftovers, &sink)) {}
  ~LeftoversScope() { case_leftovers = previous_; }
  LeftoversScope(const LeftoversScope&) = delete;
  LeftoversScope& operator=(const LeftoversScope&) = delete;

 private:
  std::string* previous_;
};

using Clock = std::chrono::steady_clock;

std::optional<std::string> env(const char* name) {
  const char* v = std::getenv(name);
  if (!v || !*v) return std::nullopt;
  return std::string(v);
}

// Folds the sharding protocols of Bazel and GoogleTest into the options.
// Returns an error message for an index outside the total.
std::optional<std::string> apply_environment(Options& o) {
  const char* total_var = "TEST_TOTAL_SHARDS";
  const char* index_var = "TEST_SHARD_INDEX";
  if (!env(total_var)) {
    total_var = "GTEST_TOTAL_SHARDS";
    index_var = "GTEST_SHARD_INDEX";
  }
  if (auto total = env(total_var); total && !o.partition) {
    auto index = env(index_var);
    char* end = nullptr;
    const unsigned long long t = std::strtoull(total->c_str(), &end, 10);
    if (*end != '\0' || t == 0) return std::string(total_var) + " must be a number > 0 (was " + *total + ")";
    const unsigned long long i = index ? std::strtoull(index->c_str(), &end, 10) : 0;
    if (!index || *end != '\0' || i >= t)
      return std::string(index_var) + " must be a number below " + *total + " (was " + index.value_or("unset") + ")";
    o.partition = Partition{PartitionKind::count, static_cast<std::size_t>(i + 1), static_cast<std::size_t>(t)};
  }
  // libtest's default thread count, read only when cases are to run and
  // --test-threads did not choose.
  if (auto threads = env("RUST_TEST_THREADS"); threads && !o.test_threads && !o.list) {
    std::size_t n = 0;
    const char* const last = threads->data() + threads->size();
    if (auto [end, ec] = std::from_chars(threads->data(), last, n); ec != std::errc() || end != last || n == 0)
      return "RUST_TEST_THREADS must be a number > 0 (was " + platform::printable(*threads) + ")";
    o.test_threads = n;
  }
  if (auto only = env("TESTBRIDGE_TEST_ONLY")) o.filters.push_back(*only);
  if (auto xml = env("XML_OUTPUT_FILE"); xml && !o.junit_file) o.junit_file = *xml;
  return std::nullopt;
}

// Longest RUNNER_SLOW_TIMEOUT taken: a year, far beyond any run, and far
// from the clock's range (nanoseconds in 64 bits, about 292 years).
constexpr std::chrono::seconds longest_slow_timeout{365LL * 24 * 3600};

// RUNNER_SLOW_TIMEOUT in seconds: at least 1, larger values capped at a year;
// leading digits count, as atol reads them.
std::chrono::seconds slow_timeout_from(const std::string& text) {
  long long seconds = 0;
  for (std::size_t i = 0; i < text.size() && text[i] >= '0' && text[i] <= '9'; ++i) {
    seconds = seconds * 10 + (text[i] - '0');
    if (seconds >= longest_slow_timeout.count()) return longest_slow_timeout;
  }
  return std::chrono::seconds(std::max(1LL, seconds));
}

// Brings what was written to standard output to its reader. On failure
// (closed, full, its reader gone) says so in one line on stderr and returns
// false. `errno` is read at once: the failed write just set it.
bool standard_output_written() {
  errno = 0;
  std::cout.flush();
  const int err = errno;
  if (!std::cout.bad()) return true;
  if (err != 0)
    std::fprintf(stderr, "%s\n",
                 platform::os_error_text("error: writing the report to standard output failed", std::strerror(err), err)
                     .c_str());
  else std::fprintf(stderr, "error: writing the report to standard output failed\n");
  return false;
}

void touch(const std::string& path) { std::ofstream(path, std::ios::app); }

bool use_color(ColorChoice c) {
  if (c == ColorChoice::always) return true;
  if (c == ColorChoice::never) return false;
  return platform::terminal_supports_color();
}

std::unique_ptr<Reporter> make_reporter(const Options& o, const std::string& program) {
  ReportSettings settings{use_color(o.color), o.report_time, o.show_output,
                          std::filesystem::path(program).filename().string()};
  std::unique_ptr<Reporter> console;
  switch (o.format) {
    case Format::pretty: console = o.quiet ? make_terse_reporter(std::cout, settings) : make_pretty_reporter(std::cout, settings); break;
    case Format::terse: console = make_terse_reporter(std::cout, settings); break;
    case Format::json: console = make_json_reporter(std::cout, settings); break;
    case Format::junit: console = make_junit_reporter(std::cout, settings); break;
  }
  if (!o.junit_file || o.list) return console;
  std::vector<std::unique_ptr<Reporter>> all;
  all.push_back(std::move(console));
  all.push_back(make_junit_file_reporter(*o.junit_file, settings));
  return make_tee_reporter(std::move(all));
}

// Shared state of one run. Reporter calls happen under `mutex`.
class Run {
 public:
  Run(const Options& o, Reporter& reporter, const RunHooks& hooks, std::vector<const TestCase*> order)
      : options_(o), reporter_(reporter), hooks_(hooks), order_(std::move(order)), running_(order_.size()) {
    if (auto s = env("RUNNER_SLOW_TIMEOUT")) slow_after_ = slow_timeout_from(*s);
  }

  // Runs the cases. `output_already_lost`: the report could not be written
  // even before the run (the stream's state does not survive installing the
  // capture). Call once; a watch (watch()) should be alive meanwhile.
  RunSummary execute(std::size_t threads, bool output_already_lost) {
    output_already_lost_ = output_already_lost;
    const auto started = Clock::now();
    {
      // The reader may be gone before the first case: then none starts.
      std::unique_lock lock(mutex_);
      note_lost_output(lock);
    }
    // Where it may, the calling thread is one of the workers: a short run
    // starts one thread fewer.
    const bool calling_thread_works = watching_thread_may_run_cases();
    std::vector<std::thread> workers;
    // None when nothing is to start (refused, interrupted already).
    for (std::size_t i = calling_thread_works ? 1 : 0; i < threads && !stop_; ++i) {
      try {
        workers.emplace_back([this] { work(); });
      } catch (const std::system_error& e) {
        refuse(e.code().value());
        break;
      }
    }
    if (calling_thread_works) work();
    for (auto& w : workers) w.join();
    std::lock_guard lock(mutex_);
    finished_ = true;
    summary_.interrupted = summary_.interrupted || interrupted_;
    summary_.duration = Clock::now() - started;
    return std::move(summary_);
  }

  // Watches the ending signals for this run, from before its first report
  // write until the watch is dropped after its last: however a write blocks
  // (a reader that never reads), a third signal ends the process. A refused
  // watch thread refuses the run (no case starts) and gives nothing.
  std::optional<InterruptWatch> watch() {
    platform::Result<InterruptWatch> watch = watch_ending_signals(
        [this](int) { interrupt(); }, [this] { look_after_running_cases(); }, std::chrono::milliseconds(250));
    if (!watch) {
      refuse(watch.error().code);
      return std::nullopt;
    }
    return std::move(watch).value();
  }

  // Whether an ending signal arrived, until now.
  bool interrupted() const { return interrupted_; }

 private:
  struct Slot {
    const TestCase* test = nullptr;
    Clock::time_point started;
    bool announced = false;
  };

  void work() {
    for (;;) {
      std::size_t i = 0;
      const TestCase* next = nullptr;
      bool skip = false, output_gone = false;
      {
        // Taken and announced under one lock: cases start, and their starts
        // are reported, in the run's order whatever the threads.
        std::unique_lock lock(mutex_);
        if (stop_.load() || next_ >= order_.size()) {
          lock.unlock();
          return flush_report();
        }
        i = next_++;
        next = order_[i];
        skip = next->ignored && options_.ignored == IgnoredMode::skip;
        if (!skip) running_[i] = Slot{next, Clock::now(), false};
        reporter_.case_started(*next);
        output_gone = note_lost_output(lock);
      }
      const TestCase& test = *next;
      if (skip) {
        finish(i, CaseResult{&test, Outcome::ignored, test.ignore_message, {}, {}});
        continue;
      }
      if (output_gone) {
        // Announced into a report that is gone (the write that noticed it
        // also carried the previous case's result), and never begun: like the
        // cases an interrupt keeps from starting, no report counts it.
        std::lock_guard lock(mutex_);
        running_[i] = Slot{};
        return;
      }
      finish(i, run_case(test));
    }
  }

  CaseResult run_case(const TestCase& test) {
    CaseResult result{&test, Outcome::passed, {}, {}, {}};
    const auto started = Clock::now();
    std::string leftovers;
    {
      CaptureScope scope(options_.nocapture ? nullptr : &result.output);
      LeftoversScope noting(leftovers);
      try {
        test.body();
      } catch (const CheckFailure& f) {
        result.outcome = Outcome::failed;
        result.message = f.message();
      } catch (const std::exception& e) {
        result.outcome = Outcome::failed;
        result.message = std::string("case threw an exception: ") + e.what();
      } catch (...) {
        result.outcome = Outcome::failed;
        result.message = "case threw an exception that is not a std::exception";
      }
    }
    if (!leftovers.empty()) {
      std::string report = "left running after the case ended, and ended: " + leftovers;
      // Said once: as the failure under --leak fail, else beside the outcome.
      if (options_.leak_fails && result.outcome == Outcome::passed) {
        result.outcome = Outcome::failed;
        result.message = std::move(report);
      } else {
        result.output += report + "\n";
      }
    }
    result.duration = Clock::now() - started;
    return result;
  }

  void finish(std::size_t i, CaseResult result) {
    std::unique_lock lock(mutex_);
    running_[i] = Slot{};
    if (interrupted_ && result.outcome != Outcome::ignored) {
      // Its children were ended under it: the outcome says nothing.
      char elapsed[32];
      std::snprintf(elapsed, sizeof elapsed, "%.2fs", result.duration.count());
      result.message = std::string("interrupted after ") + elapsed +
                       (result.message.empty() ? "" : ": " + result.message);
      result.outcome = Outcome::failed;
      result.interrupted = true;
      summary_.still_running.push_back(result.test);
    }
    switch (result.outcome) {
      case Outcome::passed: ++summary_.passed; break;
      case Outcome::failed: ++summary_.failed; break;
      case Outcome::ignored: ++summary_.ignored; break;
    }
    reporter_.case_finished(result);
    if (result.outcome == Outcome::failed) {
      summary_.failures.push_back(result);
      if (options_.fail_fast) stop_ = true;
    } else if (result.outcome == Outcome::passed && options_.show_output) {
      summary_.successes.push_back(std::move(result));
    }
    note_lost_output(lock);
  }

  // Brings the last finished case's report to the reader when this thread
  // starts no other case after it.
  void flush_report() {
    std::unique_lock lock(mutex_);
    reporter_.flush();
    note_lost_output(lock);
  }

  // A report that can no longer be written (its reader went away) ends the
  // run like an interrupt: no new case, the children of the running ones
  // ended so that they unwind and clean up. Called with `lock` held on
  // `mutex_`, after a report write; releases it to end the children.
  // Returns whether the loss was noticed just now.
  bool note_lost_output(std::unique_lock<std::mutex>& lock) {
    if (output_lost_ || !(output_already_lost_ || reporter_.output_lost())) return false;
    output_lost_ = true;
    summary_.report_lost = true;
    ++interrupts_;
    interrupted_ = true;
    stop_ = true;
    lock.unlock();
    std::fprintf(stderr, "error: the test report can no longer be written (its reader has gone); stopping the run\n");
    if (hooks_.on_interrupt) hooks_.on_interrupt();
    lock.lock();
    return true;
  }

  // The system refused a thread the run needs (a process or thread limit;
  // `err` is the system's error number): said in one line, no case starts
  // after it, and the run fails. The cases already running end as they would
  // and are reported.
  void refuse(int err) {
    std::lock_guard lock(mutex_);
    stop_ = true;
    summary_.refused = true;
    std::fprintf(stderr, "%s; no further case starts\n",
                 platform::os_error_text("error: starting a thread for the run failed", std::strerror(err), err).c_str());
  }

  // On the watch's thread. Never waits for `mutex_`: a report write blocked
  // on a reader that does not read holds it, and the third signal must still
  // end the process.
  void interrupt() {
    // A third signal: the user wants out now, whatever is left behind.
    if (++interrupts_ >= 3) std::_Exit(101);
    interrupted_ = true;
    stop_ = true;
    // Again on a second signal: a case may have started a child since.
    if (hooks_.on_interrupt) hooks_.on_interrupt();
  }

  // Every 250 ms while the watch lives: announces the slow cases, and notices
  // a lost report or ends children again after an interrupt. Skips the first
  // two while a report write holds `mutex_`, so it never waits behind one.
  void look_after_running_cases() {
    std::unique_lock lock(mutex_, std::try_to_lock);
    if (lock.owns_lock()) {
      if (finished_) return;
      const auto now = Clock::now();
      for (Slot& s : running_) {
        if (s.test && !s.announced && now - s.started >= slow_after_) {
          s.announced = true;
          reporter_.case_slow(*s.test, slow_after_);
        }
      }
      note_lost_output(lock);
      lock.unlock();
    }
    // A case may have started a child after the interrupt ended the others;
    // end children again until every case has unwound.
    if (interrupted_ && !finished_ && hooks_.on_interrupt) hooks_.on_interrupt();
  }

  const Options& options_;
  Reporter& reporter_;
  const RunHooks& hooks_;
  std::vector<const TestCase*> order_;
  std::vector<Slot> running_;
  std::size_t next_ = 0;  // the next case of order_ to start; under mutex_
  std::atomic<bool> stop_{false};
  std::mutex mutex_;
  std::atomic<int> interrupts_{0};
  std::atomic<bool> interrupted_{false};
  std::atomic<bool> finished_{false};  // execute() has returned: the summary is gone
  bool output_lost_ = false;
  bool output_already_lost_ = false;
  std::chrono::seconds slow_after_{60};
  RunSummary summary_;
};

}  // namespace

int run_tests(const Registry& registry, const std::vector<std::string>& args, const std::string& program,
              const RunHooks& hooks) {
  // A reader that goes away must not kill the run before it cleans up: a
  // failed report write is noticed and handled as an interrupt instead.
  platform::ignore_broken_pipe_signal();
  block_ending_signals();
  auto parsed = parse_options(args);
  if (auto* error = std::get_if<std::string>(&parsed)) {
    std::cerr << "error: " << *error << "\n";
    return 101;
  }
  Options options = std::get<Options>(std::move(parsed));
  if (options.help) {
    std::cout << usage(program);
    return standard_output_written() ? 0 : 101;
  }
  if (auto error = apply_environment(options)) {
    std::cerr << "error: " << *error << "\n";
    return 101;
  }
  // As GoogleTest says it: a run that takes part of the cases is not mistaken
  // for the whole.
  if (options.partition && options.partition->total > 1)
    std::fprintf(stderr, "Note: This is test shard %zu of %zu.\n", options.partition->index, options.partition->total);
  if (auto status = env("TEST_SHARD_STATUS_FILE")) touch(*status);
  if (auto status = env("GTEST_SHARD_STATUS_FILE")) touch(*status);

  Selection selection = select_cases(registry, options);
  auto reporter = make_reporter(options, program);
  if (options.list) {
    reporter->list(selection.cases);
    return standard_output_written() ? 0 : 101;
  }

  const auto premature = env("TEST_PREMATURE_EXIT_FILE");
  if (premature) touch(*premature);

  std::optional<std::uint64_t> seed;
  if (options.shuffle || options.shuffle_seed) seed = options.shuffle_seed.value_or(std::random_device{}());
  std::size_t threads = options.test_threads.value_or(std::max(1u, std::thread::hardware_concurrency()));
  threads = std::max<std::size_t>(1, std::min(threads, selection.cases.size()));
  std::vector<const TestCase*> order = start_order(std::move(selection.cases), seed);
  const std::size_t order_size = order.size();

  Run run(options, *reporter, hooks, std::move(order));
  std::optional<InterruptWatch> watch = run.watch();
  reporter->run_started(order_size, seed);
  RunSummary summary;
  LeftBehindCollection left_behind;
  {
    const bool output_lost = reporter->output_lost();
    std::optional<OutputCapture> capture;
    if (!options.nocapture) capture.emplace();
    summary = run.execute(threads, output_lost);
  }
  summary.filtered_out = selection.filtered_out;
  bool run_leak_fails = false;
  if (hooks.collect_run_leaks)
    if (const std::string leaks = hooks.collect_run_leaks(); !leaks.empty()) {
      std::fprintf(stderr, "left running by the run, not traceable to one case, and ended: %s\n", leaks.c_str());
      run_leak_fails = options.leak_fails;
    }
  // What cases could not remove: a warning, and like a leftover process a
  // failure of the run under --leak fail.
  summary.left_behind = left_behind.take();
  for (const LeftBehind& item : summary.left_behind)
    std::fprintf(stderr, "warning: %s\n", left_behind_text(item).c_str());
  if (!summary.left_behind.empty()) run_leak_fails = run_leak_fails || options.leak_fails;
  reporter->run_finished(summary);
  // A report that could not be written fails the run: one line each, the
  // console's unless it was said during the run already.
  const bool console_written = summary.report_lost || standard_output_written();
  const bool report_complete = console_written && !summary.report_lost && !reporter->report_failed();
  watch.reset();
  // A signal during the last report writes fails the run too.
  const bool interrupted = summary.interrupted || run.interrupted();
  if (premature && !interrupted && !summary.refused && report_complete) std::filesystem::remove(*premature);
  return summary.ok() && report_complete && !run_leak_fails && !interrupted ? 0 : 101;
}

int run_main(const Registry& registry, int argc, char** argv, const RunHooks& hooks) {
  std::vector<std::string> args(argv + (argc > 0 ? 1 : 0), argv + argc);
  return run_tests(registry, args, argc > 0 ? argv[0] : "tests", hooks);
}

void note_leftovers(const std::string& description) {
  if (!case_leftovers || description.empty()) return;
  if (!case_leftovers->empty()) *case_leftovers += ", ";
  *case_leftovers += description;
}

}  // namespace runner
