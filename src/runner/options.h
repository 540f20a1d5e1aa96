// The runner's command line: a plain options struct and one parse function.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <variant>
#include <vector>

namespace runner {

enum class ColorChoice { automatic, always, never };
enum class Format { pretty, terse, json, junit };
enum class IgnoredMode { skip, only, include };
enum class PartitionKind { count, hash };

// One slice of the selected cases: `index` of `total`, both from 1.
struct Partition {
  PartitionKind kind = PartitionKind::count;
  std::size_t index = 1;
  std::size_t total = 1;
};

struct Options {
  std::vector<std::string> filters;  // positional: a case runs when its name contains any
  std::vector<std::string> skips;    // --skip: a case is left out when its name contains any
  bool exact = false;                // filters and skips match whole names
  IgnoredMode ignored = IgnoredMode::skip;
  std::optional<std::size_t> test_threads;  // absent: the machine's hardware threads
  bool list = false;
  bool nocapture = false;
  bool show_output = false;
  bool quiet = false;
  ColorChoice color = ColorChoice::automatic;
  Format format = Format::pretty;
  bool report_time = false;
  bool shuffle = false;
  std::optional<std::uint64_t> shuffle_seed;
  bool fail_fast = false;
  std::optional<std::string> junit_file;
  std::optional<Partition> partition;
  bool leak_fails = false;  // --leak=fail: a process left running fails its case
  bool help = false;
};

// Parses the arguments after the program name. Returns the options, or a
// one-line message naming the offending option (without "error: ").
std::variant<Options, std::string> parse_options(const std::vector<std::string>& args);

// The usage text printed by -h/--help.
std::string usage(const std::string& program);

}  // namespace runner
