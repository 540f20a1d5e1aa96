#include "checks/utf8.h"

namespace checks {

std::string decode_utf8_lossy(std::string_view bytes) {
  static constexpr char replacement[] = "\xEF\xBF\xBD";
  std::string out;
  out.reserve(bytes.size());
  const auto* p = reinterpret_cast<const unsigned char*>(bytes.data());
  const std::size_t n = bytes.size();
  std::size_t i = 0;
  while (i < n) {
    const unsigned char lead = p[i];
    if (lead < 0x80) {
      // Copy the whole ASCII run at once; it is the common case.
      std::size_t j = i + 1;
      while (j < n && p[j] < 0x80) ++j;
      out.append(bytes.data() + i, j - i);
      i = j;
      continue;
    }
    // Length and the allowed range of the second byte (Unicode Table 3-7).
    std::size_t len = 0;
    unsigned char lo = 0x80, hi = 0xBF;
    if (lead >= 0xC2 && lead <= 0xDF) len = 2;
    else if (lead == 0xE0) { len = 3; lo = 0xA0; }
    else if (lead >= 0xE1 && lead <= 0xEC) len = 3;
    else if (lead == 0xED) { len = 3; hi = 0x9F; }
    else if (lead >= 0xEE && lead <= 0xEF) len = 3;
    else if (lead == 0xF0) { len = 4; lo = 0x90; }
    else if (lead >= 0xF1 && lead <= 0xF3) len = 4;
    else if (lead == 0xF4) { len = 4; hi = 0x8F; }
    if (len == 0) {
      out += replacement;
      ++i;
      continue;
    }
    // Take continuation bytes while they fit; a sequence cut short is one
    // maximal subpart and becomes a single U+FFFD.
    std::size_t k = 1;
    while (k < len && i + k < n) {
      const unsigned char c = p[i + k];
      const unsigned char min = k == 1 ? lo : 0x80, max = k == 1 ? hi : 0xBF;
      if (c < min || c > max) break;
      ++k;
    }
    if (k == len) out.append(bytes.data() + i, len);
    else out += replacement;
    i += k;
  }
  return out;
}

}  // namespace checks
