// An immutable, name-ordered list of cases and the free functions that pick
// the cases a command line asks for.
#pragma once

#include <cstdint>
#include <optional>
#include <source_location>
#include <string_view>
#include <vector>

#include "runner/case.h"

namespace runner {

struct Options;

class Registry {
 public:
  // Sorts by name in byte order. Names must be unique; a duplicate is a
  // programming error and aborts with a message naming it. Pass
  // std::move(static_cases()): a copy would hold every case twice.
  explicit Registry(std::vector<TestCase> cases);
  const std::vector<TestCase>& cases() const noexcept { return cases_; }

 private:
  std::vector<TestCase> cases_;
};

// The cases a run or a listing takes, in registry order, and how many of the
// registry's cases the filters left out.
struct Selection {
  std::vector<const TestCase*> cases;
  std::size_t filtered_out = 0;
};

// Applies the name filters, --skip, --exact, --ignored and the partition.
Selection select_cases(const Registry& registry, const Options& options);

// The order a run starts `selected` in, given in registry order: that order,
// on any number of threads; with `shuffle_seed`, shuffled, the same seed
// giving the same order.
std::vector<const TestCase*> start_order(std::vector<const TestCase*> selected,
                                         std::optional<std::uint64_t> shuffle_seed);

// Whether `name` passes the positional filters and the skips of `options`.
bool name_selected(std::string_view name, const Options& options);

// Collects cases defined with RUNNER_CASE in one translation unit set; the
// executable turns them into a Registry at start.
std::vector<TestCase>& static_cases();

struct StaticRegistration {
  StaticRegistration(const char* name, void (*body)(), const char* ignore_message, bool ignored,
                     std::size_t macro_name_length,
                     std::source_location where = std::source_location::current());
};

}  // namespace runner

// Defines a case named `name`: RUNNER_CASE(my_case) { ...body... }
#define RUNNER_CASE(name)                                                                           \
  static void name();                                                                               \
  static const ::runner::StaticRegistration runner_registration_##name{#name, &name, "", false,     \
                                                                       sizeof("RUNNER_CASE") - 1};  \
  static void name()

// Defines a case that runs only when ignored cases are asked for.
#define RUNNER_IGNORED_CASE(name, message)                                                          \
  static void name();                                                                               \
  static const ::runner::StaticRegistration runner_registration_##name{#name, &name, message, true, \
                                                                       sizeof("RUNNER_IGNORED_CASE") - 1}; \
  static void name()
