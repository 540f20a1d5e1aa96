// The runner's command line and reports, judged from outside: runner_demo is
// run as a child with each command line and its output and status compared.
#include <algorithm>
#include <cctype>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <ctime>
#include <fstream>
#include <iomanip>
#include <map>
#include <optional>
#include <set>
#include <sstream>
#include <thread>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "helpers/temp_tree.h"
#include "helpers/test_support.h"
#include "process/process.h"

namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

// The build has to define RUNNER_DEMO as the path of the demo program. The program holds seven
// cases, and the counts in the tests below rest on that number: a case added there changes the
// summaries, the listings and the shard totals here.
const fs::path demo = RUNNER_DEMO;

// A name for a temporary file of this test process.
fs::path temp_file(const std::string& stem) {
  // The name depends on the stem and the process id alone, so the same stem gives the same path
  // again within one process, while test programs running side by side stay apart. Nothing is
  // created here, and a file left by an earlier process with the same id may already be there.
  return fs::temp_directory_path() / (stem + "-" + std::to_string(test_support::current_pid()));
}

// The status stays -1 when the demo could not be run or ended without an exit code, so it matches
// none of the statuses the tests expect.
struct DemoRun {
  int status = -1;
  std::string out, err;
};

// Runs the demo to its end and returns its status and both streams with plain line ends. NO_COLOR
// keeps colour codes out of the text that is compared.
DemoRun run_demo(std::vector<std::string> args, std::vector<std::pair<std::string, std::string>> env = {}) {
  process::Command c(demo);
  c.args(args).env("NO_COLOR", "1");
  for (auto& [n, v] : env) c.env(n, v);
  auto outcome = process::run(c);
  // This branch is for a demo that could not be run; a non-zero exit status is a normal outcome
  // and is returned. The failure is recorded and the caller goes on with an empty result.
  if (!outcome) {
    ADD_FAILURE() << outcome.error().describe();
    return {};
  }
  auto& r = outcome.value();
  return DemoRun{r.exit_code.value_or(-1), test_support::with_plain_line_ends(r.stdout_bytes),
                 test_support::with_plain_line_ends(r.stderr_bytes)};
}

// A final newline adds no empty line at the end, but blank lines inside the text are kept. A
// report of one line therefore counts as 1.
std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

// The "test NAME ... RESULT" lines, sorted (they come in completion order).
std::vector<std::string> result_lines(const std::string& out) {
  std::vector<std::string> r;
  // The summary also starts with "test ", but it has no " ... " in it and so drops out, as does
  // the notice about a slow case.
  for (auto& l : lines_of(out))
    if (l.rfind("test ", 0) == 0 && l.find(" ... ") != std::string::npos) r.push_back(l);
  std::sort(r.begin(), r.end());
  return r;
}

// The line is cut before "; finished in" because the time differs from run to run. Where that part
// is absent the whole line is returned.
std::string summary_of(const std::string& out) {
  for (auto& l : lines_of(out))
    if (l.rfind("test result: ", 0) == 0) return l.substr(0, l.find("; finished in"));
  return "<no summary>";
}

// Each row is one command line with the status, summary and result lines it must give. Ignored
// cases have a result line of their own, while cases that were filtered out appear only as a
// number.
TEST(RunnerCli, SelectionCountsAndStatus) {
  struct Row {
    std::vector<std::string> args;
    int status;
    std::string summary;
    std::vector<std::string> results;
  };
  // result_lines sorts what it finds, so the lists in the rows must name these lines in sorted
  // order too: fail before pass, and beta_ignored before beta_ignored_msg, since a blank sorts
  // before an underscore.
  const std::string pass = "test alpha_pass ... ok", fail = "test alpha_fail ... FAILED",
                    thrown = "test beta_throws ... FAILED", ign = "test beta_ignored ... ignored",
                    ign_msg = "test beta_ignored_msg ... ignored, needs network", err = "test gamma_stderr ... ok",
                    sleep = "test gamma_sleep ... ok";
  // Filters match parts of names unless --exact is given: "alpha" with --exact selects nothing,
  // which still ends with 0, and "--exact --skip beta" skips nothing. The counts add up to 7
  // except under --fail-fast, where alpha_pass was selected but not started: 0 + 1 + 0 + 5 = 6.
  const Row rows[] = {
      {{}, 101, "test result: FAILED. 3 passed; 2 failed; 2 ignored; 0 measured; 0 filtered out",
       {fail, pass, ign, ign_msg, thrown, sleep, err}},
      {{"alpha_pass"}, 0, "test result: ok. 1 passed; 0 failed; 0 ignored; 0 measured; 6 filtered out", {pass}},
      {{"gamma", "alpha_p"}, 0, "test result: ok. 3 passed; 0 failed; 0 ignored; 0 measured; 4 filtered out", {pass, sleep, err}},
      {{"alpha", "--exact"}, 0, "test result: ok. 0 passed; 0 failed; 0 ignored; 0 measured; 7 filtered out", {}},
      {{"alpha_fail", "--exact"}, 101, "test result: FAILED. 0 passed; 1 failed; 0 ignored; 0 measured; 6 filtered out", {fail}},
      {{"--skip", "beta", "--skip", "fail"}, 0, "test result: ok. 3 passed; 0 failed; 0 ignored; 0 measured; 4 filtered out",
       {pass, sleep, err}},
      {{"--exact", "--skip", "beta"}, 101, "test result: FAILED. 3 passed; 2 failed; 2 ignored; 0 measured; 0 filtered out",
       {fail, pass, ign, ign_msg, thrown, sleep, err}},
      {{"--ignored"}, 0, "test result: ok. 2 passed; 0 failed; 0 ignored; 0 measured; 5 filtered out",
       {"test beta_ignored ... ok", "test beta_ignored_msg ... ok"}},
      {{"--include-ignored", "beta_ignored"}, 0,
       "test result: ok. 2 passed; 0 failed; 0 ignored; 0 measured; 5 filtered out",
       {"test beta_ignored ... ok", "test beta_ignored_msg ... ok"}},
      {{"--test-threads", "1", "alpha"}, 101, "test result: FAILED. 1 passed; 1 failed; 0 ignored; 0 measured; 5 filtered out",
       {fail, pass}},
      {{"nothing_matches"}, 0, "test result: ok. 0 passed; 0 failed; 0 ignored; 0 measured; 7 filtered out", {}},
      {{"--fail-fast", "--test-threads=1", "alpha"}, 101,
       "test result: FAILED. 0 passed; 1 failed; 0 ignored; 0 measured; 5 filtered out", {fail}},
  };
  for (const Row& row : rows) {
    // The joined arguments name the row in a failure message.
    std::string label;
    for (auto& a : row.args) label += a + " ";
    const DemoRun r = run_demo(row.args);
    EXPECT_EQ(r.status, row.status) << label;
    EXPECT_EQ(summary_of(r.out), row.summary) << label;
    EXPECT_EQ(result_lines(r.out), row.results) << label;
  }
}

// A bad command line is refused before any case runs: the error is the whole of stderr, stdout
// stays empty and the status is 101, the same as for a failed run.
TEST(RunnerCli, BadCommandLinesNameTheOptionAndExit101) {
  struct Row { std::vector<std::string> args; std::string error; };
  // The row with a line break in its argument expects a backslash and an n in the message, so that
  // the error stays on one line. In "count:3/2" both numbers are valid by themselves, but M is
  // above N.
  const Row rows[] = {
      {{"--bogus"}, "error: Unrecognized option: 'bogus'\n"},
      {{"-x"}, "error: Unrecognized option: 'x'\n"},
      {{"--ignored", "--include-ignored"}, "error: the options --include-ignored and --ignored are mutually exclusive\n"},
      {{"--test-threads", "2", "--test-threads", "3"}, "error: Option 'test-threads' given more than once\n"},
      {{"--test-threads"}, "error: Argument to option 'test-threads' missing\n"},
      {{"--test-threads", "0"}, "error: argument for --test-threads must not be 0\n"},
      {{"--test-threads", "two"}, "error: argument for --test-threads must be a number > 0 (was two)\n"},
      {{"--color", "purple"}, "error: argument for --color must be auto, always, or never (was purple)\n"},
      {{"--format", "xml"}, "error: argument for --format must be pretty, terse, json, or junit (was xml)\n"},
      {{"--partition", "count:3/2"}, "error: argument for --partition must be count:M/N or hash:M/N with 1 <= M <= N (was count:3/2)\n"},
      {{"--list=yes"}, "error: Option 'list' does not take an argument\n"},
      {{"-qx"}, "error: Unrecognized option: 'x'\n"},
      {{"-qq"}, "error: Option 'quiet' given more than once\n"},
      {{"-q", "--quiet"}, "error: Option 'quiet' given more than once\n"},
      {{"-Z", "bogus"}, "error: Unrecognized -Z flag: 'bogus' (the only one is -Z unstable-options)\n"},
      {{"-Zunstable"}, "error: Unrecognized -Z flag: 'unstable' (the only one is -Z unstable-options)\n"},
      {{"-qZ", "unstable-options\nx"},
       "error: Unrecognized -Z flag: 'unstable-options\\nx' (the only one is -Z unstable-options)\n"},
      {{"-Z"}, "error: Argument to option 'Z' missing\n"},
      {{"--no-capture", "--no-capture"}, "error: Option 'no-capture' given more than once\n"},
  };
  for (const Row& row : rows) {
    const DemoRun r = run_demo(row.args);
    EXPECT_EQ(r.status, 101) << row.error;
    EXPECT_EQ(r.err, row.error);
    EXPECT_EQ(r.out, "") << row.error;
  }
}

