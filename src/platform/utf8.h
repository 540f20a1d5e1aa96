// The one UTF-8 decoder, shared by every reader of text (captured output,
// reports, listener ids, the registry), and the lossy decoding built on it.
// OS-neutral; the step decoder is inline, so the hot loops that call it
// inline it.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace platform {

// One step of decoding: the sequence at the start of some bytes.
struct Utf8Sequence {
  // Bytes it spans: the whole sequence (1-4) when well formed; otherwise its
  // maximal ill-formed subpart (1-3), the bytes one U+FFFD stands for.
  std::size_t size = 0;
  char32_t code_point = 0;  // meaningful only when well formed
  bool well_formed = false;
};

// How long a well-formed sequence starting with `lead` is: 1 for ASCII, 2-4
// for a lead byte that can start one, 0 for a byte that cannot start any
// (a continuation byte, C0, C1, F5-FF).
constexpr std::size_t utf8_sequence_length(unsigned char lead) {
  if (lead < 0x80) return 1;
  if (lead >= 0xC2 && lead <= 0xDF) return 2;
  if (lead >= 0xE0 && lead <= 0xEF) return 3;
  if (lead >= 0xF0 && lead <= 0xF4) return 4;
  return 0;
}

// Decodes the sequence at `p` (`n` > 0 bytes available) as the Unicode
// Standard's Table 3-7 allows it: no overlong forms, no surrogates, nothing
// above U+10FFFF. A sequence cut short by the end of the bytes is ill formed.
inline Utf8Sequence decode_utf8(const unsigned char* p, std::size_t n) {
  const unsigned char lead = p[0];
  const std::size_t length = utf8_sequence_length(lead);
  if (length == 1) return {1, lead, true};
  if (length == 0) return {1, 0, false};
  // The second byte's range narrows after four leads; the others take any
  // continuation byte.
  unsigned char low = 0x80, high = 0xBF;
  if (lead == 0xE0) low = 0xA0;
  else if (lead == 0xED) high = 0x9F;
  else if (lead == 0xF0) low = 0x90;
  else if (lead == 0xF4) high = 0x8F;
  char32_t code_point = lead & (0x7F >> length);
  std::size_t k = 1;
  for (; k < length && k < n; ++k) {
    const unsigned char c = p[k];
    if (c < (k == 1 ? low : 0x80) || c > (k == 1 ? high : 0xBF)) break;
    code_point = (code_point << 6) | (c & 0x3F);
  }
  if (k == length) return {length, code_point, true};
  return {k, 0, false};
}

// decode_utf8 over the start of `bytes`, which must not be empty.
inline Utf8Sequence decode_utf8(std::string_view bytes) {
  return decode_utf8(reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size());
}

// Returns `bytes` as UTF-8 text: valid sequences unchanged (byte-order mark,
// line ends and trailing blanks included), each maximal ill-formed subpart
// replaced by U+FFFD as the Unicode Standard recommends. Never fails.
std::string decode_utf8_lossy(std::string_view bytes);

}  // namespace platform
