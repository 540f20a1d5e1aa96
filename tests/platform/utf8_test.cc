/*
 * Checks platform::decode_utf8_lossy against tables of whole strings: malformed bytes must become
 * replacement characters, and well-formed text must come back byte for byte.
 */
#include <gtest/gtest.h>

#include "platform/utf8.h"

namespace {

// Taking ints lets bytes above 0x7F be listed without a narrowing error; each must fit in one
// byte.
std::string bytes(std::initializer_list<int> values) {
  std::string s;
  for (int v : values) s += static_cast<char>(v);
  return s;
}

const std::string R = "\xEF\xBF\xBD";  // U+FFFD

TEST(DecodeUtf8Lossy, MaximalSubpartsBecomeOneReplacementEach) {
  struct Row { std::string input; std::string expected; const char* what; };
  // F1 80 80, E1 80 and C2 are each a sequence cut short, so they give three R before "b". In ED
  // A0 80, A0 cannot follow ED, so each byte gives its own.
  const Row rows[] = {
      // The Unicode Standard's example of maximal subparts (Table 3-8 style).
      {bytes({0x61, 0xF1, 0x80, 0x80, 0xE1, 0x80, 0xC2, 0x62, 0x80, 0x63, 0x80, 0xBF, 0x64}),
       "a" + R + R + R + "b" + R + "c" + R + R + "d", "mixed truncations and stray continuations"},
      {bytes({0xC0, 0xAF}), R + R, "overlong two-byte lead"},
      {bytes({0xE0, 0x80, 0xAF}), R + R + R, "overlong three-byte"},
      {bytes({0xED, 0xA0, 0x80}), R + R + R, "surrogate"},
      {bytes({0xF4, 0x90, 0x80, 0x80}), R + R + R + R, "above U+10FFFF"},
      {bytes({0xF5}), R, "invalid lead F5"},
      {bytes({0xFF, 0xFE}), R + R, "FF FE"},
      {bytes({0xE2, 0x82}), R, "truncated at end"},
      {bytes({0xF0, 0x9F, 0x98}) + "x", R + "x", "truncated four-byte before ASCII"},
      {bytes({0x80}), R, "lone continuation"},
  };
  for (const Row& row : rows) EXPECT_EQ(platform::decode_utf8_lossy(row.input), row.expected) << row.what;
}

TEST(DecodeUtf8Lossy, ValidInputIsUnchanged) {
  // A leading BOM is kept, and the NUL row passes its length, 10, because a bare literal would end
  // at "nul".
  const std::string rows[] = {
      "",
      "plain ascii",
      "\xEF\xBB\xBF" "BOM first",
      "crlf\r\nand trailing blanks   \n",
      "\xF0\x9F\x98\x80 \xE2\x82\xAC \xC3\xA9 \xF4\x8F\xBF\xBF",
      std::string("nul\0inside", 10),
  };
  for (const std::string& row : rows) EXPECT_EQ(platform::decode_utf8_lossy(row), row);
}

}  // namespace
