// libtest's JSON event stream: one object per line.
#include <nlohmann/json.hpp>

#include "runner/reporter.h"

namespace runner {
namespace {

using nlohmann::ordered_json;

// Each event is built as a JSON object and passed to emit, which writes it as one line and, except
// after a finished case, flushes it at once. Nothing is kept between events, so a reader can
// follow the run line by line and the totals at the end come from the summary. The ordered JSON
// type keeps keys in the order they are added, which fixes their order in the output.
class JsonReporter : public Reporter {
 public:
  JsonReporter(std::ostream& out, ReportSettings settings) : out_(out), settings_(settings) {}

  void list(const std::vector<const TestCase*>& cases) override {
    // nlohmann reads a braced list of pairs that each begin with a string as an object, not as an
    // array.
    emit({{"type", "suite"}, {"event", "discovery"}});
    std::size_t ignored = 0;
    for (const TestCase* c : cases) {
      ignored += c->ignored;
      emit({{"type", "test"},
            {"event", "discovered"},
            {"name", c->name},
            {"ignore", c->ignored},
            {"ignore_message", c->ignore_message},
            {"source_path", c->location.file},
            {"start_line", c->location.line},
            {"start_col", c->location.start_col},
            {"end_line", c->location.line},
            {"end_col", c->location.end_col}});
    }
    emit({{"type", "suite"},
          {"event", "completed"},
          {"tests", cases.size()},
          {"benchmarks", 0},
          {"total", cases.size()},
          {"ignored", ignored}});
  }

  void run_started(std::size_t count, std::optional<std::uint64_t> seed) override {
    ordered_json e = {{"type", "suite"}, {"event", "started"}, {"test_count", count}};
    // The key is left out, not null, when the order was not shuffled.
    if (seed) e["shuffle_seed"] = *seed;
    emit(e);
  }

  void case_started(const TestCase& test) override {
    emit({{"type", "test"}, {"event", "started"}, {"name", test.name}});
  }

  // "timeout" does not end the case: its ok or failed event still comes later. The threshold is
  // not reported.
  void case_slow(const TestCase& test, std::chrono::seconds) override {
    emit({{"type", "test"}, {"event", "timeout"}, {"name", test.name}});
  }

  void case_finished(const CaseResult& r) override {
    // "event" is added in the switch, so here it follows "name" in the line; in the other test
    // events it comes before.
    ordered_json e = {{"type", "test"}, {"name", r.test->name}};
    switch (r.outcome) {
      case Outcome::passed:
        e["event"] = "ok";
        if (settings_.show_output && !r.output.empty()) e["stdout"] = r.output;
        break;
      case Outcome::failed:
        e["event"] = "failed";
        // The failure message goes out twice: after the output, as a console would show it, and
        // alone under "message". Output "a\n" with message "boom" gives stdout "a\nboom\n".
        e["stdout"] = r.output + r.message + "\n";
        e["message"] = r.message;
        break;
      case Outcome::ignored:
        e["event"] = "ignored";
        if (!r.message.empty()) e["message"] = r.message;
        break;
    }
    if (settings_.report_time && r.outcome != Outcome::ignored) e["exec_time"] = r.duration.count();
    emit(e, /*flush=*/false);
  }

  void flush() override { out_.flush(); }

  bool output_lost() const override { return out_.bad(); }

  void run_finished(const RunSummary& s) override {
    // A type of its own, so that readers of the suite and test events see
    // none they do not know.
    for (const LeftBehind& item : s.left_behind)
      emit({{"type", "note"}, {"event", "left_behind"}, {"path", item.path}, {"reason", item.reason}});
    // "failed" can come with a failed count of 0, when the run was interrupted or refused a
    // thread.
    emit({{"type", "suite"},
          {"event", s.ok() ? "ok" : "failed"},
          {"passed", s.passed},
          {"failed", s.failed},
          {"ignored", s.ignored},
          {"measured", 0},
          {"filtered_out", s.filtered_out},
          {"exec_time", s.duration.count()}});
  }

 private:
  // An indent of -1 puts the whole object on one line, and newlines inside strings are escaped, so
  // the '\n' added below is the only one and ends the record. Without the replace handler, dump
  // would throw on invalid UTF-8.
  void emit(const ordered_json& event, bool flush = true) {
    // Captured output may hold bytes that are not UTF-8; they become U+FFFD.
    std::string line = event.dump(-1, ' ', false, ordered_json::error_handler_t::replace);
    line += '\n';
    out_ << line;
    if (flush) out_.flush();
  }

  std::ostream& out_;
  ReportSettings settings_;
};

}  // namespace

std::unique_ptr<Reporter> make_json_reporter(std::ostream& out, ReportSettings settings) {
  return std::make_unique<JsonReporter>(out, settings);
}

}  // namespace runner
