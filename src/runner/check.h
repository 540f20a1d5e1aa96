// Assertions for case bodies. A failed one ends the case through
// runner::fail with a report of what was compared.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "runner/case.h"

namespace runner {

// How a value appears in an equality failure report. Texts are quoted and
// escaped so that an empty text, an absent optional (None) and a text with
// invisible characters can be told apart.
std::string describe_value(std::string_view text);
std::string describe_value(const std::string& text);
std::string describe_value(const char* text);
std::string describe_value(std::int64_t number);
std::string describe_value(int number);
std::string describe_value(bool value);
template <typename T>
std::string describe_value(const std::optional<T>& value) {
  return value ? "Some(" + describe_value(*value) + ")" : std::string("None");
}

// The report of a failed comparison: the form ("==" or "!="), the case's
// message when it has one, the value seen (left) and the one expected (right).
std::string equality_report(std::string_view form, std::string_view message, const std::string& seen,
                            const std::string& expected);

// Fails the case unless seen == expected.
template <typename A, typename B>
void check_eq(const A& seen, const B& expected, std::string_view message = {}) {
  if (!(seen == expected)) fail(equality_report("==", message, describe_value(seen), describe_value(expected)));
}

// Fails the case unless seen != expected.
template <typename A, typename B>
void check_ne(const A& seen, const B& expected, std::string_view message = {}) {
  if (!(seen != expected)) fail(equality_report("!=", message, describe_value(seen), describe_value(expected)));
}

// Fails the case with `message` unless `condition` holds.
inline void check(bool condition, std::string_view message) {
  if (!condition) fail(std::string(message));
}

}  // namespace runner
