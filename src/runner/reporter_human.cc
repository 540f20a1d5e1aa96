// The human report, in the layout libtest users know: "test NAME ... ok"
// lines (pretty) or one character per case (terse), then failures and a
// summary. One class, HumanReporter, writes both layouts.
#include <cstdio>
#include <iomanip>
#include <sstream>

#include "runner/reporter.h"

namespace runner {
namespace {

// Each event becomes text on one borrowed stream as it arrives, and the column of the terse row is
// the only state that changes between events. Failure messages and captured output are not
// collected here: run_finished takes them from the summary it is given. Both layouts share the
// start line, the slow notices and the closing sections, and they differ in list and in how a
// finished case is shown. Colour is applied in one helper, so a plain report holds no escape codes
// of its own.
const char* const green = "\x1b[32m";
const char* const red = "\x1b[31m";
const char* const yellow = "\x1b[33m";
const char* const reset = "\x1b[0m";

// The `*` in the format takes the precision from `decimals`: 0.0126 s gives "0.013" with 3 and
// "0.01" with 2.
std::string seconds_text(std::chrono::duration<double> d, int decimals) {
  char buf[64];
  std::snprintf(buf, sizeof buf, "%.*f", decimals, d.count());
  return buf;
}

class HumanReporter : public Reporter {
 public:
  HumanReporter(std::ostream& out, ReportSettings settings, bool terse)
      : out_(out), settings_(settings), terse_(terse) {}

  void list(const std::vector<const TestCase*>& cases) override {
    for (const TestCase* c : cases) out_ << c->name << ": test\n";
    if (!terse_) out_ << cases.size() << (cases.size() == 1 ? " test" : " tests") << ", 0 benchmarks\n";
    out_.flush();
  }

  void run_started(std::size_t count, std::optional<std::uint64_t> seed) override {
    out_ << "\nrunning " << count << (count == 1 ? " test" : " tests");
    if (seed) out_ << " (shuffle seed: " << *seed << ")";
    out_ << "\n";
    out_.flush();
  }

  // Names nothing yet: case_finished writes name and outcome together, so cases interleaved by
  // several threads cannot split each other's lines.
  void case_started(const TestCase&) override { out_.flush(); }
  void flush() override { out_.flush(); }
  bool output_lost() const override { return out_.bad(); }

  void case_slow(const TestCase& test, std::chrono::seconds threshold) override {
    // A notice in the middle of a terse row would stick to its characters, so the row is ended
    // first; resetting the column gives the next row its full width.
    if (terse_ && column_ != 0) {
      out_ << "\n";
      column_ = 0;
    }
    out_ << "test " << test.name << " has been running for over " << threshold.count() << " seconds\n";
    out_.flush();
  }

  void case_finished(const CaseResult& r) override {
    if (terse_) {
      out_ << colored(r.outcome == Outcome::passed ? "." : r.outcome == Outcome::failed ? "F" : "i", r.outcome);
      // The column counts cases, not bytes, so colour codes do not shorten a row. 90 cases give a
      // row of 88 and a row of 2; after exactly 88 the column is 0 again and run_finished adds no
      // second line break.
      if (++column_ == 88) {
        out_ << "\n";
        column_ = 0;
      }
    } else {
      out_ << "test " << r.test->name << " ... ";
      switch (r.outcome) {
        case Outcome::passed: out_ << colored("ok", r.outcome); break;
        case Outcome::failed: out_ << colored("FAILED", r.outcome); break;
        case Outcome::ignored:
          out_ << colored("ignored", r.outcome);
          if (!r.message.empty()) out_ << ", " << r.message;
          break;
      }
      // An ignored case never ran, so it has no time to show.
      if (settings_.report_time && r.outcome != Outcome::ignored)
        out_ << " <" << seconds_text(r.duration, 3) << "s>";
      out_ << "\n";
    }
  }

  void run_finished(const RunSummary& s) override {
    if (terse_ && column_ != 0) out_ << "\n";
    if (settings_.show_output && !s.successes.empty()) section("successes", s.successes, false);
    if (!s.failures.empty()) section("failures", s.failures, true);
    if (s.interrupted) {
      out_ << "\ninterrupted; these cases were still running:\n";
      for (const TestCase* c : s.still_running) out_ << "    " << c->name << "\n";
    }
    // ok() is also false for an interrupted or refused run, so this line can read FAILED beside "0
    // failed".
    out_ << "\ntest result: " << (s.ok() ? colored("ok", Outcome::passed) : colored("FAILED", Outcome::failed))
         << ". " << s.passed << " passed; " << s.failed << " failed; " << s.ignored << " ignored; 0 measured; "
         << s.filtered_out << " filtered out; finished in " << seconds_text(s.duration, 2) << "s\n\n";
    if (!s.failures.empty()) {
      out_ << "to rerun the failed cases: --exact";
      for (const CaseResult& r : s.failures) out_ << " " << r.test->name;
      out_ << "\n\n";
    }
    out_.flush();
  }

 private:
  std::string colored(const std::string& text, Outcome outcome) const {
    if (!settings_.color) return text;
    const char* c = outcome == Outcome::passed ? green : outcome == Outcome::failed ? red : yellow;
    return c + text + reset;
  }

  // Goes through `results` twice: first a block per case with its output, then the bare names. A
  // success that wrote nothing gets no block but is still named; a failure gets a block even
  // without output, for its message.
  void section(const char* title, const std::vector<CaseResult>& results, bool with_message) {
    out_ << "\n" << title << ":\n\n";
    for (const CaseResult& r : results) {
      if (r.output.empty() && !with_message) continue;
      out_ << "---- " << r.test->name << " stdout ----\n" << r.output;
      // Output "abc" without a final newline gets one here, so that the message starts on its own
      // line.
      if (!r.output.empty() && r.output.back() != '\n') out_ << "\n";
      if (with_message) out_ << r.message << "\n";
      out_ << "\n";
    }
    out_ << "\n" << title << ":\n";
    for (const CaseResult& r : results) out_ << "    " << r.test->name << "\n";
  }

  std::ostream& out_;
  ReportSettings settings_;
  bool terse_;
  // Characters in the current terse row, 0 to 87 between events; stays 0 in the pretty layout.
  int column_ = 0;
};

}  // namespace

std::unique_ptr<Reporter> make_pretty_reporter(std::ostream& out, ReportSettings settings) {
  return std::make_unique<HumanReporter>(out, settings, false);
}

std::unique_ptr<Reporter> make_terse_reporter(std::ostream& out, ReportSettings settings) {
  return std::make_unique<HumanReporter>(out, settings, true);
}

}  // namespace runner
