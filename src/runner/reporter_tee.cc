// Sends each event to several reporters: a console report plus a JUnit file.
#include "runner/reporter.h"

namespace runner {
namespace {

// Every event goes to each reporter in the order of the vector, and a call returns only after the
// last of them has handled it. The tee owns the reporters and adds no output of its own. Its two
// queries combine theirs: a single lost or failed report is enough for true.
class TeeReporter : public Reporter {
 public:
  explicit TeeReporter(std::vector<std::unique_ptr<Reporter>> reporters) : reporters_(std::move(reporters)) {}
  void list(const std::vector<const TestCase*>& c) override { for (auto& r : reporters_) r->list(c); }
  void run_started(std::size_t n, std::optional<std::uint64_t> s) override { for (auto& r : reporters_) r->run_started(n, s); }
  void case_started(const TestCase& t) override { for (auto& r : reporters_) r->case_started(t); }
  void case_slow(const TestCase& t, std::chrono::seconds s) override { for (auto& r : reporters_) r->case_slow(t, s); }
  void case_finished(const CaseResult& res) override { for (auto& r : reporters_) r->case_finished(res); }
  void flush() override { for (auto& r : reporters_) r->flush(); }
  void run_finished(const RunSummary& s) override { for (auto& r : reporters_) r->run_finished(s); }
  bool output_lost() const override {
    // One lost report answers for all, so the rest need not be asked.
    for (auto& r : reporters_)
      if (r->output_lost()) return true;
    return false;
  }
  bool report_failed() const override {
    bool failed = false;
    // The call stands left of `||` so that each reporter is asked even after one has failed.
    for (auto& r : reporters_) failed = r->report_failed() || failed;
    return failed;
  }

 private:
  std::vector<std::unique_ptr<Reporter>> reporters_;
};

}  // namespace

std::unique_ptr<Reporter> make_tee_reporter(std::vector<std::unique_ptr<Reporter>> reporters) {
  return std::make_unique<TeeReporter>(std::move(reporters));
}

}  // namespace runner
