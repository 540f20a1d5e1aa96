// Fuzzes the shared decoder (platform::decode_utf8) and the lossy decoding
// built on it (platform::decode_utf8_lossy) against a reference decoder
// written here independently: it works on code point intervals rather than on
// the table of allowed second bytes the production decoder uses.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <utility>

#include "fuzz/require.h"
#include "platform/utf8.h"

namespace {

constexpr std::string_view replacement = "\xEF\xBF\xBD";

bool is_scalar(std::uint32_t cp) { return cp <= 0x10FFFF && (cp < 0xD800 || cp > 0xDFFF); }

// Smallest code point that needs a sequence of `length` bytes.
std::uint32_t shortest_form_floor(int length) { return length == 2 ? 0x80 : length == 3 ? 0x800 : 0x10000; }

// Whether a `length`-byte sequence whose payload so far is `value`, with
// `free_bits` payload bits still to come, can still end as a scalar value
// that really needs `length` bytes.
bool completable(std::uint32_t value, int free_bits, int length) {
  const std::uint32_t lo = value << free_bits;
  const std::uint32_t hi = lo | ((1u << free_bits) - 1);
  const std::uint32_t floor = shortest_form_floor(length);
  // Allowed set: [floor, 0x10FFFF] without the surrogates.
  for (const auto& [a, b] : {std::pair<std::uint32_t, std::uint32_t>{floor, 0xD7FF}, {std::max(floor, 0xE000u), 0x10FFFF}}) {
    if (a <= b && lo <= b && hi >= a) return true;
  }
  return false;
}

struct Reference {
  std::string text;
  std::size_t subparts = 0;  // maximal ill-formed subparts met
};

Reference reference_decode(std::string_view in) {
  Reference r;
  std::size_t i = 0;
  while (i < in.size()) {
    const auto lead = static_cast<unsigned char>(in[i]);
    if (lead < 0x80) {
      r.text += static_cast<char>(lead);
      ++i;
      continue;
    }
    int length = 0;
    std::uint32_t value = 0;
    if ((lead & 0xE0) == 0xC0) length = 2, value = lead & 0x1F;
    else if ((lead & 0xF0) == 0xE0) length = 3, value = lead & 0x0F;
    else if ((lead & 0xF8) == 0xF0) length = 4, value = lead & 0x07;
    int taken = 1;
    if (length != 0 && completable(value, 6 * (length - 1), length)) {
      while (taken < length && i + taken < in.size()) {
        const auto next = static_cast<unsigned char>(in[i + taken]);
        if ((next & 0xC0) != 0x80) break;
        const std::uint32_t extended = (value << 6) | (next & 0x3F);
        if (!completable(extended, 6 * (length - taken - 1), length)) break;
        value = extended;
        ++taken;
      }
      if (taken == length && is_scalar(value)) {
        r.text.append(in.substr(i, length));
        i += length;
        continue;
      }
    }
    r.text.append(replacement);
    ++r.subparts;
    i += taken;
  }
  return r;
}

// UTF-8 bytes of scalar value `cp`.
std::string encode(char32_t cp) {
  std::string out;
  if (cp < 0x80) {
    out += static_cast<char>(cp);
  } else if (cp < 0x800) {
    out += static_cast<char>(0xC0 | (cp >> 6));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else if (cp < 0x10000) {
    out += static_cast<char>(0xE0 | (cp >> 12));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (cp >> 18));
    out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  }
  return out;
}

std::size_t count(std::string_view haystack, std::string_view needle) {
  std::size_t n = 0;
  for (auto at = haystack.find(needle); at != std::string_view::npos; at = haystack.find(needle, at + needle.size())) ++n;
  return n;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  const std::string decoded = platform::decode_utf8_lossy(input);
  const Reference expected = reference_decode(input);

  FUZZ_REQUIRE(decoded == expected.text);
  // Step by step, the shared decoder's code points (re-encoded) and subpart
  // sizes give the same text, and its lengths agree with its lead table.
  std::string stepped;
  for (std::size_t i = 0; i < input.size();) {
    const platform::Utf8Sequence sequence = platform::decode_utf8(input.substr(i));
    FUZZ_REQUIRE(sequence.size >= 1 && sequence.size <= 4 && sequence.size <= input.size() - i);
    if (sequence.well_formed) {
      FUZZ_REQUIRE(is_scalar(sequence.code_point));
      FUZZ_REQUIRE(sequence.size == platform::utf8_sequence_length(static_cast<unsigned char>(input[i])));
      FUZZ_REQUIRE(encode(sequence.code_point) == input.substr(i, sequence.size));
      stepped += encode(sequence.code_point);
    } else {
      FUZZ_REQUIRE(sequence.size <= 3);
      stepped += replacement;
    }
    i += sequence.size;
  }
  FUZZ_REQUIRE(stepped == expected.text);
  // Valid input comes back unchanged.
  if (expected.subparts == 0) FUZZ_REQUIRE(decoded == input);
  // The output is always valid UTF-8, so decoding it again changes nothing.
  FUZZ_REQUIRE(reference_decode(decoded).subparts == 0);
  FUZZ_REQUIRE(platform::decode_utf8_lossy(decoded) == decoded);
  // One U+FFFD per maximal ill-formed subpart, on top of those already there.
  FUZZ_REQUIRE(count(decoded, replacement) == count(input, replacement) + expected.subparts);
  return 0;
}
