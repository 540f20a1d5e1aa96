/*
 * Keeps the cases sorted by name and narrows them down to those a command line asks for. Static
 * registration objects fill a shared list before main, a Registry takes that list over, and
 * select_cases returns pointers into it, which start_order may shuffle. The Registry therefore has
 * to outlive every selection made from it.
 */
#include "runner/registry.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <random>

#include "runner/options.h"

namespace runner {

Registry::Registry(std::vector<TestCase> cases) : cases_(std::move(cases)) {
  std::sort(cases_.begin(), cases_.end(), [](const TestCase& a, const TestCase& b) { return a.name < b.name; });
  // Sorting has put equal names next to each other, so comparing neighbours finds every duplicate.
  for (std::size_t i = 1; i < cases_.size(); ++i) {
    if (cases_[i].name == cases_[i - 1].name) {
      std::fprintf(stderr, "runner: case '%s' is registered twice\n", cases_[i].name.c_str());
      std::abort();
    }
  }
}

namespace {

// Without exact, an empty pattern is found in every name.
bool matches(std::string_view name, std::string_view pattern, bool exact) {
  return exact ? name == pattern : name.find(pattern) != std::string_view::npos;
}

// FNV-1a: stable across runs and platforms, so hash partitions are repeatable.
std::uint64_t stable_hash(std::string_view text) {
  std::uint64_t h = 14695981039346656037ull;
  // Reading bytes as unsigned keeps those above 127 from being sign-extended where char is signed,
  // which would change the hash.
  for (unsigned char c : text) {
    h ^= c;
    h *= 1099511628211ull;
  }
  return h;
}

}  // namespace

// Skips win over filters: a name that matches both is left out.
bool name_selected(std::string_view name, const Options& options) {
  if (!options.filters.empty() &&
      std::none_of(options.filters.begin(), options.filters.end(),
                   [&](const std::string& f) { return matches(name, f, options.exact); }))
    return false;
  return std::none_of(options.skips.begin(), options.skips.end(),
                      [&](const std::string& s) { return matches(name, s, options.exact); });
}

Selection select_cases(const Registry& registry, const Options& options) {
  Selection selection;
  std::size_t position = 0;  // among the cases the filters keep, for count partitions
  for (const TestCase& c : registry.cases()) {
    // Only the mode `only` drops cases here; under `skip`, ignored cases stay in the selection.
    bool keep = name_selected(c.name, options) && !(options.ignored == IgnoredMode::only && !c.ignored);
    if (keep && options.partition) {
      const Partition& p = *options.partition;
      // With count:2/3 the kept positions 1, 4, 7 have slot 1 and so belong to index 2. Adding a
      // case can shift later ones to another count slice, while a hash slice depends on the name
      // alone.
      const std::size_t slot = p.kind == PartitionKind::count ? position % p.total : stable_hash(c.name) % p.total;
      ++position;
      keep = slot + 1 == p.index;
    }
    if (keep) selection.cases.push_back(&c);
  }
  // Includes the cases that went to other partitions.
  selection.filtered_out = registry.cases().size() - selection.cases.size();
  return selection;
}

std::vector<const TestCase*> start_order(std::vector<const TestCase*> selected,
                                         std::optional<std::uint64_t> shuffle_seed) {
  if (shuffle_seed) {
    std::mt19937_64 rng(*shuffle_seed);
    // The engine's sequence is fixed by the standard but std::shuffle's use of it is not, so a
    // seed's order can differ between standard libraries.
    std::shuffle(selected.begin(), selected.end(), rng);
  }
  return selected;
}

std::vector<TestCase>& static_cases() {
  // Being local, the list is built on first use, so registrations in any translation unit find it
  // ready whatever the initialization order.
  static std::vector<TestCase> cases;
  return cases;
}

StaticRegistration::StaticRegistration(const char* name, void (*body)(), const char* ignore_message, bool ignored,
                                       std::size_t macro_name_length, std::source_location where) {
  TestCase c;
  c.name = name;
  c.ignored = ignored;
  c.ignore_message = ignore_message;
  // The macro stands where the case is defined; its name follows "MACRO(".
  const auto start = static_cast<std::uint32_t>(where.column() + macro_name_length + 1);
  // For RUNNER_CASE(my_case) at column 1, start is 1 + 11 + 1 = 13 and the end is 20, one past the
  // name.
  c.location = SourceLocation{where.file_name(), where.line(), start,
                              static_cast<std::uint32_t>(start + std::strlen(name))};
  c.body = body;
  static_cases().push_back(std::move(c));
}

}  // namespace runner
