// Text from outside (a listener id, a process's name) made safe to print on
// one line: the one escaping that every report and message shares.
// Header-only and OS-neutral, like utf8.h.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "platform/utf8.h"

namespace platform {

// C0 and C1 control characters and DEL: they move the cursor, start escape
// sequences or break lines when printed.
constexpr bool is_control(long cp) { return cp < 0x20 || (cp >= 0x7F && cp < 0xA0); }

// Characters that change how the text around them is shown without being
// seen: bidirectional embeddings, overrides and isolates (U+202A-U+202E,
// U+2066-U+2069) and marks (U+200E, U+200F, U+061C) reorder a line, so a
// listed name could show as another or move the columns after it; the line
// and paragraph separators (U+2028, U+2029) break it; a byte order mark
// (U+FEFF) is invisible, so two names would look the same.
constexpr bool is_invisible_format(long cp) {
  return (cp >= 0x202A && cp <= 0x202E) || (cp >= 0x2066 && cp <= 0x2069) || cp == 0x200E || cp == 0x200F ||
         cp == 0x061C || cp == 0x2028 || cp == 0x2029 || cp == 0xFEFF;
}

// Whether printable() escapes backslashes. Escaped, every escape is
// unambiguous (names, ids); kept, a Windows path reads as it is written.
enum class Backslashes { escape, keep };

// `text` as it can be shown on one line: control characters, the invisible
// format characters above, bytes that are not UTF-8 and, unless kept,
// backslashes become escapes (\n, \t, \x1b, \u009b, \u202e, \xff, \\);
// everything else, ordinary text included, stays byte for byte.
inline std::string printable(std::string_view text, Backslashes backslashes = Backslashes::escape) {
  static constexpr char hex[] = "0123456789abcdef";
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size();) {
    const Utf8Sequence sequence = decode_utf8(text.substr(i));
    const long cp = static_cast<long>(sequence.code_point);
    if (!sequence.well_formed) {
      const auto b = static_cast<unsigned char>(text[i++]);
      out += "\\x";
      out += hex[b >> 4];
      out += hex[b & 15];
      continue;
    }
    if (cp == '\\' && backslashes == Backslashes::escape) {
      out += "\\\\";
    } else if (cp == '\n') {
      out += "\\n";
    } else if (cp == '\t') {
      out += "\\t";
    } else if (is_control(cp)) {
      out += cp < 0x80 ? "\\x" : "\\u00";
      out += hex[cp >> 4];
      out += hex[cp & 15];
    } else if (is_invisible_format(cp)) {
      out += "\\u";
      for (int shift = 12; shift >= 0; shift -= 4) out += hex[(cp >> shift) & 15];
    } else {
      out.append(text, i, sequence.size);
    }
    i += sequence.size;
  }
  return out;
}

}  // namespace platform