TEST(RunnerCli, HelpExitsZero) {
  // Short flags may be grouped, as libtest's getopts takes them.
  for (const char* help : {"--help", "-h", "-qh", "-hq"}) {
    const DemoRun r = run_demo({help});
    // Help goes to stdout with status 0, also when -h is grouped with -q in either order.
    EXPECT_EQ(r.status, 0) << help << "\n" << r.err;
    EXPECT_EQ(r.out.rfind("Usage: ", 0), 0u) << help;
    EXPECT_NE(r.out.find("--include-ignored"), std::string::npos) << help;
  }
}

// Spellings of libtest's that tools send: -Z unstable-options (alone, joined,
// grouped, repeated; it changes nothing) and --no-capture for --nocapture.
TEST(RunnerCli, LibtestSpellingsToolsSendAreAccepted) {
  struct Row {
    std::vector<std::string> args;
    std::string out;  // a part of standard output
  };
  // In the JSON rows the newline is a separate ordinary literal, because a raw string would keep
  // the backslash and the n as they stand. It pins the end of the event, so an extra field such as
  // a time would fail the row.
  const Row rows[] = {
      {{"-Z", "unstable-options", "--format", "json", "alpha_pass"}, R"({"type":"test","name":"alpha_pass","event":"ok"})" "\n"},
      {{"--format=json", "-Zunstable-options", "alpha_pass"}, R"({"type":"test","name":"alpha_pass","event":"ok"})" "\n"},
      {{"-qZunstable-options", "alpha_pass"}, "\nrunning 1 test\n.\n"},
      {{"-Z", "unstable-options", "-Z", "unstable-options", "--list", "alpha_pass"}, "alpha_pass: test\n1 test, 0 benchmarks\n"},
      {{"--no-capture", "alpha_pass"}, "stdout from alpha_pass\n"},  // captured, it is not shown
      {{"--nocapture", "--no-capture", "alpha_pass"}, "stdout from alpha_pass\n"},
  };
  for (const Row& row : rows) {
    std::string label;
    for (const auto& a : row.args) label += a + " ";
    const DemoRun r = run_demo(row.args);
    EXPECT_EQ(r.status, 0) << label << "\n" << r.err;
    // The accepted spellings must not cause a warning either, so stderr has to be empty.
    EXPECT_EQ(r.err, "") << label;
    EXPECT_NE(r.out.find(row.out), std::string::npos) << label << "\n" << r.out;
  }
}

// A plain listing includes the ignored cases, --ignored narrows it to them, and the terse format
// leaves out the closing count. The count says "test" for one and "tests" for more.
TEST(RunnerCli, ListingGolden) {
  EXPECT_EQ(run_demo({"--list"}).out,
            "alpha_fail: test\nalpha_pass: test\nbeta_ignored: test\nbeta_ignored_msg: test\nbeta_throws: test\n"
            "gamma_sleep: test\ngamma_stderr: test\n7 tests, 0 benchmarks\n");
  EXPECT_EQ(run_demo({"--list", "--ignored"}).out, "beta_ignored: test\nbeta_ignored_msg: test\n2 tests, 0 benchmarks\n");
  EXPECT_EQ(run_demo({"--list", "alpha_pass"}).out, "alpha_pass: test\n1 test, 0 benchmarks\n");
  EXPECT_EQ(run_demo({"--list", "--format", "terse", "alpha"}).out, "alpha_fail: test\nalpha_pass: test\n");
}

// Compares the console report of a failing run letter by letter up to the time it took, including
// the blank lines between its parts.
TEST(RunnerCli, FailureReportGolden) {
  const DemoRun r = run_demo({"alpha", "beta_throws", "--test-threads", "1"});
  // Cases start in name order; with one thread they also finish in it.
  const std::string expected =
      "\nrunning 3 tests\n"
      "test alpha_fail ... FAILED\n"
      "test alpha_pass ... ok\n"
      "test beta_throws ... FAILED\n"
      "\nfailures:\n\n"
      "---- alpha_fail stdout ----\n"
      "stdout from alpha_fail\n"
      "assertion `left == right` failed: one is not two\n  left: 1\n right: 2\n"
      "\n"
      "---- beta_throws stdout ----\n"
      "case threw an exception: boom\n"
      "\n"
      "\nfailures:\n    alpha_fail\n    beta_throws\n"
      "\ntest result: FAILED. 1 passed; 2 failed; 0 ignored; 0 measured; 4 filtered out; finished in ";
  // The expected text stops just before the number of seconds, which varies. The next check picks
  // up after that number, at the "s" of the unit.
  EXPECT_EQ(r.out.substr(0, expected.size()), expected);
  EXPECT_NE(r.out.find("s\n\nto rerun the failed cases: --exact alpha_fail beta_throws\n"), std::string::npos) << r.out;
  EXPECT_EQ(r.out.find("stdout from alpha_pass"), std::string::npos) << "passing output is hidden by default";
}

TEST(RunnerCli, OutputCaptureModes) {
  // One thread makes alpha_pass finish first, so the order of the two blocks is fixed.
  const DemoRun shown = run_demo({"alpha_pass", "gamma_stderr", "--show-output", "--test-threads", "1"});
  // A case's stderr text is shown under the same "stdout" heading as its standard output: capture
  // merges the two streams.
  EXPECT_NE(shown.out.find("\nsuccesses:\n\n---- alpha_pass stdout ----\nstdout from alpha_pass\n\n"
                           "---- gamma_stderr stdout ----\nstderr from gamma_stderr\n\n\nsuccesses:\n    alpha_pass\n"
                           "    gamma_stderr\n"),
            std::string::npos)
      << shown.out;
  // Without capture the streams stay apart, so the two texts are looked for in the demo's stdout
  // and stderr respectively.
  const DemoRun raw = run_demo({"alpha_pass", "gamma_stderr", "--nocapture"});
  EXPECT_NE(raw.out.find("stdout from alpha_pass\n"), std::string::npos);
  EXPECT_NE(raw.err.find("stderr from gamma_stderr\n"), std::string::npos);
  // The default for passing cases: their captured text is dropped, and nothing leaks to the demo's
  // stderr.
  const DemoRun captured = run_demo({"alpha_pass", "gamma_stderr"});
  EXPECT_EQ(captured.out.find("stdout from alpha_pass"), std::string::npos);
  EXPECT_EQ(captured.err, "");
}

TEST(RunnerCli, QuietPrintsOneCharacterPerCase) {
  const DemoRun r = run_demo({"-q", "--test-threads", "1", "--include-ignored", "beta"});
  // "\nrunning 3 tests\n" is 17 characters long, so 20 take in the three marks. --include-ignored
  // makes the two ignored cases run and pass, which gives two dots, and beta_throws adds the F.
  EXPECT_EQ(r.out.substr(0, 20), "\nrunning 3 tests\n..F");
}

TEST(RunnerCli, ColorAlwaysColoursResults) {
  // run_demo sets NO_COLOR, so this also shows that an explicit --color always wins over the
  // variable.
  const DemoRun r = run_demo({"alpha_pass", "--color", "always"});
  EXPECT_NE(r.out.find("test alpha_pass ... \x1b[32mok\x1b[0m"), std::string::npos) << r.out;
}

// ---- machine-readable reports -------------------------------------------------

std::vector<nlohmann::json> json_lines(const std::string& out) {
  // parse throws on a line that is not JSON, so stray text between the events ends the calling
  // test as failed.
  std::vector<nlohmann::json> events;
  for (auto& l : lines_of(out)) events.push_back(nlohmann::json::parse(l));
  return events;
}

TEST(RunnerCli, JsonEvents) {
  const DemoRun r = run_demo({"--format", "json", "--test-threads", "1", "--report-time", "alpha", "beta_ignored_msg"});
  EXPECT_EQ(r.status, 101);
  const auto events = json_lines(r.out);
  // One event opens the suite, each of the three cases has a start and a result, and one event
  // closes the suite: 1 + 3 * 2 + 1 = 8. With one thread the pairs keep name order, at positions
  // 1-2, 3-4 and 5-6.
  ASSERT_EQ(events.size(), 8u) << r.out;
  // Parsed values are compared, so the order of the keys in the output does not matter.
  EXPECT_EQ(events[0], nlohmann::json::parse(R"({"type":"suite","event":"started","test_count":3})"));
  EXPECT_EQ(events[1], nlohmann::json::parse(R"({"type":"test","event":"started","name":"alpha_fail"})"));
  EXPECT_EQ(events[2]["event"], "failed");
  // The text of the failed assertion follows the case's own output in the same field.
  EXPECT_EQ(events[2]["stdout"], "stdout from alpha_fail\nassertion `left == right` failed: one is not two\n  left: 1\n right: 2\n");
  // The time varies, so only its type is checked.
  EXPECT_TRUE(events[2]["exec_time"].is_number());
  EXPECT_EQ(events[4]["event"], "ok");
  EXPECT_EQ(events[5], nlohmann::json::parse(R"({"type":"test","event":"started","name":"beta_ignored_msg"})"));
  EXPECT_EQ(events[6], nlohmann::json::parse(R"({"type":"test","name":"beta_ignored_msg","event":"ignored","message":"needs network"})"));
  const auto& suite = events[7];
  EXPECT_EQ(suite["event"], "failed");
  EXPECT_EQ(suite["passed"], 1);
  EXPECT_EQ(suite["failed"], 1);
  EXPECT_EQ(suite["ignored"], 1);
  // Three of the seven cases were selected, which leaves four.
  EXPECT_EQ(suite["filtered_out"], 4);
}

