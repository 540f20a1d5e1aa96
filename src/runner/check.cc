/*
 * Renders compared values as text and ends a failed case by throwing. The check templates call in
 * here only once a condition has failed: both values are described, equality_report joins them,
 * and fail throws the result.
 */
#include "runner/check.h"

#include <cstdio>
#include <utility>

namespace runner {

void fail(std::string message) { throw CheckFailure(std::move(message)); }

std::string describe_value(std::string_view text) {
  std::string out = "\"";
  // Unsigned, so UTF-8 bytes from 0x80 up are not negative, miss the control-character test below
  // and are copied unchanged; byte 0x1b becomes \x1b.
  for (unsigned char c : text) {
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      default:
        if (c < 0x20 || c == 0x7f) {
          char buf[8];
          std::snprintf(buf, sizeof buf, "\\x%02x", c);
          out += buf;
        } else {
          out += static_cast<char>(c);
        }
    }
  }
  return out + "\"";
}

std::string describe_value(const std::string& text) { return describe_value(std::string_view(text)); }
std::string describe_value(const char* text) { return describe_value(std::string_view(text)); }
std::string describe_value(std::int64_t number) { return std::to_string(number); }
std::string describe_value(int number) { return std::to_string(number); }
std::string describe_value(bool value) { return value ? "true" : "false"; }

std::string equality_report(std::string_view form, std::string_view message, const std::string& seen,
                            const std::string& expected) {
  std::string report = "assertion `left ";
  report += form;
  report += " right` failed";
  if (!message.empty()) {
    report += ": ";
    report += message;
  }
  // The labels are padded to equal width, so both values start in the same column.
  return report + "\n  left: " + seen + "\n right: " + expected;
}

}  // namespace runner
