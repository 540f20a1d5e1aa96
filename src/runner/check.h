// Assertions for case bodies. A failed one ends the case through
// runner::fail with a report of what was compared.
#pragma once

#include <concepts>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "runner/case.h"

namespace runner {

// Ends the running case with `message` (throws CheckFailure).
[[noreturn]] void fail(std::string message);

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

// The parts of a failure message joined: texts as they are, integers in
// decimal. The checks below take a message as such parts and join them only
// when the check fails, so a passing check copies no output into a message.
inline void append_message_part(std::string& message, std::string_view text) { message += text; }
template <std::integral Number>
  requires(!std::same_as<Number, char> && !std::same_as<Number, bool>)
void append_message_part(std::string& message, Number number) {
  message += std::to_string(number);
}
template <typename... Parts>
std::string message_of(const Parts&... parts) {
  std::string message;
  (append_message_part(message, parts), ...);
  return message;
}

// The report of a failed comparison: the form ("==" or "!="), the case's
// message when it has one, the value seen (left) and the one expected (right).
std::string equality_report(std::string_view form, std::string_view message, const std::string& seen,
                            const std::string& expected);

// Fails the case unless seen == expected; the message, when given, is the
// parts joined (message_of).
template <typename A, typename B, typename... Message>
void check_eq(const A& seen, const B& expected, const Message&... message) {
  if (!(seen == expected))
    fail(equality_report("==", message_of(message...), describe_value(seen), describe_value(expected)));
}

// Fails the case unless seen != expected.
template <typename A, typename B, typename... Message>
void check_ne(const A& seen, const B& expected, const Message&... message) {
  if (!(seen != expected))
    fail(equality_report("!=", message_of(message...), describe_value(seen), describe_value(expected)));
}

// Fails the case with the message parts joined unless `condition` holds.
template <typename... Message>
void check(bool condition, const Message&... message) {
  if (!condition) fail(message_of(message...));
}

}  // namespace runner
