/*
 * Turns the argument list into an Options value, or into a message about the first thing in it
 * that can't be accepted. parse_options walks the words from left to right and sorts them into
 * filters and option names; the option_specs table then says whether a name takes a value and may
 * be repeated. Name and value go to apply, which checks the value and sets the field. Errors
 * travel back as returned strings, and the first one drops the options gathered so far.
 */
#include "runner/options.h"

#include <charconv>
#include <functional>
#include <map>
#include <set>
#include <string_view>

#include "platform/printable.h"

namespace runner {
namespace {

using ParseError = std::string;

// Accepts decimal digits and nothing else: for an unsigned type from_chars takes no sign and no
// leading space, and it stops at the first other character, so "12x" leaves `end` short of the
// text's end. A number too big for 64 bits sets `ec`. Empty text gives nullopt too.
std::optional<std::uint64_t> parse_unsigned(std::string_view text) {
  std::uint64_t value = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc() || end != text.data() + text.size() || text.empty()) return std::nullopt;
  return value;
}

// Parses "count:M/N" or "hash:M/N".
std::variant<Partition, ParseError> parse_partition(std::string_view text) {
  // Built up front because each failure below returns this same message, with the whole argument
  // in it.
  const ParseError bad = "argument for --partition must be count:M/N or hash:M/N with 1 <= M <= N (was " +
                         std::string(text) + ")";
  Partition p;
  auto colon = text.find(':');
  if (colon == std::string_view::npos) return bad;
  auto kind = text.substr(0, colon);
  if (kind == "count") p.kind = PartitionKind::count;
  else if (kind == "hash") p.kind = PartitionKind::hash;
  else return bad;
  auto rest = text.substr(colon + 1);
  // For "count:2/3" `rest` is "2/3", which gives index 2 and total 3. The split is at the first
  // slash, so "count:2/3/4" leaves "3/4" as N, and parse_unsigned refuses that.
  auto slash = rest.find('/');
  if (slash == std::string_view::npos) return bad;
  auto m = parse_unsigned(rest.substr(0, slash));
  auto n = parse_unsigned(rest.substr(slash + 1));
  if (!m || !n || *m < 1 || *n < 1 || *m > *n) return bad;
  p.index = *m;
  p.total = *n;
  return p;
}

// What parse_options must know about an option before it looks at the value: whether to consume
// one, and whether a second use is allowed.
struct OptionSpec {
  bool takes_value;
  bool repeatable;
};

// Keyed by the long name without its dashes; -q and -h are looked up as "quiet" and "help". A new
// entry also needs a branch in apply, which reports success for a name it has no branch for, so
// the option would be accepted and do nothing.
const std::map<std::string, OptionSpec, std::less<>>& option_specs() {
  static const std::map<std::string, OptionSpec, std::less<>> specs = {
      {"exact", {false, false}},       {"skip", {true, true}},        {"ignored", {false, false}},
      {"include-ignored", {false, false}}, {"test-threads", {true, false}}, {"list", {false, false}},
      {"nocapture", {false, false}},   {"no-capture", {false, false}}, {"show-output", {false, false}},
      {"quiet", {false, false}},
      {"color", {true, false}},        {"format", {true, false}},     {"report-time", {false, false}},
      {"shuffle", {false, false}},     {"shuffle-seed", {true, false}}, {"fail-fast", {false, false}},
      {"junit-file", {true, false}},   {"partition", {true, false}},  {"leak", {true, false}},
      {"help", {false, false}},
  };
  return specs;
}

// Returns nullopt on success, else the message. `value` is empty for an option that takes none.
std::optional<ParseError> apply(Options& o, const std::string& name, const std::string& value) {
  if (name == "exact") o.exact = true;
  else if (name == "skip") o.skips.push_back(value);
  else if (name == "ignored" || name == "include-ignored") {
    // A second --ignored was already refused as a repeat in parse_options, so a mode other than
    // skip here means the other of the two options came first.
    if (o.ignored != IgnoredMode::skip) return "the options --include-ignored and --ignored are mutually exclusive";
    o.ignored = name == "ignored" ? IgnoredMode::only : IgnoredMode::include;
  } else if (name == "test-threads") {
    auto n = parse_unsigned(value);
    if (!n) return "argument for --test-threads must be a number > 0 (was " + value + ")";
    // 0 passes parse_unsigned, so it needs its own check and message.
    if (*n == 0) return "argument for --test-threads must not be 0";
    o.test_threads = static_cast<std::size_t>(*n);
  } else if (name == "list") o.list = true;
  else if (name == "nocapture" || name == "no-capture") o.nocapture = true;
  else if (name == "show-output") o.show_output = true;
  else if (name == "quiet") o.quiet = true;
  else if (name == "color") {
    if (value == "auto") o.color = ColorChoice::automatic;
    else if (value == "always") o.color = ColorChoice::always;
    else if (value == "never") o.color = ColorChoice::never;
    else return "argument for --color must be auto, always, or never (was " + value + ")";
  } else if (name == "format") {
    if (value == "pretty") o.format = Format::pretty;
    else if (value == "terse") o.format = Format::terse;
    else if (value == "json") o.format = Format::json;
    else if (value == "junit") o.format = Format::junit;
    else return "argument for --format must be pretty, terse, json, or junit (was " + value + ")";
  } else if (name == "report-time") o.report_time = true;
  else if (name == "shuffle") o.shuffle = true;
  else if (name == "shuffle-seed") {
    auto n = parse_unsigned(value);
    if (!n) return "argument for --shuffle-seed must be a number (was " + value + ")";
    o.shuffle_seed = *n;
  } else if (name == "fail-fast") o.fail_fast = true;
  else if (name == "junit-file") {
    // "--junit-file=" arrives here as a given but empty value.
    if (value.empty()) return "argument for --junit-file must not be empty";
    o.junit_file = value;
  } else if (name == "partition") {
    auto p = parse_partition(value);
    if (auto* err = std::get_if<ParseError>(&p)) return *err;
    o.partition = std::get<Partition>(p);
  } else if (name == "leak") {
    if (value == "report") o.leak_fails = false;
    else if (value == "fail") o.leak_fails = true;
    else return "argument for --leak must be report or fail (was " + value + ")";
  } else if (name == "help") o.help = true;
  return std::nullopt;
}

// -Z FLAG: libtest's switch for its unstable options. Everything it unlocks
// (--format json among them) is always available here, so
// "unstable-options" is accepted and changes nothing; tools send it with
// --format json. Any other flag is refused.
std::optional<ParseError> accept_z_flag(const std::string& flag) {
  if (flag == "unstable-options") return std::nullopt;
  return "Unrecognized -Z flag: '" + platform::printable(flag) + "' (the only one is -Z unstable-options)";
}

}  // namespace

