// Fuzzes the runner's JUnit writer through its public interface: a run of
// cases whose names, messages and captured output are arbitrary bytes (not
// UTF-8, controls, U+FFFE/U+FFFF, "]]>", markup) is reported, and the
// document must always be well-formed XML to expat, with one <testcase> per
// case that finished.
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

struct Parsed {
  std::size_t testcases = 0;
};

void XMLCALL element_started(void* user, const XML_Char* name, const XML_Char**) {
  if (std::strcmp(name, "testcase") == 0) ++static_cast<Parsed*>(user)->testcases;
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
  const std::size_t count = in.byte() % 9;
  for (std::size_t i = 0; i < count; ++i) {
    runner::TestCase& c = cases.emplace_back();
    c.name = in.text();
    c.ignored = in.byte() % 5 == 0;
    c.ignore_message = c.ignored ? in.text() : std::string();
  }
  std::vector<const runner::TestCase*> all;
  for (const auto& c : cases) all.push_back(&c);
  reporter->run_started(all.size(), std::nullopt);

  runner::RunSummary summary;
  std::size_t finished = 0;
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
  return 0;
}
