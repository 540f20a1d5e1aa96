// Fuzzes the runner's JUnit writer through its public interface: a run of
// cases whose names, source files, messages and captured output are
// arbitrary bytes (not UTF-8, controls, U+FFFE/U+FFFF, "]]>", markup) is
// reported, and the document must always be well-formed XML to expat, with
// one <testcase> per case that finished, each with its file and line when it
// has a file, and a testsuite that says where and when it ran.
#include <expat.h>

#include <algorithm>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <deque>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include "fuzz/require.h"
#include "runner/reporter.h"

namespace {

// Takes the input apart: single bytes, and strings of a length byte then
// that many bytes (fewer at the end).
class Input {
 public:
  Input(const std::uint8_t* data, std::size_t size) : data_(data), size_(size) {}
  std::uint8_t byte() { return at_ < size_ ? data_[at_++] : 0; }
  std::string text() {
    const std::size_t n = std::min<std::size_t>(byte(), size_ - at_);
    std::string s(reinterpret_cast<const char*>(data_ + at_), n);
    at_ += n;
    return s;
  }

 private:
  const std::uint8_t* data_;
  std::size_t size_, at_ = 0;
};

// What a testcase says of where its case is defined: its line, when it has
// a file attribute (a line without a file, or the reverse, is "").
struct Where {
  bool has_file = false;
  std::string line;
  bool operator==(const Where&) const = default;
};

struct Parsed {
  std::size_t testcases = 0;
  std::vector<Where> wheres;  // per testcase, in document order
  bool suite_has_hostname = false;
  bool suite_has_timestamp = false;
};

void XMLCALL element_started(void* user, const XML_Char* name, const XML_Char** attributes) {
  auto* parsed = static_cast<Parsed*>(user);
  const bool testcase = std::strcmp(name, "testcase") == 0, testsuite = std::strcmp(name, "testsuite") == 0;
  if (testcase) ++parsed->testcases;
  Where where;
  bool has_line = false;
  for (const XML_Char** a = attributes; a[0]; a += 2) {
    if (testcase && std::strcmp(a[0], "file") == 0) where.has_file = true;
    if (testcase && std::strcmp(a[0], "line") == 0) {
      has_line = true;
      where.line = a[1];
    }
    if (testsuite && std::strcmp(a[0], "hostname") == 0) parsed->suite_has_hostname = true;
    if (testsuite && std::strcmp(a[0], "timestamp") == 0) parsed->suite_has_timestamp = true;
  }
  if (testcase) parsed->wheres.push_back(where.has_file == has_line ? where : Where{false, "<line without file>"});
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  Input in(data, size);
  runner::ReportSettings settings;
  settings.suite_name = in.text();
  settings.show_output = in.byte() & 1;
  std::ostringstream out;
  auto reporter = runner::make_junit_reporter(out, settings);

  std::deque<runner::TestCase> cases;  // stable addresses for the results
  std::deque<std::string> files;       // what the cases' locations point into
  const std::size_t count = in.byte() % 9;
  for (std::size_t i = 0; i < count; ++i) {
    runner::TestCase& c = cases.emplace_back();
    c.name = in.text();
    c.ignored = in.byte() % 5 == 0;
    c.ignore_message = c.ignored ? in.text() : std::string();
    c.location.file = files.emplace_back(in.text()).c_str();
    c.location.line = in.byte() * 257u;
  }
  std::vector<const runner::TestCase*> all;
  for (const auto& c : cases) all.push_back(&c);
  reporter->run_started(all.size(), std::nullopt);

  runner::RunSummary summary;
  std::size_t finished = 0;
  std::vector<Where> expected;  // per finished case
  for (const auto& c : cases) {
    const std::uint8_t how = in.byte();
    reporter->case_started(c);
    if (how % 7 == 6) {  // still running when the run was interrupted
      summary.still_running.push_back(&c);
      summary.interrupted = true;
      continue;
    }
    runner::CaseResult r;
    r.test = &c;
    r.outcome = c.ignored ? runner::Outcome::ignored : how % 2 ? runner::Outcome::failed : runner::Outcome::passed;
    r.message = in.text();
    r.output = in.text();
    r.duration = std::chrono::duration<double>(in.byte() / 8.0);
    r.interrupted = how % 7 == 5 && r.outcome == runner::Outcome::failed;
    if (how % 11 == 3) reporter->case_slow(c, std::chrono::seconds(60));
    reporter->case_finished(r);
    ++finished;
    const bool has_file = *c.location.file != '\0';
    expected.push_back(Where{has_file, has_file ? std::to_string(c.location.line) : std::string()});
    switch (r.outcome) {
      case runner::Outcome::passed: ++summary.passed; summary.successes.push_back(r); break;
      case runner::Outcome::failed: ++summary.failed; summary.failures.push_back(r); break;
      case runner::Outcome::ignored: ++summary.ignored; break;
    }
  }
  reporter->flush();
  reporter->run_finished(summary);
  const std::string xml = out.str();

  Parsed parsed;
  XML_Parser parser = XML_ParserCreate(nullptr);
  FUZZ_REQUIRE(parser != nullptr);
  XML_SetUserData(parser, &parsed);
  XML_SetStartElementHandler(parser, element_started);
  const bool well_formed = XML_Parse(parser, xml.data(), static_cast<int>(xml.size()), XML_TRUE) == XML_STATUS_OK;
  if (!well_formed)
    std::fprintf(stderr, "expat: %s at line %lu\n%s\n", XML_ErrorString(XML_GetErrorCode(parser)),
                 static_cast<unsigned long>(XML_GetCurrentLineNumber(parser)), xml.c_str());
  XML_ParserFree(parser);
  FUZZ_REQUIRE(well_formed);
  // Cases still running when the run ended may or may not be listed; every
  // finished one is.
  FUZZ_REQUIRE(parsed.testcases >= finished && parsed.testcases <= all.size());
  // The finished cases come first, in the order they finished.
  FUZZ_REQUIRE(std::equal(expected.begin(), expected.end(), parsed.wheres.begin()));
  FUZZ_REQUIRE(parsed.suite_has_hostname && parsed.suite_has_timestamp);
  return 0;
}