std::variant<Options, std::string> parse_options(const std::vector<std::string>& args) {
  Options o;
  std::set<std::string, std::less<>> seen;
  bool options_done = false;
  for (std::size_t i = 0; i < args.size(); ++i) {
    const std::string& arg = args[i];
    // An empty argument and a lone "-" count as filters, and after "--" so does everything else,
    // which lets a filter begin with a dash. Filters and options may be mixed in any order.
    if (options_done || arg.empty() || arg[0] != '-' || arg == "-") {
      o.filters.push_back(arg);
      continue;
    }
    if (arg == "--") {
      options_done = true;
      continue;
    }
    std::vector<std::string> names;
    // Kept optional so that "--skip=" (an empty value) differs from "--skip" (the value is the
    // next argument).
    std::optional<std::string> inline_value;
    if (arg.rfind("--", 0) == 0) {
      names.push_back(arg.substr(2));
      // Cuts at the first '=' only: "--skip=a=b" gives the name "skip" and the value "a=b". The
      // value is copied before resize cuts it off.
      if (auto eq = names[0].find('='); eq != std::string::npos) {
        inline_value = names[0].substr(eq + 1);
        names[0].resize(eq);
      }
    } else {
      // Short flags, alone or grouped as libtest's getopts takes them
      // ("-qh" is "-q -h"): -q and -h take no value; -Z takes the rest of
      // its word or, ending it, the next argument ("-Zunstable-options",
      // "-Z unstable-options").
      for (std::size_t at = 1; at < arg.size(); ++at) {
        const char letter = arg[at];
        if (letter == 'q') names.push_back("quiet");
        else if (letter == 'h') names.push_back("help");
        else if (letter == 'Z') {
          std::string flag;
          if (at + 1 < arg.size()) flag = arg.substr(at + 1);
          else if (i + 1 < args.size()) flag = args[++i];
          else return "Argument to option 'Z' missing";
          if (auto err = accept_z_flag(flag)) return *err;
          // The flag used up the rest of the word, so no letters are left to read. Names found
          // before the Z, as in "-qZunstable-options", are still applied below.
          break;
        } else return "Unrecognized option: '" + std::string(1, letter) + "'";
      }
    }
    for (const std::string& name : names) {
      auto option = option_specs().find(name);
      if (option == option_specs().end()) return "Unrecognized option: '" + name + "'";
      // Repeatable options never enter `seen`. Both spellings of one option share a name, so "-q
      // --quiet" is refused like "-qq", while --nocapture and --no-capture are separate names and
      // may appear together.
      if (!option->second.repeatable && !seen.insert(name).second) return "Option '" + name + "' given more than once";
      std::string value;
      if (option->second.takes_value) {
        // Stepping `i` keeps the outer loop from reading the value again as a filter or an option.
        // The next argument is taken whatever it looks like: "--skip --list" skips names
        // containing "--list" and lists nothing.
        if (inline_value) value = *inline_value;
        else if (i + 1 < args.size()) value = args[++i];
        else return "Argument to option '" + name + "' missing";
      } else if (inline_value) {
        // Even "--list=" ends here, since the inline value is present though empty.
        return "Option '" + name + "' does not take an argument";
      }
      if (auto err = apply(o, name, value)) return *err;
    }
  }
  // Reached only when all arguments were accepted: --help doesn't end the parse early, so a bad
  // option after it still gives an error.
  return o;
}

