#include "handoff/registry_reader.h"

#include <array>
#include <bit>
#include <clocale>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

namespace handoff {

namespace {

using Byte = unsigned char;

// Bytes a string holds as they are: printable ASCII and DEL, but not '"' or
// '\'. Everything else ends a run: the closing quote, an escape, a control
// character (refused) or the lead byte of a multi-byte sequence.
constexpr std::array<bool, 256> plain_table = [] {
  std::array<bool, 256> table{};
  for (int c = 0x20; c < 0x80; ++c) table[c] = c != '"' && c != '\\';
  return table;
}();

constexpr bool is_space(Byte c) { return c == ' ' || c == '\n' || c == '\r' || c == '\t'; }
constexpr bool is_digit(Byte c) { return c >= '0' && c <= '9'; }

int hex_value(Byte c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// The first byte in [p, end) that is not plain. Eight bytes at a time: each
// test below flags a byte by its top bit; a borrow can only flag bytes above
// a byte already flagged, so the lowest flag is exact.
const Byte* skip_plain(const Byte* p, const Byte* end) {
  if constexpr (std::endian::native == std::endian::little) {
    constexpr std::uint64_t ones = 0x0101010101010101u, high = 0x8080808080808080u;
    while (end - p >= 8) {
      std::uint64_t x;
      std::memcpy(&x, p, sizeof x);
      const std::uint64_t quote = x ^ (ones * '"'), backslash = x ^ (ones * '\\');
      const std::uint64_t flags =
          (((x - ones * 0x20) & ~x) | ((quote - ones) & ~quote) | ((backslash - ones) & ~backslash) | x) & high;
      if (flags != 0) return p + std::countr_zero(flags) / 8;
      p += 8;
    }
  }
  while (p != end && plain_table[*p]) ++p;
  return p;
}

void append_utf8(std::string& out, std::uint32_t cp) {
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
}

// True when the number text [start, stop) (already checked against the JSON
// grammar) reads as a finite double, as nlohmann's lexer reads it: strtod with
// the locale's decimal point.
bool finite_number(const char* start, const char* stop) {
  std::string token(start, stop);
  const std::lconv* locale = std::localeconv();
  const char point = locale != nullptr && locale->decimal_point != nullptr ? *locale->decimal_point : '.';
  for (char& c : token)
    if (c == '.') c = point;
  return std::isfinite(std::strtod(token.c_str(), nullptr));
}

// The member name that continues the route in an object at `level` (the root
// is level 0); empty where the route goes on through an array element or ends.
std::string_view route_key(std::size_t level) {
  switch (level) {
    case 0: return "plugins";
    case 1: return "kvt@drovia";
    case 3: return "installPath";
    default: return {};
  }
}
constexpr std::size_t route_array_level = 2;
constexpr std::size_t route_levels = 5;

class Reader {
 public:
  explicit Reader(std::string_view text)
      : p_(reinterpret_cast<const Byte*>(text.data())), end_(p_ + text.size()) {}

  bool read(nlohmann::json& root);

 private:
  void skip_space() {
    while (p_ != end_ && is_space(*p_)) ++p_;
  }

  // After the opening quote: checks the string up to and past its closing
  // quote, appending its decoded text to `out` when Decode. Sets `escaped`
  // when the text holds an escape.
  template <bool Decode>
  bool string_body(std::string* out, bool& escaped);
  template <bool Decode>
  bool escape(std::string* out);
  bool utf8_sequence();
  bool number(nlohmann::json* slot);
  bool literal(std::string_view word) {
    if (static_cast<std::size_t>(end_ - p_) < word.size() || std::memcmp(p_, word.data(), word.size()) != 0) return false;
    p_ += word.size();
    return true;
  }

  const Byte* p_;
  const Byte* end_;
};

template <bool Decode>
bool Reader::string_body(std::string* out, bool& escaped) {
  for (;;) {
    const Byte* run_end = skip_plain(p_, end_);
    if constexpr (Decode) out->append(reinterpret_cast<const char*>(p_), static_cast<std::size_t>(run_end - p_));
    p_ = run_end;
    if (p_ == end_) return false;
    const Byte c = *p_;
    if (c == '"') {
      ++p_;
      return true;
    }
    if (c == '\\') {
      escaped = true;
      if (!escape<Decode>(out)) return false;
    } else if (c < 0x20) {
      return false;
    } else {
      const Byte* start = p_;
      if (!utf8_sequence()) return false;
      if constexpr (Decode) out->append(reinterpret_cast<const char*>(start), static_cast<std::size_t>(p_ - start));
    }
  }
}

template <bool Decode>
bool Reader::escape(std::string* out) {
  ++p_;  // the backslash
  if (p_ == end_) return false;
  char simple;
  switch (*p_) {
    case '"': simple = '"'; break;
    case '\\': simple = '\\'; break;
    case '/': simple = '/'; break;
    case 'b': simple = '\b'; break;
    case 'f': simple = '\f'; break;
    case 'n': simple = '\n'; break;
    case 'r': simple = '\r'; break;
    case 't': simple = '\t'; break;
    case 'u': {
      // p_ is at the 'u' of a \uXXXX.
      const auto code_unit = [this]() -> int {
        if (end_ - p_ < 5) return -1;
        int value = 0;
        for (int i = 1; i <= 4; ++i) {
          const int digit = hex_value(p_[i]);
          if (digit < 0) return -1;
          value = value * 16 + digit;
        }
        p_ += 5;
        return value;
      };
      const int first = code_unit();
      if (first < 0) return false;
      std::uint32_t cp = static_cast<std::uint32_t>(first);
      if (first >= 0xD800 && first <= 0xDBFF) {
        // A high surrogate must be followed by an escaped low one.
        if (end_ - p_ < 2 || p_[0] != '\\' || p_[1] != 'u') return false;
        ++p_;
        const int second = code_unit();
        if (second < 0xDC00 || second > 0xDFFF) return false;
        cp = 0x10000 + ((static_cast<std::uint32_t>(first) - 0xD800) << 10) + (static_cast<std::uint32_t>(second) - 0xDC00);
      } else if (first >= 0xDC00 && first <= 0xDFFF) {
        return false;
      }
      if constexpr (Decode) append_utf8(*out, cp);
      return true;
    }
    default: return false;
  }
  if constexpr (Decode) *out += simple;
  ++p_;
  return true;
}

// A UTF-8 sequence of two to four bytes as RFC 3629 allows them: no overlong
// forms, no surrogates, nothing above U+10FFFF.
bool Reader::utf8_sequence() {
  const Byte lead = *p_;
  Byte low = 0x80, high = 0xBF;
  std::ptrdiff_t more;
  if (lead >= 0xC2 && lead <= 0xDF) {
    more = 1;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    more = 2;
    if (lead == 0xE0) low = 0xA0;
    if (lead == 0xED) high = 0x9F;
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    more = 3;
    if (lead == 0xF0) low = 0x90;
    if (lead == 0xF4) high = 0x8F;
  } else {
    return false;
  }
  if (end_ - p_ <= more || p_[1] < low || p_[1] > high) return false;
  for (std::ptrdiff_t i = 2; i <= more; ++i)
    if (p_[i] < 0x80 || p_[i] > 0xBF) return false;
  p_ += more + 1;
  return true;
}

bool Reader::number(nlohmann::json* slot) {
  const Byte* start = p_;
  if (*p_ == '-') ++p_;
  if (p_ == end_ || !is_digit(*p_)) return false;
  const Byte* integer_start = p_;
  if (*p_ == '0') {
    ++p_;
  } else {
    while (p_ != end_ && is_digit(*p_)) ++p_;
  }
  const std::ptrdiff_t integer_digits = p_ - integer_start;
  if (p_ != end_ && *p_ == '.') {
    ++p_;
    if (p_ == end_ || !is_digit(*p_)) return false;
    while (p_ != end_ && is_digit(*p_)) ++p_;
  }
  bool exponent = false;
  if (p_ != end_ && (*p_ == 'e' || *p_ == 'E')) {
    exponent = true;
    ++p_;
    if (p_ != end_ && (*p_ == '+' || *p_ == '-')) ++p_;
    if (p_ == end_ || !is_digit(*p_)) return false;
    while (p_ != end_ && is_digit(*p_)) ++p_;
  }
  const char* text = reinterpret_cast<const char*>(start);
  const char* stop = reinterpret_cast<const char*>(p_);
  // Without an exponent, fewer than 309 integer digits stay below 1e308 and
  // cannot overflow; only the rest needs strtod.
  if ((exponent || integer_digits > 308) && !finite_number(text, stop)) return false;
  // A kept number is read by nlohmann itself, so it has the same kind
  // (integer, unsigned, float) and value as in the full document.
  if (slot != nullptr) *slot = nlohmann::json::parse(text, stop);
  return true;
}

// The document as a state machine with an explicit stack: `open` holds '{' or
// '[' for each open container, innermost last. The outermost `route_depth` of
// them are on the route and kept, `route[i]` being the kept node at level i.
// `slot` is where the value about to be read goes, or null when it is off the
// route and only checked.
bool Reader::read(nlohmann::json& root) {
  if (p_ != end_ && *p_ == 0xEF) {
    if (end_ - p_ < 3 || p_[1] != 0xBB || p_[2] != 0xBF) return false;
    p_ += 3;
  }
  std::string open;
  std::array<nlohmann::json*, route_levels> route{};
  std::size_t route_depth = 0;
  nlohmann::json* slot = &root;
  bool escaped = false;

value:
  skip_space();
  if (p_ == end_) return false;
  switch (*p_) {
    case '{':
      ++p_;
      if (slot != nullptr) {
        *slot = nlohmann::json::object();
        route[route_depth++] = slot;
      }
      open += '{';
      skip_space();
      if (p_ != end_ && *p_ == '}') {
        ++p_;
        goto close;
      }
      goto key;
    case '[':
      ++p_;
      if (slot != nullptr) {
        *slot = nlohmann::json::array();
        route[route_depth++] = slot;
      }
      open += '[';
      skip_space();
      if (p_ != end_ && *p_ == ']') {
        ++p_;
        goto close;
      }
      if (slot != nullptr && route_depth - 1 == route_array_level) {
        slot->push_back(nullptr);
        slot = &slot->back();
      } else {
        slot = nullptr;
      }
      goto value;
    case '"':
      ++p_;
      if (slot != nullptr) {
        std::string text;
        if (!string_body<true>(&text, escaped)) return false;
        *slot = std::move(text);
      } else if (!string_body<false>(nullptr, escaped)) {
        return false;
      }
      break;
    case 't':
      if (!literal("true")) return false;
      if (slot != nullptr) *slot = true;
      break;
    case 'f':
      if (!literal("false")) return false;
      if (slot != nullptr) *slot = false;
      break;
    case 'n':
      if (!literal("null")) return false;
      if (slot != nullptr) *slot = nullptr;
      break;
    default:
      if (*p_ != '-' && !is_digit(*p_)) return false;
      if (!number(slot)) return false;
      break;
  }

after_value:
  skip_space();
  if (open.empty()) return p_ == end_ || *p_ == '\0';  // a NUL ends the text, as in nlohmann's lexer
  if (p_ == end_) return false;
  if (*p_ == ',') {
    ++p_;
    slot = nullptr;  // only element 0 of an array is on the route
    if (open.back() == '{') goto key;
    goto value;
  }
  if (*p_ != (open.back() == '{' ? '}' : ']')) return false;
  ++p_;

close:
  if (route_depth == open.size()) --route_depth;
  open.pop_back();
  goto after_value;

key:
  skip_space();
  if (p_ == end_ || *p_ != '"') return false;
  ++p_;
  slot = nullptr;
  if (route_depth == open.size()) {
    if (const std::string_view wanted = route_key(route_depth - 1); !wanted.empty()) {
      const Byte* name = p_;
      escaped = false;
      if (!string_body<false>(nullptr, escaped)) return false;
      bool match;
      if (!escaped) {
        match = std::string_view(reinterpret_cast<const char*>(name), static_cast<std::size_t>(p_ - 1 - name)) == wanted;
      } else {
        // Rare: an escaped name is compared by its decoded text.
        const Byte* after = p_;
        p_ = name;
        std::string decoded;
        string_body<true>(&decoded, escaped);
        p_ = after;
        match = decoded == wanted;
      }
      // A repeated name replaces the earlier value, as in nlohmann's DOM.
      if (match) slot = &(*route[route_depth - 1])[std::string(wanted)];
      goto name_done;
    }
  }
  if (!string_body<false>(nullptr, escaped)) return false;
name_done:
  skip_space();
  if (p_ == end_ || *p_ != ':') return false;
  ++p_;
  goto value;
}

}  // namespace

nlohmann::json read_registry_route(std::string_view text) {
  nlohmann::json root;
  if (!Reader(text).read(root)) return nlohmann::json(nlohmann::json::value_t::discarded);
  return root;
}

}  // namespace handoff
