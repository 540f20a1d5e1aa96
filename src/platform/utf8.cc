#include "platform/utf8.h"

namespace platform {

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
    const Utf8Sequence sequence = decode_utf8(p + i, n - i);
    if (sequence.well_formed) out.append(bytes.data() + i, sequence.size);
    else out += replacement;
    i += sequence.size;
  }
  return out;
}

}  // namespace platform