// Nothing ties this text to option_specs or apply, so a changed option, value or default has to be
// changed here by hand as well.
std::string usage(const std::string& program) {
  return "Usage: " + program + " [OPTIONS] [FILTERS...]\n"
         "\n"
         "Runs the cases whose names contain any FILTER (all cases when none is given).\n"
         "\n"
         "Options:\n"
         "        --exact         Filters and --skip match whole names only\n"
         "        --skip FILTER   Leave out cases whose names contain FILTER (repeatable)\n"
         "        --ignored       Run only the ignored cases\n"
         "        --include-ignored\n"
         "                        Run ignored cases as well\n"
         "        --test-threads N\n"
         "                        Run N cases at a time (default: RUST_TEST_THREADS, else\n"
         "                        hardware threads)\n"
         "        --list          List the selected cases instead of running them\n"
         "        --nocapture     Let cases write straight to the terminal\n"
         "        --no-capture    The same as --nocapture\n"
         "        --show-output   Show the captured output of passing cases too\n"
         "    -q, --quiet         One character per case\n"
         "        --color auto|always|never\n"
         "                        Colour the report (default: auto)\n"
         "        --format pretty|terse|json|junit\n"
         "                        Report format (default: pretty)\n"
         "        --report-time   Show how long each case took\n"
         "        --shuffle       Start the cases in a random order (the seed is printed)\n"
         "        --shuffle-seed N\n"
         "                        Shuffle with seed N\n"
         "        --fail-fast     Start no new case after the first failure\n"
         "        --junit-file PATH\n"
         "                        Also write a JUnit XML report to PATH\n"
         "        --partition count:M/N | hash:M/N\n"
         "                        Run only slice M of N of the selected cases\n"
         "        --leak report|fail\n"
         "                        A process a case leaves running is ended and reported;\n"
         "                        with fail it also fails the case (default: report)\n"
         "    -Z unstable-options Accepted for libtest's tools; changes nothing\n"
         "    -h, --help          Show this text\n"
         "\n"
         "Exit status: 0 when every case that ran passed, 101 otherwise or on a bad command line.\n";
}

}  // namespace runner
