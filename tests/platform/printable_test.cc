// How outside text (ids, paths, process names) is shown on one line.
#include <string>

#include <gtest/gtest.h>

#include "platform/printable.h"

namespace {

using platform::Backslashes;
using platform::printable;

// Each escape, at the edges of the ranges it covers, and what stays as it is.
TEST(Printable, EscapesEachKindOfCharacterThatCannotBeShown) {
  struct Row { std::string text, escaped, kept; };
  const Row rows[] = {
      {"plain text, caf\xc3\xa9", "plain text, caf\xc3\xa9", "plain text, caf\xc3\xa9"},
      {"a\\b", "a\\\\b", "a\\b"},
      {"\n\t", "\\n\\t", "\\n\\t"},
      {std::string("\0\x01\r\x1b\x1f", 5), "\\x00\\x01\\x0d\\x1b\\x1f", "\\x00\\x01\\x0d\\x1b\\x1f"},
      {" ~\x7f", " ~\\x7f", " ~\\x7f"},                                      // DEL: the last \x
      {"\xc2\x80\xc2\x9f\xc2\xa0", "\\u0080\\u009f\xc2\xa0", "\\u0080\\u009f\xc2\xa0"},  // C1, then a shown space
      {"\xe2\x80\xae\xef\xbb\xbf", "\\u202e\\ufeff", "\\u202e\\ufeff"},
      {"\xff" "x\xc3", "\\xffx\\xc3", "\\xffx\\xc3"},                        // not UTF-8
  };
  for (const Row& row : rows) {
    EXPECT_EQ(printable(row.text), row.escaped) << row.escaped;
    EXPECT_EQ(printable(row.text, Backslashes::keep), row.kept) << row.escaped;
  }
}

}  // namespace