TEST(RunnerCli, JsonDiscoveryCarriesSourceLocations) {
  const auto events = json_lines(run_demo({"--list", "--format", "json", "beta_ignored_msg"}).out);
  // The opening event, the one selected case and the closing event.
  ASSERT_EQ(events.size(), 3u);
  EXPECT_EQ(events[0], nlohmann::json::parse(R"({"type":"suite","event":"discovery"})"));
  const auto& e = events[1];
  EXPECT_EQ(e["name"], "beta_ignored_msg");
  EXPECT_EQ(e["ignore"], true);
  EXPECT_EQ(e["ignore_message"], "needs network");
  EXPECT_EQ(e["source_path"], "tests/helpers/runner_demo.cc");
  // The line and columns come from the demo's source, so an edit above that case in runner_demo.cc
  // means a new number here.
  EXPECT_EQ(e["start_line"], 46);
  // Columns count from 1 and the end is exclusive. "RUNNER_IGNORED_CASE(" takes up 20 characters,
  // so a name right after it starts in column 21, and the 16 characters of beta_ignored_msg end
  // before column 37.
  EXPECT_EQ(e["start_col"], 21);
  EXPECT_EQ(e["end_col"], 37);
  EXPECT_EQ(events[2], nlohmann::json::parse(R"({"type":"suite","event":"completed","tests":1,"benchmarks":0,"total":1,"ignored":1})"));
}

// A file that is missing or cannot be opened gives an empty string and no failure, so callers
// check the content or the file's existence themselves.
std::string read_file(const fs::path& p) {
  std::ifstream in(p);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// Goes one level down: a child is reduced to its tag, its type and message attributes and its
// text. An attribute that is absent becomes null, which keeps it apart from one that is present
// but empty.
nlohmann::json element_json(const test_support::XmlElement& e) {
  nlohmann::json attributes = nlohmann::json::object();
  for (const auto& [name, value] : e.attributes) attributes[name] = value;
  nlohmann::json children = nlohmann::json::array();
  for (const auto& c : e.children)
    children.push_back({{"tag", c.tag},
                        {"type", c.attribute("type") ? nlohmann::json(*c.attribute("type")) : nlohmann::json()},
                        {"message", c.attribute("message") ? nlohmann::json(*c.attribute("message")) : nlohmann::json()},
                        {"text", c.text}});
  return {{"name", e.attribute("name").value_or("")}, {"attributes", attributes}, {"children", children}};
}

// A JUnit document as an independent XML parser reads it: the first
// testsuite's attributes, per testcase its name and child elements, and the
// testsuite's other child elements.
nlohmann::json parse_junit(const std::string& xml) {
  // On failure the result is a null JSON value and the test has already failed; callers check
  // is_object before they look inside.
  std::string error;
  const auto root = test_support::parse_xml(xml, error);
  if (!root) {
    ADD_FAILURE() << error << "\n" << xml;
    return {};
  }
  for (const auto& suite : root->children) {
    if (suite.tag != "testsuite") continue;
    nlohmann::json cases = nlohmann::json::array();
    for (const auto& c : suite.children)
      if (c.tag == "testcase") cases.push_back(element_json(c));
    // element_json does not go below the children, so the test cases were converted one by one
    // above to keep their own children. The suite's own conversion supplies its attributes and
    // whatever sits beside the test cases, such as a system-err element.
    const nlohmann::json suite_json = element_json(suite);
    nlohmann::json others = nlohmann::json::array();
    for (const auto& c : suite_json["children"])
      if (c["tag"] != "testcase") others.push_back(c);
    return {{"suite", suite_json["attributes"]}, {"cases", cases}, {"suite_children", others}};
  }
  ADD_FAILURE() << "no testsuite in\n" << xml;
  return {};
}

// The testcase elements named `name` in a parsed JUnit document.
std::vector<nlohmann::json> junit_cases(const nlohmann::json& doc, const std::string& name) {
  // doc must be an object, since value() throws on a null one. An object without "cases" gives an
  // empty list.
  std::vector<nlohmann::json> found;
  for (const auto& c : doc.value("cases", nlohmann::json::array()))
    if (c["name"] == name) found.push_back(c);
  return found;
}

// This machine's name as the system's own `hostname` program prints it;
// empty, with the test failed, when it cannot be run.
std::string machine_host_name() {
  // SystemRoot decides which of the two programs is run: where it is set, the Windows path is
  // built from it, otherwise /bin/hostname is used.
  const char* system_root = std::getenv("SystemRoot");
  const fs::path program = system_root ? fs::path(system_root) / "System32" / "hostname.exe" : fs::path("/bin/hostname");
  auto outcome = process::run(process::Command(program));
  if (!outcome) {
    ADD_FAILURE() << outcome.error().describe();
    return {};
  }
  // The program ends its output with a line break, \r\n on Windows, which has to go before the
  // name can be compared.
  std::string name = outcome->stdout_bytes;
  while (!name.empty() && (name.back() == '\n' || name.back() == '\r')) name.pop_back();
  return name;
}

// A JUnit timestamp, "YYYY-MM-DDTHH:MM:SS" in local time, as a moment;
// nothing when it is not one.
std::optional<std::chrono::system_clock::time_point> local_moment(const std::string& text) {
  std::tm local{};
  std::istringstream in(text);
  in >> std::get_time(&local, "%Y-%m-%dT%H:%M:%S");
  // get_time also accepts fields of one digit, so the length is checked too: 10 characters of
  // date, the T and 8 of time make 19. The peek refuses text after the seconds.
  if (in.fail() || in.peek() != std::char_traits<char>::eof() || text.size() != 19) return std::nullopt;
  // -1 lets mktime work out whether summer time applied. The zero from the initialisation would
  // claim winter time and could shift a summer moment by an hour.
  local.tm_isdst = -1;
  const std::time_t seconds = std::mktime(&local);
  if (seconds == -1) return std::nullopt;
  return std::chrono::system_clock::from_time_t(seconds);
}

// The line of tests/helpers/runner_demo.cc on which each of its cases is
// defined, read from the source beside the build tree (which is inside the
// source tree); empty when the source is not found.
std::map<std::string, std::uint32_t> demo_case_lines() {
  const fs::path source = "tests/helpers/runner_demo.cc";
  // Climbs from the demo's folder until a parent holds the source file. The parent of a root
  // folder is the root itself and never becomes empty, so the loop needs the separate check below
  // to end.
  for (fs::path dir = fs::absolute(demo).parent_path(); !dir.empty(); dir = dir.parent_path()) {
    if (!fs::exists(dir / source)) {
      if (dir == dir.parent_path()) break;
      continue;
    }
    std::map<std::string, std::uint32_t> lines;
    std::ifstream in(dir / source);
    std::uint32_t number = 0;
    for (std::string line; std::getline(in, line);) {
      ++number;
      // A definition counts only where the macro stands at the very start of a line. The name runs
      // to the first comma or closing bracket: "RUNNER_CASE(alpha_pass)" gives the 10 characters
      // after the 12 of the macro, and an ignored case with a message ends at its comma.
      for (const std::string macro : {"RUNNER_CASE(", "RUNNER_IGNORED_CASE("}) {
        if (line.rfind(macro, 0) != 0) continue;
        const std::size_t end = line.find_first_of(",)", macro.size());
        if (end != std::string::npos) lines[line.substr(macro.size(), end - macro.size())] = number;
      }
    }
    return lines;
  }
  return {};
}

TEST(RunnerCli, JunitReport) {
  // Line breaks, a tab, a carriage return and the characters XML reserves
  // must all come back out of a parser as they went in.
  const std::string message = "first line\n\tsecond & <third> \"quoted\" 'single'\r\nlast";
  // The report's timestamp has whole seconds. A run started at 12:00:05.7 is reported as 12:00:05,
  // which would lie before an unrounded starting time and fail the comparison below; the later
  // bound needs no rounding.
  const auto before = std::chrono::floor<std::chrono::seconds>(std::chrono::system_clock::now());
  const DemoRun r = run_demo({"--format", "junit", "--test-threads", "1", "alpha", "beta_ignored_msg"},
                             {{"DEMO_FAIL_MESSAGE", message}});
  const auto after = std::chrono::system_clock::now();
  EXPECT_EQ(r.out.rfind("<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<testsuites>\n", 0), 0u) << r.out;
  const nlohmann::json doc = parse_junit(r.out);
  ASSERT_TRUE(doc.is_object()) << r.out;
  const auto& suite = doc["suite"];
  EXPECT_EQ(suite["name"], demo.filename().string()) << "named after the program file";
  // The ignored case is counted among the three tests and once more under skipped.
  EXPECT_EQ(suite["tests"], "3");
  EXPECT_EQ(suite["failures"], "1");
  EXPECT_EQ(suite["errors"], "0");
  EXPECT_EQ(suite["skipped"], "1");
  // Host names are case-blind (Wine's hostname.exe prints "VM" for "vm").
  const auto lowered = [](std::string name) {
    // tolower is defined for unsigned char values and EOF, so a char that may be negative is
    // converted first.
    for (char& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return name;
  };
  EXPECT_EQ(lowered(suite.value("hostname", "")), lowered(machine_host_name())) << suite.dump();
  // When the run started, in local time to the second.
  const auto started = local_moment(suite.value("timestamp", ""));
  ASSERT_TRUE(started) << suite.dump();
  EXPECT_LE(before, *started) << suite.dump();
  EXPECT_LE(*started, after) << suite.dump();
  ASSERT_EQ(doc["cases"].size(), 3u) << r.out;
  // Each testcase names the file and line its case is defined on.
  const auto lines = demo_case_lines();
  // A demo that was moved away from the source tree is no failure: the run says so, and the file
  // names are still checked.
  if (lines.empty()) std::cout << "tests/helpers/runner_demo.cc is not above " << demo << ": lines not compared\n";
  for (const auto& c : doc["cases"]) {
    const std::string name = c["name"];
    EXPECT_EQ(c["attributes"].value("file", ""), "tests/helpers/runner_demo.cc") << name;
    if (!lines.empty()) {
      ASSERT_EQ(lines.count(name), 1u) << name;
      EXPECT_EQ(c["attributes"].value("line", ""), std::to_string(lines.at(name))) << name;
    }
  }

  const auto fail = junit_cases(doc, "alpha_fail");
  ASSERT_EQ(fail.size(), 1u);
  // The same text is expected in the message attribute and in the element's body. Under XML's
  // rules raw tabs and line breaks in an attribute turn into blanks and a raw CR LF in text turns
  // into LF, so a conforming parser gives this text back only if such characters were written as
  // references.
  const std::string report = "assertion `left == right` failed: " + message + "\n  left: 1\n right: 2";
  // The order counts as well: the failure comes before the captured output, and
  // junit_failure_message relies on that. A null here means that the attribute is absent.
  const nlohmann::json expected_children = {
      {{"tag", "failure"}, {"type", "assert"}, {"message", report}, {"text", report}},
      {{"tag", "system-out"}, {"type", nullptr}, {"message", nullptr}, {"text", "stdout from alpha_fail\n"}}};
  EXPECT_EQ(fail[0]["children"], expected_children);
  const auto pass = junit_cases(doc, "alpha_pass");
  ASSERT_EQ(pass.size(), 1u);
  EXPECT_EQ(pass[0]["children"], nlohmann::json::parse(
                                     R"([{"tag":"system-out","type":null,"message":null,"text":"stdout from alpha_pass\n"}])"));
  const auto ignored = junit_cases(doc, "beta_ignored_msg");
  ASSERT_EQ(ignored.size(), 1u);
  // An ignored case has no system-out element, as it never ran, and its reason is the message of
  // the skipped element.
  EXPECT_EQ(ignored[0]["children"],
            nlohmann::json::parse(R"([{"tag":"skipped","type":null,"message":"needs network","text":""}])"));
}

TEST(RunnerCli, JunitFileBesideTheConsoleReport) {
  const fs::path file = temp_file("runner-junit");
  const DemoRun r = run_demo({"alpha_pass", "--junit-file", file.string()});
  EXPECT_EQ(r.status, 0);
  // --junit-file adds a report; the usual one on the console has to stay.
  EXPECT_NE(r.out.find("test alpha_pass ... ok"), std::string::npos);
  // The file is read and removed before its content is judged, so a failed check leaves nothing in
  // the temporary folder.
  const std::string xml = read_file(file);
  fs::remove(file);
  EXPECT_NE(xml.find("tests=\"1\""), std::string::npos) << xml;
  EXPECT_NE(xml.find("name=\"alpha_pass\""), std::string::npos);
}

// The message of alpha_fail's failure as the JUnit report gives it, when the
// demo fails that case with `message` (sent as hex, so any bytes cross a
// Windows environment); empty, with the test failed, when the report does not
// parse or holds no such failure.
std::string junit_failure_message(const std::string& message) {
  std::string hex = "hex:";
  // Turns each byte into two hex digits, high half first: 'A' is 0x41 and becomes "41". The loop
  // variable is unsigned because a negative char would give a negative index into the digits.
  for (const unsigned char c : message) {
    static const char digits[] = "0123456789abcdef";
    hex += digits[c >> 4];
    hex += digits[c & 0xf];
  }
  const DemoRun r = run_demo({"--format", "junit", "alpha_fail"}, {{"DEMO_FAIL_MESSAGE", hex}});
  const nlohmann::json doc = parse_junit(r.out);
  if (!doc.is_object()) {
    ADD_FAILURE() << "the JUnit report does not parse: " << r.out;
    return {};
  }
  const auto fail = junit_cases(doc, "alpha_fail");
  // More or fewer than one testcase would make the lookup below pick from the wrong element or
  // from none.
  if (fail.size() != 1u) {
    ADD_FAILURE() << "expected one alpha_fail testcase, found " << fail.size() << ": " << r.out;
    return {};
  }
  return fail[0]["children"][0]["message"];
}

// Characters XML 1.0 cannot hold, in a case's output and message, become
// U+FFFD, so that an XML parser still reads the document.
TEST(RunnerCli, JunitReplacesWhatXmlCannotHold) {
  // U+FFFE and U+FFFF (EF BF BE and EF BF BF) are well formed but outside XML 1.0, and each whole
  // character becomes a single U+FFFD. U+FFFD itself and U+FFFC are allowed and must come through
  // as they are.
  const std::string seen =
      junit_failure_message("nonchar \xEF\xBF\xBE and \xEF\xBF\xBF, control \x01, kept \xEF\xBF\xBD\xEF\xBF\xBC");
  EXPECT_NE(seen.find("nonchar \xEF\xBF\xBD and \xEF\xBF\xBD, control \xEF\xBF\xBD, kept \xEF\xBF\xBD\xEF\xBF\xBC"),
            std::string::npos)
      << seen;
}

// Bytes that are not UTF-8 become U+FFFD, one per byte; well-formed
// sequences stay whole. Bytes F5-FF start no sequence, whatever follows.
TEST(RunnerCli, JunitReplacesBytesThatAreNotUtf8) {
  const std::string r3 = "\xEF\xBF\xBD";  // U+FFFD
  struct Row { std::string bytes, seen; };
  // The number of replacements is the point of these rows: three bytes FE BE 8C must give three
  // U+FFFD, not one for the whole group. The last row is valid UTF-8 and has to come back
  // unchanged.
  const Row rows[] = {
      {"\xFE\xBE\x8C", r3 + r3 + r3},           // a lead above F4 with continuations after it
      {"\xF5\x80\x80\x80", r3 + r3 + r3 + r3},
      {"\xC0\xAF", r3 + r3},                     // overlong
      {"\xED\xA0\x80", r3 + r3 + r3},           // a surrogate
      {"\xF4\x90\x80\x80", r3 + r3 + r3 + r3}, // above U+10FFFF
      {"\xE2\x82", r3 + r3},                     // cut short
      {"\xF0\x9F\x98\x80\xC3\xA9", "\xF0\x9F\x98\x80\xC3\xA9"},
  };
  for (const Row& row : rows) {
    // The brackets mark both ends, so one replacement too many or too few breaks the match and
    // cannot hide in a longer run of them.
    const std::string seen = junit_failure_message("[" + row.bytes + "]");
    EXPECT_NE(seen.find("[" + row.seen + "]"), std::string::npos) << seen;
  }
}

// The JUnit file replaces only a regular file (or creates one); whatever
// else is at the path is written through, never replaced; a report that
// cannot be written is one line on stderr and status 101, with nothing left
// beside the path.
TEST(RunnerCli, JunitFileNeverReplacesWhatItMustNot) {
  if (!test_support::has_posix_signals()) GTEST_SKIP() << "symbolic links, FIFOs and device nodes: POSIX";
  const test_support::TempTree tree("runner-junit-targets-");
  const fs::path& dir = tree.root();
  // What is at the report's path before the runner starts. The first switch below builds it, and
  // the second looks for the report where that kind should have received it.
  enum class Kind { missing, regular, link_to_file, fifo, device, fd_link, directory, missing_parent };
  struct Row {
    const char* name;
    Kind kind;
    bool written;  // else a failed report: 101 and one line
  };
  const Row rows[] = {
      {"nothing there", Kind::missing, true},      {"a regular file", Kind::regular, true},
      {"a link to a file", Kind::link_to_file, true}, {"a FIFO", Kind::fifo, true},
      {"a device node", Kind::device, true},         {"/dev/fd/N", Kind::fd_link, true},
      {"a directory", Kind::directory, false},       {"in a missing directory", Kind::missing_parent, false},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    // The row's name doubles as the file name in the shared tree, so rows do not meet each other's
    // targets. The /dev/fd row and the missing-directory row use another path instead.
    const fs::path target = dir / row.name, link_target = dir / (std::string(row.name) + ".target"),
                   err_file = dir / "stderr", out_file = dir / "stdout";
    fs::path path = target;
    int fifo = -1;
    switch (row.kind) {
      case Kind::missing: break;
      case Kind::regular: std::ofstream(target) << "old"; break;
      case Kind::link_to_file:
        std::ofstream(link_target) << "old";
        fs::create_symlink(link_target, target);
        break;
      case Kind::fifo:
        // The reading end is opened before the runner starts, since opening a FIFO for writing
        // normally waits until there is a reader.
        ASSERT_EQ(test_support::make_fifo_for_reading(target, fifo), "");
        break;
      case Kind::device:
        // A node of the null device: a replaced /dev/null is what this guards.
        if (const std::string error = test_support::make_null_device(target); !error.empty()) {
          // Where such a node cannot be made the row is skipped with a note and the test does not
          // fail. The continue belongs to the loop over the rows, not to the switch.
          std::cout << error << ": row skipped\n";
          continue;
        }
        break;
      case Kind::fd_link: path = "/dev/fd/2"; break;  // the child's stderr, a file
      case Kind::directory: fs::create_directory(target); break;
      case Kind::missing_parent: path = dir / "missing" / "report.xml"; break;
    }
    test_support::Child runner(demo, {"alpha_pass", "--junit-file", path.string()}, {"NO_COLOR=1"}, out_file, err_file);
    ASSERT_GT(runner.pid(), 0) << runner.error();
    const auto ending = runner.wait(20s);
    // Taken once the runner has ended, so that the whole report is there.
    const std::string fifo_text = fifo >= 0 ? test_support::take_fifo_text(fifo) : "";
    ASSERT_TRUE(ending);
    const std::string err = read_file(err_file);
    // Checked for rows that succeed and rows that fail alike: no working file may remain next to
    // the report.
    EXPECT_FALSE(fs::exists(path.string() + ".partial")) << "left beside the path";
    if (!row.written) {
      EXPECT_EQ(ending->exit_code, 101);
      EXPECT_EQ(lines_of(err).size(), 1u) << err;
      EXPECT_EQ(err.rfind("error: writing the JUnit report failed: ", 0), 0u) << err;
      EXPECT_NE(err.find(path.string()), std::string::npos) << err;
      // The failed write must not have removed the directory to make room for a file.
      if (row.kind == Kind::directory) {
        EXPECT_TRUE(fs::is_directory(target));
      }
      continue;
    }
    EXPECT_EQ(ending->exit_code, 0) << err;
    std::string xml;
    switch (row.kind) {
      case Kind::missing:
      case Kind::regular:
        // symlink_status does not follow links, so the type is that of the entry itself.
        EXPECT_EQ(fs::symlink_status(target).type(), fs::file_type::regular);
        xml = read_file(target);
        break;
      case Kind::link_to_file:
        // The link has to be there still, and the new report has to be in the file it points to,
        // in place of "old".
        EXPECT_TRUE(fs::is_symlink(fs::symlink_status(target))) << "the link was replaced";
        xml = read_file(link_target);
        break;
      case Kind::fifo:
        EXPECT_EQ(fs::symlink_status(target).type(), fs::file_type::fifo) << "the FIFO was replaced";
        xml = fifo_text;
        break;
      case Kind::device:
        // What was written is gone, as it should be: the node must stay.
        EXPECT_EQ(fs::symlink_status(target).type(), fs::file_type::character) << "the device node was replaced";
        continue;
      // The child's stderr goes to err_file, so a report sent to /dev/fd/2 is part of the text
      // already read from there.
      case Kind::fd_link: xml = err; break;
      // The two kinds whose report must fail have left the loop body above.
      default: break;
    }
    EXPECT_NE(xml.find("name=\"alpha_pass\""), std::string::npos) << xml;
  }
}

// Standard output that cannot take the report (full, its reader gone before
// the start): one line on stderr and 101, whatever was being written.
TEST(RunnerCli, FailedReportOnStandardOutputIsAnError) {
  if (!test_support::has_posix_signals()) GTEST_SKIP() << "/dev/full: POSIX";
  struct Row {
    std::vector<std::string> args;
    bool reader_gone;  // else stdout is /dev/full
  };
  // The listing and the help are included because they write to stdout without running a case, so
  // their output needs the same check.
  const Row rows[] = {{{"--format", "junit", "alpha_pass"}, false}, {{"--list"}, false}, {{"--help"}, false},
                      {{"--format", "junit", "alpha_pass"}, true},  {{"alpha_pass"}, false}};
  for (const Row& row : rows) {
    std::string label = row.reader_gone ? "reader gone:" : "/dev/full:";
    for (const auto& a : row.args) label += " " + a;
    SCOPED_TRACE(label);
    const fs::path err_file = temp_file("runner-stdout-err");
    // Without an output file the child's stdout is a pipe to this test, and the last argument
    // closes the reading end before the start.
    test_support::Child runner(demo, row.args, {"NO_COLOR=1"},
                               row.reader_gone ? std::nullopt : std::optional<fs::path>("/dev/full"), err_file,
                               row.reader_gone);
    ASSERT_GT(runner.pid(), 0) << runner.error();
    const auto ending = runner.wait(20s);
    ASSERT_TRUE(ending);
    // Writing to a pipe without a reader raises SIGPIPE, which ends a process by default. The
    // runner has to turn that into an ordinary error and exit by itself.
    EXPECT_FALSE(ending->signal) << "ended by signal " << ending->signal.value_or(0);
    EXPECT_EQ(ending->exit_code, 101);
    const std::string err = read_file(err_file);
    fs::remove(err_file);
    EXPECT_EQ(lines_of(err).size(), 1u) << err;
    EXPECT_EQ(err.rfind("error: ", 0), 0u) << err;
  }
}

// ---- order, sharding, timing ------------------------------------------------

std::set<std::string> ran_names(const std::string& out) {
  // "test " is 5 characters, so in "test alpha_pass ... ok" the dots are found at 15 and the name
  // is the 10 characters from 5 on. Ignored cases have a result line as well and are included.
  std::set<std::string> names;
  for (auto& l : result_lines(out)) names.insert(l.substr(5, l.find(" ... ") - 5));
  return names;
}

TEST(RunnerCli, PartitionsAreDisjointAndComplete) {
  for (const std::string kind : {"count", "hash"}) {
    for (int total : {1, 2, 3, 5}) {
      std::multiset<std::string> all;
      for (int i = 1; i <= total; ++i) {
        const auto names = ran_names(run_demo({"--partition", kind + ":" + std::to_string(i) + "/" + std::to_string(total)}).out);
        all.insert(names.begin(), names.end());
      }
      // The two counts work together: 7 entries in the multiset and 7 different names mean that
      // each case fell into exactly one part. A case that was missed and another that ran twice
      // would still pass the first check.
      EXPECT_EQ(all.size(), 7u) << kind << " " << total;
      EXPECT_EQ(std::set<std::string>(all.begin(), all.end()).size(), 7u) << kind << " " << total;
    }
  }
}

TEST(RunnerCli, BazelAndGoogleTestShardingVariables) {
  const test_support::TempTree tree("runner-shard-");
  const fs::path& dir = tree.root();
  std::multiset<std::string> all;
  for (int i = 0; i < 3; ++i) {
    const fs::path status = dir / ("status" + std::to_string(i)), xml = dir / ("out" + std::to_string(i) + ".xml"),
                   premature = dir / ("premature" + std::to_string(i));
    // Skipping "fail" and "throws" removes alpha_fail and beta_throws, so the three shards can end
    // with 0 and share the remaining five cases.
    const DemoRun r = run_demo({"--skip", "fail", "--skip", "throws"},
                           {{"TEST_TOTAL_SHARDS", "3"}, {"TEST_SHARD_INDEX", std::to_string(i)},
                            {"TEST_SHARD_STATUS_FILE", status.string()}, {"XML_OUTPUT_FILE", xml.string()},
                            {"TEST_PREMATURE_EXIT_FILE", premature.string()}});
    EXPECT_EQ(r.status, 0);
    // The marker file and the XML report have to appear in each shard, however few cases fell to
    // it.
    EXPECT_TRUE(fs::exists(status));
    EXPECT_TRUE(fs::exists(xml));
    EXPECT_FALSE(fs::exists(premature)) << "removed at a clean end";
    const auto names = ran_names(r.out);
    all.insert(names.begin(), names.end());
  }
  EXPECT_EQ(all.size(), 5u);
  EXPECT_EQ(std::set<std::string>(all.begin(), all.end()).size(), 5u);
  // With as many shards as cases each gets one, and shard 0 gets the first in name order. That
  // case fails, so the status is not looked at.
  const DemoRun gtest = run_demo({}, {{"GTEST_TOTAL_SHARDS", "7"}, {"GTEST_SHARD_INDEX", "0"}});
  EXPECT_EQ(ran_names(gtest.out), std::set<std::string>{"alpha_fail"});
  // Shard indexes count from 0, so with two shards the highest is 1 and an index of 2 is refused.
  const DemoRun bad = run_demo({}, {{"TEST_TOTAL_SHARDS", "2"}, {"TEST_SHARD_INDEX", "2"}});
  EXPECT_EQ(bad.status, 101);
  EXPECT_EQ(bad.err, "error: TEST_SHARD_INDEX must be a number below 2 (was 2)\n");
  const DemoRun only = run_demo({}, {{"TESTBRIDGE_TEST_ONLY", "gamma_stderr"}});
  EXPECT_EQ(ran_names(only.out), std::set<std::string>{"gamma_stderr"});
}

// A run narrowed to one shard says so on stderr, in GoogleTest's words; a
// run of every case says nothing.
TEST(RunnerCli, ANarrowedRunSaysWhichShardItIs) {
  struct Row {
    std::vector<std::string> args;
    std::vector<std::pair<std::string, std::string>> env;
    std::string note;  // empty: none
  };
  // The variables count shards from 0 and the note from 1, so index 1 of 4 reads "2 of 4";
  // --partition counts from 1 already. A single shard of one holds every case and gets no note.
  const Row rows[] = {
      {{}, {{"GTEST_TOTAL_SHARDS", "4"}, {"GTEST_SHARD_INDEX", "1"}}, "Note: This is test shard 2 of 4.\n"},
      {{}, {{"TEST_TOTAL_SHARDS", "3"}, {"TEST_SHARD_INDEX", "0"}}, "Note: This is test shard 1 of 3.\n"},
      {{"--partition", "hash:3/5"}, {}, "Note: This is test shard 3 of 5.\n"},
      {{"--list", "--partition", "count:1/2"}, {}, "Note: This is test shard 1 of 2.\n"},
      {{}, {{"GTEST_TOTAL_SHARDS", "1"}, {"GTEST_SHARD_INDEX", "0"}}, ""},
      {{"--partition", "count:1/1"}, {}, ""},
      {{}, {}, ""},
  };
  for (const Row& row : rows) {
    const DemoRun r = run_demo(row.args, row.env);
    const std::string err = r.err;
    // The first and the last find agree when there is one note, and also when there is none, where
    // both give npos. The status is not compared because a shard may hold a failing case.
    EXPECT_EQ(err.find("Note: "), err.rfind("Note: ")) << err;
    if (row.note.empty()) EXPECT_EQ(err.find("Note: "), std::string::npos) << err;
    else EXPECT_NE(err.find(row.note), std::string::npos) << err;
  }
}

// RUST_TEST_THREADS sets how many cases run at once unless --test-threads
// does. Seen from the order of results: gamma_sleep starts first and sleeps,
// so gamma_stderr ends before it only when the two run side by side.
TEST(RunnerCli, RustTestThreadsIsTheDefaultThreadCount) {
  struct Row {
    const char* variable;
    std::vector<std::string> args;
    bool one_at_a_time;
  };
  // The two middle rows set the variable and the option against each other in both directions, and
  // the option must win. The last row goes further: a value that would be refused by itself does
  // no harm when the option is given.
  const Row rows[] = {
      {"1", {}, true},
      {"2", {}, false},
      {"2", {"--test-threads", "1"}, true},
      {"1", {"--test-threads", "2"}, false},
      {"0", {"--test-threads", "1"}, true},  // not read when the option chooses
  };
  for (const Row& row : rows) {
    std::vector<std::string> args = {"gamma"};
    args.insert(args.end(), row.args.begin(), row.args.end());
    SCOPED_TRACE(std::string("RUST_TEST_THREADS=") + row.variable + (row.args.empty() ? "" : " " + row.args[1]));
    // Half a second of sleep is the margin by which gamma_stderr has to finish first when two
    // threads run.
    const DemoRun r = run_demo(args, {{"RUST_TEST_THREADS", row.variable}, {"DEMO_SLEEP_MS", "500"}});
    EXPECT_EQ(r.status, 0) << r.err;
    // The lines are collected in the order they were printed. result_lines would sort them and
    // lose what this test is about.
    std::vector<std::string> results;
    for (const auto& l : lines_of(r.out))
      if (l.rfind("test ", 0) == 0 && l.find(" ... ") != std::string::npos) results.push_back(l);
    const std::vector<std::string> one_at_a_time = {"test gamma_sleep ... ok", "test gamma_stderr ... ok"};
    const std::vector<std::string> side_by_side = {"test gamma_stderr ... ok", "test gamma_sleep ... ok"};
    EXPECT_EQ(results, row.one_at_a_time ? one_at_a_time : side_by_side) << r.out;
  }
}

// A RUST_TEST_THREADS that is not a number > 0 is refused in one line, as a
// bad --test-threads is; a listing runs nothing and does not read it.
TEST(RunnerCli, BadRustTestThreadsIsRefused) {
  // Besides zero and words, these are texts that a lenient number parser would accept in full or
  // in part, such as "+2", " 2" and "2x", and one number too large for 64 bits.
  for (const char* value : {"0", "two", "-1", "+2", " 2", "2x", "99999999999999999999999"}) {
    const DemoRun r = run_demo({"alpha_pass"}, {{"RUST_TEST_THREADS", value}});
    EXPECT_EQ(r.status, 101) << value;
    EXPECT_EQ(r.err, std::string("error: RUST_TEST_THREADS must be a number > 0 (was ") + value + ")\n");
    // Nothing on stdout shows that the value is checked before the run is announced.
    EXPECT_EQ(r.out, "") << value;
  }
  const DemoRun listed = run_demo({"--list", "alpha_pass"}, {{"RUST_TEST_THREADS", "0"}});
  EXPECT_EQ(listed.status, 0) << listed.err;
  EXPECT_EQ(listed.out, "alpha_pass: test\n1 test, 0 benchmarks\n");
}

TEST(RunnerCli, ShuffleSeedIsPrintedAndRepeatable) {
  // Keeps the lines as printed, unsorted, since the order itself is compared.
  auto order = [](const DemoRun& r) {
    std::vector<std::string> names;
    for (auto& l : lines_of(r.out))
      if (l.rfind("test ", 0) == 0 && l.find(" ... ") != std::string::npos) names.push_back(l);
    return names;
  };
  // One thread makes the order of results the order of starts. The test asks that two runs with
  // one seed agree and that no case gets lost, not that the order differs from the usual one.
  const DemoRun a = run_demo({"--shuffle-seed", "42", "--test-threads", "1"});
  const DemoRun b = run_demo({"--shuffle-seed", "42", "--test-threads", "1"});
  EXPECT_NE(a.out.find("running 7 tests (shuffle seed: 42)"), std::string::npos);
  EXPECT_EQ(order(a), order(b));
  EXPECT_EQ(order(a).size(), 7u);
}

TEST(RunnerCli, ReportTimeAndSlowWarning) {
  // The case sleeps 1.6 s, past the threshold of 1 s, so the notice is due while it runs. The
  // reported time has to begin with "1.", which leaves about 0.4 s of slack before a slow machine
  // would make it 2.
  const DemoRun r = run_demo({"gamma_sleep", "--report-time", "--test-threads", "1"},
                         {{"DEMO_SLEEP_MS", "1600"}, {"RUNNER_SLOW_TIMEOUT", "1"}});
  EXPECT_NE(r.out.find("test gamma_sleep has been running for over 1 seconds\n"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("test gamma_sleep ... ok <1."), std::string::npos) << r.out;
}

// A slow-case threshold beyond the clock's range is no threshold at all, not
// one that has passed at once.
TEST(RunnerCli, HugeSlowTimeoutAnnouncesNothing) {
  // 10,000,000,000 seconds is more than a signed 64-bit count of nanoseconds can hold (about 9.2
  // billion seconds), and the second value does not fit in 64 bits at all. Overflow could turn
  // either into a deadline in the past, and the notice would then appear during the 0.7 s of
  // sleep.
  for (const char* timeout : {"10000000000", "99999999999999999999999"}) {
    const DemoRun r = run_demo({"gamma_sleep", "--test-threads", "1"},
                               {{"DEMO_SLEEP_MS", "700"}, {"RUNNER_SLOW_TIMEOUT", timeout}});
    EXPECT_EQ(r.status, 0) << timeout;
    EXPECT_EQ(r.out.find("has been running for over"), std::string::npos) << timeout << "\n" << r.out;
    EXPECT_NE(r.out.find("test gamma_sleep ... ok"), std::string::npos) << r.out;
  }
}

// Removes its files when the test ends, however it ends.
struct RemovedAtEnd {
  // Tests that start a Child declare this object first. Objects are destroyed in reverse order, so
  // the child is dealt with before its files are removed.
  std::vector<fs::path> files;
  ~RemovedAtEnd() {
    // With an error_code, remove does not throw over a file it cannot delete, and a file that is
    // not there is no error. A destructor must not let an exception out.
    std::error_code ec;
    for (const auto& f : files) fs::remove(f, ec);
  }
};

std::string read_pid_file(const fs::path& file) {
  std::string text;
  std::ifstream(file) >> text;
  return text;
}

// Waits up to ten seconds for `file` to hold a process id; the id, or 0.
int wait_for_pid_file(const fs::path& file) {
  // 1000 tries with 10 ms between them. A missing or still empty file reads as "", which atoi
  // turns into 0, so the loop goes on.
  for (int i = 0; i < 1000; ++i) {
    if (const int pid = std::atoi(read_pid_file(file).c_str()); pid > 0) return pid;
    std::this_thread::sleep_for(10ms);
  }
  return 0;
}

// Ctrl+C (SIGINT) while a case waits on its child, which ignores interrupts:
// the runner ends the child, lets the case unwind, reports it as still
// running when interrupted, completes its reports and exits 101.
TEST(RunnerCli, InterruptEndsTheRunWith101AndReportsRunningCases) {
  const fs::path premature = temp_file("runner-premature"), child_pid_file = temp_file("runner-child-pid"),
                 junit = temp_file("runner-interrupted") += ".xml", out_file = temp_file("runner-interrupted-out"),
                 err_file = temp_file("runner-interrupted-err");
  const RemovedAtEnd cleanup{{premature, child_pid_file, junit, out_file, err_file}};
  // A file left from an earlier process with the same id would otherwise be taken for the new
  // child's and end the wait too soon.
  fs::remove(child_pid_file);
  // Longer than the 20 s allowed for the runner to end, so a runner that merely waited for its
  // child to finish sleeping would fail the test.
  const auto sleep = 30s;
  test_support::Child runner(demo, {"gamma_sleep", "--junit-file", junit.string()},
                             {"NO_COLOR=1", "DEMO_SLEEP_MS=" + std::to_string(std::chrono::milliseconds(sleep).count()),
                              "DEMO_SLEEP_CHILD=" + demo.string(), "DEMO_CHILD_PID_FILE=" + child_pid_file.string(),
                              "TEST_PREMATURE_EXIT_FILE=" + premature.string()},
                             out_file, err_file);
  ASSERT_GT(runner.pid(), 0) << runner.error();
  // The interrupt must come while the case waits on its child, and the child's pid file is the
  // sign that this point is reached.
  const int sleeper = wait_for_pid_file(child_pid_file);
  ASSERT_GT(sleeper, 0) << "the case's child never started";
  const auto sleeper_alive = std::chrono::system_clock::now();  // it sleeps until ended
  EXPECT_EQ(runner.interrupt(), "");
  const auto ending = runner.wait(20s);
  ASSERT_TRUE(ending) << "still running 20 s after the interrupt";
  EXPECT_EQ(ending->exit_code, 101);
  EXPECT_TRUE(test_support::wait_until_gone(sleeper, sleeper_alive)) << "the case's child " << sleeper << " was not ended";
  const std::string out = test_support::with_plain_line_ends(read_file(out_file));
  EXPECT_NE(out.find("interrupted; these cases were still running:\n    gamma_sleep\n"), std::string::npos) << out;
  // BazelAndGoogleTestShardingVariables checks the other side: a clean end removes this file.
  EXPECT_TRUE(fs::exists(premature)) << "an interrupted run leaves the premature-exit marker";
  // In JUnit the interrupted case is one testcase with one error, no failure;
  // it was cut short, long before its child's sleep would have ended.
  const nlohmann::json doc = parse_junit(read_file(junit));
  ASSERT_TRUE(doc.is_object());
  EXPECT_EQ(doc["suite"]["tests"], "1");
  EXPECT_EQ(doc["suite"]["errors"], "1");
  EXPECT_EQ(doc["suite"]["failures"], "0");
  const auto cases = junit_cases(doc, "gamma_sleep");
  ASSERT_EQ(doc["cases"].size(), 1u);
  ASSERT_EQ(cases.size(), 1u);
  ASSERT_EQ(cases[0]["children"].size(), 2u) << cases[0].dump();
  EXPECT_EQ(cases[0]["children"][0]["tag"], "error");
  EXPECT_EQ(cases[0]["children"][0]["type"], "interrupted");
  const std::string message = cases[0]["children"][0]["message"];
  EXPECT_EQ(message.rfind("interrupted after ", 0), 0u) << message;
  // The number behind the prefix is how long the case ran. Below 15 it lies far from the 30 s of
  // the child's sleep, so the case was cut short.
  EXPECT_LT(std::atof(message.c_str() + std::string("interrupted after ").size()), 15.0) << message;
  EXPECT_EQ(cases[0]["children"][1]["tag"], "system-out");
}

// Every signal that ends a run ends it cleanly, even one that comes before
// the run watches for signals (the program blocked them first thing in
// main): a hang-up or quit while a case waits on its child is an interrupt
// (101, the child ended, the JUnit file written), and any of them during the
// program's start makes the run begin interrupted, with no case run.
TEST(RunnerCli, EverySignalThatEndsTheRunEndsItCleanly) {
  if (!test_support::has_posix_signals()) GTEST_SKIP() << "POSIX signals only";
  struct Row {
    const char* signal;
    bool before_the_run;  // else while gamma_sleep's child sleeps
  };
  const Row rows[] = {{"SIGHUP", false}, {"SIGQUIT", false}, {"SIGTERM", true},
                      {"SIGHUP", true},  {"SIGQUIT", true},  {"SIGINT", true}};
  for (const Row& row : rows) {
    SCOPED_TRACE(std::string(row.signal) + (row.before_the_run ? " before the run" : " while a case runs"));
    const fs::path start_pid_file = temp_file("runner-signal-start"), child_pid_file = temp_file("runner-signal-child"),
                   junit = temp_file("runner-signal") += ".xml", out_file = temp_file("runner-signal-out"),
                   err_file = temp_file("runner-signal-err");
    const RemovedAtEnd cleanup{{start_pid_file, child_pid_file, junit, out_file, err_file}};
    // Old files would mislead the checks: a stale pid file would end a wait at once or look like a
    // case that ran, and a stale report could be read in place of a missing one.
    fs::remove(start_pid_file);
    fs::remove(child_pid_file);
    fs::remove(junit);
    std::vector<std::string> env = {"NO_COLOR=1", "DEMO_SLEEP_MS=30000", "DEMO_SLEEP_CHILD=" + demo.string(),
                                    "DEMO_CHILD_PID_FILE=" + child_pid_file.string()};
    // The demo writes its pid and then pauses at the start for 300 ms. That is the window in which
    // the signal has to arrive, before a case is running.
    if (row.before_the_run)
      env.insert(env.end(), {"DEMO_START_PID_FILE=" + start_pid_file.string(), "DEMO_START_DELAY_MS=300"});
    test_support::Child runner(demo, {"gamma_sleep", "--junit-file", junit.string()}, env, out_file, err_file);
    ASSERT_GT(runner.pid(), 0) << runner.error();
    // Stays 0 in the rows where no case may start, which turns off the check on the child below.
    int sleeper = 0;
    if (row.before_the_run) {
      ASSERT_GT(wait_for_pid_file(start_pid_file), 0);
    } else {
      sleeper = wait_for_pid_file(child_pid_file);
      ASSERT_GT(sleeper, 0) << "the case's child never started";
    }
    EXPECT_EQ(runner.send_signal(row.signal), "");
    const auto ending = runner.wait(20s);
    ASSERT_TRUE(ending) << "still running 20 s after the signal";
    // An exit code by itself is the point: a runner that died of the signal would have no chance
    // to finish its reports.
    EXPECT_FALSE(ending->signal) << "ended by signal " << ending->signal.value_or(0);
    EXPECT_EQ(ending->exit_code, 101);
    if (sleeper > 0) {
      EXPECT_TRUE(test_support::wait_until_gone(sleeper)) << "the case's child " << sleeper << " was not ended";
    }
    const std::string out = test_support::with_plain_line_ends(read_file(out_file));
    const nlohmann::json doc = parse_junit(read_file(junit));
    ASSERT_TRUE(doc.is_object()) << out;
    if (row.before_the_run) {
      // An interrupted start still writes a complete document, with a suite that holds no tests.
      EXPECT_EQ(doc["suite"]["tests"], "0") << out;
      EXPECT_FALSE(fs::exists(child_pid_file)) << "a case ran after the signal";
    } else {
      EXPECT_NE(out.find("interrupted; these cases were still running:\n    gamma_sleep\n"), std::string::npos) << out;
      EXPECT_EQ(doc["suite"]["errors"], "1");
    }
  }
}

// The system refuses a thread the run needs (a process limit; here a
// preloaded pthread_create that fails after N threads): one line on stderr,
// status 101, no case starts after it, and what ran is reported, in both
// reports alike.
TEST(RunnerCli, RefusedThreadIsOneLineAnd101) {
  // The build has to define REFUSE_THREADS, as an empty string where there is no such library.
  const std::string shim = REFUSE_THREADS;
  if (shim.empty()) GTEST_SKIP() << "threads refused by a preloaded library: POSIX";
  // Four test threads are asked for, so a limit of 3 or less is reached in every row, each time at
  // a different point of the start.
  for (const char* allowed : {"0", "1", "2", "3"}) {
    SCOPED_TRACE(std::string("threads allowed: ") + allowed);
    const fs::path junit = temp_file("runner-refused") += ".xml";
    fs::remove(junit);
    // gamma_sleep is left out to keep the rows quick. LD_PRELOAD puts the library ahead of the
    // program's own, and AddressSanitizer by default insists on coming first, so its check of the
    // link order is turned off.
    const DemoRun r = run_demo({"--test-threads", "4", "--skip", "gamma_sleep", "--junit-file", junit.string()},
                               {{"LD_PRELOAD", shim},
                                {"REFUSE_THREADS_AFTER", allowed},
                                {"ASAN_OPTIONS", "verify_asan_link_order=0"}});
    const std::string xml = read_file(junit);
    fs::remove(junit);
    EXPECT_EQ(r.status, 101) << r.out << r.err;
    EXPECT_EQ(lines_of(r.err).size(), 1u) << r.err;
    EXPECT_EQ(r.err.rfind("error: starting a thread for the run failed: Resource temporarily unavailable (os error 11)", 0), 0u)
        << r.err;
    EXPECT_NE(r.out.find("test result: FAILED."), std::string::npos) << r.out;
    const nlohmann::json doc = parse_junit(xml);
    ASSERT_TRUE(doc.is_object()) << xml;
    std::set<std::string> in_junit;
    for (const auto& c : doc["cases"]) in_junit.insert(c["name"].get<std::string>());
    // How many cases ran before the refusal depends on timing, so the names are not fixed here.
    // The console and the JUnit file must agree on them.
    EXPECT_EQ(in_junit, ran_names(r.out));
    if (std::string(allowed) == "0") {
      EXPECT_EQ(in_junit, std::set<std::string>{}) << "no watch, no case";
    }
  }
}

// The reader of the report goes away (`| head`, a killed CI log): the runner
// must not die (POSIX: by SIGPIPE; Windows: the write just fails), must start
// no further case, and ends with 101, still writing its JUnit file.
TEST(RunnerCli, ClosedOutputStopsTheRunLikeAnInterrupt) {
  struct Row {
    const char* name;
    bool close_before_start;             // else once gamma_sleep has begun
    std::vector<std::string> junit_names;  // the cases that ran
  };
  // In the second row gamma_stderr is selected too and would come next on the single thread. Its
  // absence from the report shows that no further case was started.
  const Row rows[] = {
      {"reader gone before the run", true, {}},
      {"reader leaves while a case runs", false, {"gamma_sleep"}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    const fs::path junit = temp_file("runner-closed") += ".xml", pid_file = temp_file("runner-closed-pid"),
                   err_file = temp_file("runner-closed-err");
    const RemovedAtEnd cleanup{{junit, pid_file, err_file}};
    fs::remove(pid_file);
    // stdout is a pipe whose reading end this test holds. It is closed either before the start or
    // by close_output_reader below.
    test_support::Child runner(demo, {"gamma", "--test-threads", "1", "--junit-file", junit.string()},
                               {"NO_COLOR=1", "DEMO_SLEEP_MS=500", "DEMO_PID_FILE=" + pid_file.string()}, std::nullopt,
                               err_file, row.close_before_start);
    ASSERT_GT(runner.pid(), 0) << runner.error();
    if (!row.close_before_start) {
      // The pid file shows that gamma_sleep has begun, and its 500 ms of sleep leave time to close
      // the pipe before its result is written.
      EXPECT_GT(wait_for_pid_file(pid_file), 0);
      runner.close_output_reader();
    }
    const auto ending = runner.wait(30s);
    ASSERT_TRUE(ending) << "still running after 30 s";
    EXPECT_FALSE(ending->signal) << "ended by signal " << ending->signal.value_or(0);
    EXPECT_EQ(ending->exit_code, 101);
    // The whole of stderr is compared, so the loss is reported once and not again for each write
    // that fails.
    EXPECT_EQ(test_support::with_plain_line_ends(read_file(err_file)),
              "error: the test report can no longer be written (its reader has gone); stopping the run\n");
    const nlohmann::json doc = parse_junit(read_file(junit));
    std::vector<std::string> names;
    for (const auto& c : doc.value("cases", nlohmann::json::array())) names.push_back(c["name"]);
    EXPECT_EQ(names, row.junit_names);
  }
}

// A case's result reaches the reader when the case ends, not when the run
// does: gamma_stderr's line is there while gamma_sleep, started first, still
// sleeps on the other thread.
TEST(RunnerCli, EachResultIsWrittenWhenItsCaseEnds) {
  struct Row {
    const char* format;
    std::string result;
  };
  const Row rows[] = {
      {"pretty", "test gamma_stderr ... ok\n"},
      {"json", R"({"type":"test","name":"gamma_stderr","event":"ok"})" "\n"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.format);
    const fs::path out_file = temp_file("runner-live-out"), err_file = temp_file("runner-live-err"),
                   pid_file = temp_file("runner-live-pid");
    const RemovedAtEnd cleanup{{out_file, err_file, pid_file}};
    fs::remove(pid_file);
    // Two threads are needed here: with one, gamma_stderr would wait for the sleeper. A sleep of
    // 60 s far exceeds the 10 s of polling below, so the line cannot owe its appearance to the end
    // of the run.
    test_support::Child runner(demo, {"gamma", "--test-threads", "2", "--format", row.format},
                               {"NO_COLOR=1", "DEMO_SLEEP_MS=60000", "DEMO_PID_FILE=" + pid_file.string()}, out_file,
                               err_file);
    ASSERT_GT(runner.pid(), 0) << runner.error();
    ASSERT_GT(wait_for_pid_file(pid_file), 0);
    bool written = false;
    for (int i = 0; i < 1000 && !written; ++i) {
      written = test_support::with_plain_line_ends(read_file(out_file)).find(row.result) != std::string::npos;
      if (!written) std::this_thread::sleep_for(10ms);
    }
    EXPECT_TRUE(written) << read_file(out_file);
    // A wait of 0 ms only asks whether the runner has ended. An empty answer proves that the
    // result was written while the other case still slept.
    EXPECT_FALSE(runner.wait(0ms)) << "gamma_sleep ended early";  // ends the run, asleep as it is
  }
}

// What a case could not remove (noted by a clean-up in a destructor) never
// fails it: the run warns on stderr and, as a note of the run, in the JSON
// and JUnit reports; under --leak fail it fails the run, as a leftover
// process does. Without it the reports are as they always were.
TEST(RunnerCli, WhatACaseLeftBehindWarnsAndFailsOnlyALeakFailRun) {
  const fs::path junit = temp_file("runner-left-behind") += ".xml";
  const RemovedAtEnd cleanup{{junit}};
  // Quotes, an ampersand and angle brackets need escaping in JSON or in XML, so the path also
  // tests that both reports give it back whole.
  const std::string path = "/tmp/left \"behind\" & <here>", reason = "Operation not permitted (os error 1)";
  const std::string warning = "warning: could not remove " + path + ": " + reason + "\n";
  struct Row {
    bool left;
    const char* mode;
    int status;
  };
  // The three rows separate the two conditions: something left behind fails the run only together
  // with --leak fail, and --leak fail by itself does no harm.
  for (const Row row : {Row{true, "report", 0}, Row{true, "fail", 101}, Row{false, "fail", 0}}) {
    SCOPED_TRACE(std::string(row.left ? "left behind" : "nothing left") + ", --leak " + row.mode);
    std::vector<std::pair<std::string, std::string>> env;
    if (row.left) env = {{"DEMO_LEFT_BEHIND", path}, {"DEMO_LEFT_BEHIND_REASON", reason}};
    const DemoRun r = run_demo(
        {"gamma_stderr", "--exact", "--format", "json", "--leak", row.mode, "--junit-file", junit.string()}, env);
    EXPECT_EQ(r.status, row.status) << r.out << r.err;
    EXPECT_EQ(r.err, row.left ? warning : "");
    std::vector<nlohmann::json> events;
    for (const std::string& line : lines_of(r.out)) events.push_back(nlohmann::json::parse(line));
    // A suite start, the case's start and result, and the suite's end make 4 events; the note is a
    // fifth, placed between the result and the end.
    ASSERT_EQ(events.size(), row.left ? 5u : 4u) << r.out;
    EXPECT_EQ(events[2]["event"], "ok") << "the case passes";
    if (row.left) {
      EXPECT_EQ(events[3], (nlohmann::json{{"type", "note"}, {"event", "left_behind"}, {"path", path}, {"reason", reason}}));
    }
    EXPECT_EQ(events.back()["type"], "suite");
    // True also in the row that exits with 101: there the status alone carries the failure, since
    // no case failed.
    EXPECT_EQ(events.back()["event"], "ok") << "the suite event is the same as ever";
    const nlohmann::json doc = parse_junit(read_file(junit));
    ASSERT_EQ(junit_cases(doc, "gamma_stderr").size(), 1u);
    EXPECT_EQ(doc["suite"]["failures"], "0");
    const nlohmann::json system_err = {{"tag", "system-err"}, {"type", nullptr}, {"message", nullptr}, {"text", warning}};
    // The warning belongs to the suite and not to a testcase, and without leftovers the suite has
    // no further child elements.
    EXPECT_EQ(doc["suite_children"], row.left ? nlohmann::json::array({system_err}) : nlohmann::json::array());
  }
}

TEST(RunnerCli, LeftoversOfTheRunAsAWholeAreReportedAndFailItUnderLeakFail) {
  struct Row {
    const char* leaks;
    const char* mode;
    int status;
  };
  // In the last row the variable is set but empty, which must count as no leftovers.
  for (const Row row : {Row{"4242 (sleep)", "report", 0}, Row{"4242 (sleep)", "fail", 101}, Row{"", "fail", 0}}) {
    const std::string label = std::string("'") + row.leaks + "' --leak " + row.mode;
    const DemoRun r = run_demo({"--exact", "alpha_pass", "--leak", row.mode}, {{"DEMO_RUN_LEAKS", row.leaks}});
    EXPECT_EQ(r.status, row.status) << label;
    const std::string line = std::string("left running by the run, not traceable to one case, and ended: ") + row.leaks;
    // The two sides must agree: the line appears exactly when there is something to name. With
    // empty leaks the line searched for is the bare opening, so a report that names nothing would
    // be caught too.
    EXPECT_EQ(r.err.find(line) != std::string::npos, *row.leaks != '\0') << label << ": " << r.err;
  }
}

TEST(RunnerCli, LeftoversNotedOnACaseAreReportedOnItInOneLine) {
  // Each note is one child run's leftovers; a case's notes make one line,
  // beside its outcome, or its failure under --leak fail. Empty notes are none.
  struct Row {
    const char* notes;
    const char* mode;
    int status;
    const char* line;  // empty: no line at all
  };
  const std::string prefix = "left running after the case ended, and ended: ";
  // A bar separates the notes. "7 (a)|8 (b)" becomes one line joined by a comma, "|7 (a)|" holds
  // one note between two empty ones, and "|" holds none, so even --leak fail ends with 0.
  for (const Row row : {Row{"7 (a)", "report", 0, "7 (a)"}, Row{"7 (a)|8 (b)", "report", 0, "7 (a), 8 (b)"},
                        Row{"|7 (a)|", "fail", 101, "7 (a)"}, Row{"|", "fail", 0, ""}}) {
    const std::string label = std::string("'") + row.notes + "' --leak " + row.mode;
    // --show-output is there so that a passing case's part of the report is printed as well.
    const DemoRun r = run_demo({"--exact", "gamma_stderr", "--show-output", "--leak", row.mode},
                               {{"DEMO_CASE_LEFTOVERS", row.notes}});
    EXPECT_EQ(r.status, row.status) << label << ": " << r.out;
    if (*row.line == '\0') {
      EXPECT_EQ(r.out.find("left running"), std::string::npos) << label << ": " << r.out;
      continue;
    }
    const std::string line = prefix + row.line + "\n";
    const auto at = r.out.find(line);
    EXPECT_NE(at, std::string::npos) << label << ": " << r.out;
    // The search goes on just behind the start of the line that was found, so a second one for the
    // same case is noticed.
    EXPECT_EQ(r.out.find(prefix, at + 1), std::string::npos) << label << ": said once: " << r.out;
  }
}

}  // namespace
