#include "handoff/registry_reader.h"

#include <algorithm>
#include <array>
#include <bit>
#include <clocale>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>

#include "platform/utf8.h"

#if defined(__SSE2__) && !defined(HANDOFF_PLAIN_POSIX)
#include <emmintrin.h>
#endif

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

// The string scan takes SSE2 where x86-64 guarantees it; elsewhere (arm64)
// a word at a time. The portable build takes the word-at-a-time scan too, so
// that the suite runs it on x86-64 as well.
#if defined(__SSE2__) && !defined(HANDOFF_PLAIN_POSIX)
#define HANDOFF_READER_BLOCKS 1
// The bytes of the 64 from p on that are not plain, as a mask (bit i for
// p[i]), sixteen bytes a load. A signed compare with ' ' flags the bytes
// below 0x20 and those of 0x80 and above (negative) at once.
[[gnu::always_inline]] inline std::uint64_t special_mask(const Byte* p) {
  const __m128i quote = _mm_set1_epi8('"'), backslash = _mm_set1_epi8('\\'), space = _mm_set1_epi8(' ');
  std::uint64_t mask = 0;
  for (int i = 0; i < 4; ++i) {
    const __m128i x = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + 16 * i));
    const __m128i special =
        _mm_or_si128(_mm_or_si128(_mm_cmpeq_epi8(x, quote), _mm_cmpeq_epi8(x, backslash)), _mm_cmplt_epi8(x, space));
    mask |= static_cast<std::uint64_t>(static_cast<unsigned>(_mm_movemask_epi8(special))) << (16 * i);
  }
  return mask;
}
#else
#define HANDOFF_READER_BLOCKS 0
// The first byte from p on that is not plain, eight bytes a load, each test
// flagging a byte in its top bit: x itself flags 0x80 and above; x - 0x20
// flags bytes below 0x20; (x ^ c) - 1 flags bytes equal to c (and bytes of
// 0x80 and above, flagged anyway). A borrow only flags bytes above one
// already flagged, so the lowest flag is exact. The window ends in a NUL
// (not plain), so the scan needs no bound.
[[gnu::always_inline]] inline const Byte* skip_plain(const Byte* p) {
  if constexpr (std::endian::native == std::endian::little) {
    constexpr std::uint64_t ones = 0x0101010101010101u, high = 0x8080808080808080u;
    for (;;) {
      std::uint64_t x;
      std::memcpy(&x, p, sizeof x);
      const std::uint64_t quote = x ^ (ones * '"'), backslash = x ^ (ones * '\\');
      const std::uint64_t flags = ((x - ones * 0x20) | (quote - ones) | (backslash - ones) | x) & high;
      if (flags != 0) return p + std::countr_zero(flags) / 8;
      p += 8;
    }
  } else {
    while (plain_table[*p]) ++p;
    return p;
  }
}
#endif

template <typename Out>
void append_utf8(Out& out, std::uint32_t cp) {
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

// True when the number text `token` (already checked against the JSON
// grammar) reads as a finite double, as nlohmann's lexer reads it: strtod with
// the locale's decimal point.
bool finite_number(std::string token) {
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

// A member name, held only as far as a route name could match: a longer
// name is counted, not stored, so no name costs an allocation.
class Name {
 public:
  void clear() { size_ = 0; }
  void append(const char* text, std::size_t n) {
    if (size_ < text_.size()) std::memcpy(text_.data() + size_, text, std::min(n, text_.size() - size_));
    size_ += n;
  }
  Name& operator+=(char c) {
    append(&c, 1);
    return *this;
  }
  bool operator==(std::string_view other) const {
    return size_ == other.size() && size_ <= text_.size() && std::memcmp(text_.data(), other.data(), size_) == 0;
  }

 private:
  std::array<char, 16> text_;
  std::size_t size_ = 0;
};

// The kind of each open container off the route, innermost last: one bit
// each, the innermost in bit 0; those below the 64 innermost spill into a
// string, so nesting costs no allocation up to a depth real registries never
// reach.
class Nesting {
 public:
  bool empty() const { return depth_ == 0; }
  bool in_object() const { return (bits_ & 1) != 0; }
  void push(bool object) {
    if (depth_ >= 64) deep_ += static_cast<char>(bits_ >> 63);
    bits_ = bits_ << 1 | static_cast<std::uint64_t>(object);
    ++depth_;
  }
  void pop() {
    bits_ >>= 1;
    --depth_;
    if (depth_ >= 64) {
      bits_ |= static_cast<std::uint64_t>(deep_.back()) << 63;
      deep_.pop_back();
    }
  }

 private:
  std::uint64_t bits_ = 0;
  std::size_t depth_ = 0;
  std::string deep_;
};

class DocumentRoute;

// The text is looked at through a window [p_, end_) on a fixed buffer
// refilled from a source. Nothing keeps a pointer into the window across a
// refill: a token that can be longer than a few bytes is either only
// checked, or copied out as it is read (kept strings, names on the route,
// numbers). The byte at end_ is always a NUL, which starts no token and
// ends every run of plain string bytes and whitespace: so a scan tests for
// the end of the window only where it meets a NUL.
class Reader {
 public:
  explicit Reader(const TextSource& source) : p_(nullptr), end_(nullptr), source_(source) {
    p_ = end_ = buffer_.data();  // empty: the first look refills
    std::memset(buffer_.data(), 0, slack);
  }

  // Reads one whole document, handing what lies on the route to `route`;
  // false when the text is not one JSON document.
  bool read(DocumentRoute& route);

 private:
  static constexpr std::size_t buffer_size = 4096;  // one page: fewer pages to touch than text to read
  // Zeros after the window: its NUL, and what a scan reads past it.
  static constexpr std::size_t slack = 128;

  // The first byte from p on that is not plain: the closing quote of a
  // string, or what needs a closer look. Scanning a registry's short strings
  // is a chain (each string's end is where the next token starts), so the
  // chain should be short: the masks of the 64 bytes from where a scan last
  // loaded and of the 64 after them are kept, and a string that ends inside
  // them is found from a mask alone, without a load. A scan that moves into
  // the second block rolls on a block, loading the mask of the block after,
  // which the scans after it need only later. The window ends in a NUL (not
  // plain), so no scan needs a bound.
  [[gnu::always_inline]] const Byte* skip_plain(const Byte* p) {
#if HANDOFF_READER_BLOCKS
    for (;;) {
      // From before the blocks (or none held), the difference wraps: no use.
      std::uintptr_t offset = reinterpret_cast<std::uintptr_t>(p) - block_;
      if (offset < 64) {
        if (const std::uint64_t rest = block_mask_ >> offset; rest != 0) return p + std::countr_zero(rest);
        p += 64 - offset;
        offset = 64;
      }
      if (offset < 128) {
        block_ += 64;
        block_mask_ = next_mask_;
        next_mask_ = special_mask(reinterpret_cast<const Byte*>(block_) + 64);
        continue;
      }
      block_ = reinterpret_cast<std::uintptr_t>(p);
      block_mask_ = special_mask(p);
      next_mask_ = special_mask(p + 64);
    }
#else
    return handoff::skip_plain(p);
#endif
  }

  // True when a byte is available at p_, reading more when none is left.
  bool available() { return p_ != end_ || refill(1); }
  // True when `n` (at most 6) bytes are available from p_.
  bool ensure(std::size_t n) { return static_cast<std::size_t>(end_ - p_) >= n || refill(n); }
  bool refill(std::size_t wanted);

  // Steps over whitespace; then p_ == end_ only at the end of the text.
  [[gnu::always_inline]] void skip_space() {
    // Compact text has no space between tokens: one test says so.
    if (*p_ > ' ') return;
    for (;;) {
      while (is_space(*p_)) ++p_;
      if (p_ != end_ || !refill(1)) return;
    }
  }

  // The byte the next token starts with, after any whitespace; 0 at the end
  // of the text (no token starts with a NUL either).
  [[gnu::always_inline]] Byte peek() {
    if (*p_ > ' ') return *p_;
    skip_space();
    return *p_;
  }

  // At the '{' or '[' of a container off the route: checks it whole and
  // steps past its end. Forced inline, as route_name: out of line, each
  // costs a call per member of a large registry (an eighth more
  // instructions).
  [[gnu::always_inline]] bool skip_container();

  // After the opening quote of a member name where the route goes on: steps
  // past the name, setting `match` when it is `wanted`.
  [[gnu::always_inline]] bool route_name(std::string_view wanted, bool& match) {
    // Most names hold no escape and lie whole in the window: they are
    // compared where they are.
    const Byte* const quote = skip_plain(p_);
    if (*quote == '"') {
      match = static_cast<std::size_t>(quote - p_) == wanted.size() && std::memcmp(p_, wanted.data(), wanted.size()) == 0;
      p_ = quote + 1;
      return true;
    }
    name_.clear();
    if (!decode_string(&name_)) return false;
    match = name_ == wanted;
    return true;
  }

  // After the opening quote: checks the string up to and past its closing
  // quote. The usual string is one plain run and its quote.
  [[gnu::always_inline]] bool skip_string() {
    for (;;) {
      p_ = skip_plain(p_);
      if (*p_ == '"') {
        ++p_;
        return true;
      }
      if (p_ == end_ ? !refill(1) : !special_in_string<std::string>(nullptr)) return false;
    }
  }

  // The same, appending the decoded text to `out`.
  template <typename Out>
  bool decode_string(Out* out) {
    for (;;) {
      const Byte* run_end = skip_plain(p_);
      out->append(reinterpret_cast<const char*>(p_), static_cast<std::size_t>(run_end - p_));
      p_ = run_end;
      if (p_ == end_) {
        if (!refill(1)) return false;
        continue;
      }
      if (*p_ == '"') {
        ++p_;
        return true;
      }
      if (!special_in_string(out)) return false;
    }
  }
  // At an escape, a control character or a byte of 0x80 or more inside a
  // string: checks it and steps over it, appending it decoded to `out` when
  // given.
  template <typename Out>
  bool special_in_string(Out* out);
  template <typename Out>
  bool escape(Out* out);
  template <typename Out>
  bool utf8_sequence(Out* out);
  bool number(nlohmann::json* slot);
  bool literal(std::string_view word) {
    if (!ensure(word.size()) || std::memcmp(p_, word.data(), word.size()) != 0) return false;
    p_ += word.size();
    return true;
  }

  std::array<Byte, buffer_size + slack> buffer_;
  const Byte* p_;
  const Byte* end_;
  const TextSource& source_;
  Name name_;           // a member name where the route goes on, decoded
  Nesting nesting_;     // the containers skip_container is in
  std::string number_;  // the number being read
#if HANDOFF_READER_BLOCKS
  std::uintptr_t block_ = 0;  // the address skip_plain's mask starts at; 0 for none
  std::uint64_t block_mask_ = 0;
  std::uint64_t next_mask_ = 0;  // the mask of the 64 bytes after
#endif
};

bool Reader::refill(std::size_t wanted) {
  // Keep what is left (part of a token) at the start of the buffer.
  std::size_t filled = static_cast<std::size_t>(end_ - p_);
  std::memmove(buffer_.data(), p_, filled);
  while (filled < wanted) {
    const std::size_t got = source_(reinterpret_cast<char*>(buffer_.data() + filled), buffer_size - filled);
    if (got == 0) break;
    filled += got;
  }
  std::memset(buffer_.data() + filled, 0, slack);
#if HANDOFF_READER_BLOCKS
  block_ = 0;  // the bytes under it moved
#endif
  p_ = buffer_.data();
  end_ = p_ + filled;
  return filled >= wanted;
}

template <typename Out>
bool Reader::special_in_string(Out* out) {
  const Byte c = *p_;
  if (c == '\\') return escape(out);
  if (c < 0x20) return false;
  return utf8_sequence(out);
}

template <typename Out>
bool Reader::escape(Out* out) {
  // p_ is at the backslash.
  if (!ensure(2)) return false;
  char simple;
  switch (p_[1]) {
    case '"': simple = '"'; break;
    case '\\': simple = '\\'; break;
    case '/': simple = '/'; break;
    case 'b': simple = '\b'; break;
    case 'f': simple = '\f'; break;
    case 'n': simple = '\n'; break;
    case 'r': simple = '\r'; break;
    case 't': simple = '\t'; break;
    case 'u': {
      // A \uXXXX at p_, stepped over; -1 when it is not one.
      const auto code_unit = [this]() -> int {
        if (!ensure(6) || p_[0] != '\\' || p_[1] != 'u') return -1;
        int value = 0;
        for (int i = 2; i < 6; ++i) {
          const int digit = hex_value(p_[i]);
          if (digit < 0) return -1;
          value = value * 16 + digit;
        }
        p_ += 6;
        return value;
      };
      const int first = code_unit();
      if (first < 0) return false;
      std::uint32_t cp = static_cast<std::uint32_t>(first);
      if (first >= 0xD800 && first <= 0xDBFF) {
        // A high surrogate must be followed by an escaped low one.
        const int second = code_unit();
        if (second < 0xDC00 || second > 0xDFFF) return false;
        cp = 0x10000 + ((static_cast<std::uint32_t>(first) - 0xD800) << 10) + (static_cast<std::uint32_t>(second) - 0xDC00);
      } else if (first >= 0xDC00 && first <= 0xDFFF) {
        return false;
      }
      if (out != nullptr) append_utf8(*out, cp);
      return true;
    }
    default: return false;
  }
  if (out != nullptr) *out += simple;
  p_ += 2;
  return true;
}

// A UTF-8 sequence of two to four bytes as RFC 3629 allows them: no overlong
// forms, no surrogates, nothing above U+10FFFF.
template <typename Out>
bool Reader::utf8_sequence(Out* out) {
  const std::size_t length = platform::utf8_sequence_length(*p_);
  if (length < 2 || !ensure(length) || !platform::decode_utf8(p_, length).well_formed) return false;
  if (out != nullptr) out->append(reinterpret_cast<const char*>(p_), length);
  p_ += length;
  return true;
}

// Copies the number into number_ as it checks it: it may straddle a refill.
bool Reader::number(nlohmann::json* slot) {
  number_.clear();
  const auto next_is_digit = [this] { return available() && is_digit(*p_); };
  const auto take = [this] { number_ += static_cast<char>(*p_++); };
  const auto digits = [&] {
    while (next_is_digit()) take();
  };
  if (*p_ == '-') take();
  if (!next_is_digit()) return false;
  if (*p_ == '0') {
    take();
  } else {
    digits();
  }
  const std::size_t integer_digits = number_.size() - (number_[0] == '-' ? 1 : 0);
  if (available() && *p_ == '.') {
    take();
    if (!next_is_digit()) return false;
    digits();
  }
  bool exponent = false;
  if (available() && (*p_ == 'e' || *p_ == 'E')) {
    exponent = true;
    take();
    if (available() && (*p_ == '+' || *p_ == '-')) take();
    if (!next_is_digit()) return false;
    digits();
  }
  // Without an exponent, fewer than 309 integer digits stay below 1e308 and
  // cannot overflow; only the rest needs strtod.
  if ((exponent || integer_digits > 308) && !finite_number(number_)) return false;
  // A kept number is read by nlohmann itself, so it has the same kind
  // (integer, unsigned, float) and value as in the full document.
  if (slot != nullptr) *slot = nlohmann::json::parse(number_);
  return true;
}

inline bool Reader::skip_container() {
  Nesting& open = nesting_;
  Byte c;
open_container: {
  const bool object = *p_ == '{';
  ++p_;
  open.push(object);
  c = peek();
  if (c == (object ? '}' : ']')) {
    ++p_;
    goto closed;
  }
  if (!object) goto value;
}
key:
  if (c != '"') return false;
  ++p_;
  if (!skip_string() || peek() != ':') return false;
  ++p_;
  c = peek();
value:
  switch (c) {
    case '"':
      ++p_;
      if (!skip_string()) return false;
      break;
    case '{':
    case '[':
      goto open_container;
    case 't':
      if (!literal("true")) return false;
      break;
    case 'f':
      if (!literal("false")) return false;
      break;
    case 'n':
      if (!literal("null")) return false;
      break;
    default:
      if ((c != '-' && !is_digit(c)) || !number(nullptr)) return false;
      break;
  }
after_value:
  c = peek();
  if (c == ',') {
    ++p_;
    c = peek();
    if (open.in_object()) goto key;
    goto value;
  }
  if (c != (open.in_object() ? '}' : ']')) return false;
  ++p_;
closed:
  open.pop();
  if (!open.empty()) goto after_value;
  return true;
}

// What Reader::read keeps of the values on the route, as a document:
// `route_[i]` is the kept container at level i (the root is level 0), and
// `slot_` is where the value about to be read goes, or null when it is off
// the route and only checked.
class DocumentRoute {
 public:
  explicit DocumentRoute(nlohmann::json& root) : slot_(&root) {}
  bool on_route() const { return slot_ != nullptr; }
  void leave() { slot_ = nullptr; }
  void open(bool object, std::size_t level) {
    *slot_ = object ? nlohmann::json::object() : nlohmann::json::array();
    route_[level] = slot_;
  }
  void first_element(std::size_t level) {
    route_[level]->push_back(nullptr);
    slot_ = &route_[level]->back();
  }
  // A repeated name replaces the earlier value, as in nlohmann's DOM.
  void member(std::size_t level, std::string_view name) { slot_ = &(*route_[level])[std::string(name)]; }
  void set(std::string&& text) { *slot_ = std::move(text); }
  void set(bool value) { *slot_ = value; }
  void set(std::nullptr_t) { *slot_ = nullptr; }
  nlohmann::json* number_slot() { return slot_; }

 private:
  std::array<nlohmann::json*, route_levels> route_{};
  nlohmann::json* slot_;
};

// The document as a state machine over the containers on the route, which
// are the only ones kept and so the only ones open here: a container off the
// route is checked whole by skip_container. `object[i]` is the kind of the
// open container at level i (the root is level 0). A container's children
// are on the route only below levels 0 to 3, so at most route_levels
// containers are open.
bool Reader::read(DocumentRoute& route) {
  if (available() && *p_ == 0xEF) {
    if (!ensure(3) || p_[1] != 0xBB || p_[2] != 0xBF) return false;
    p_ += 3;
  }
  std::array<bool, route_levels> object{};
  std::size_t depth = 0;

value:
  skip_space();
  switch (*p_) {  // a NUL (the end of the window too) is no value
    case '{':
    case '[': {
      if (!route.on_route()) {
        if (!skip_container()) return false;
        break;
      }
      const bool is_object = *p_ == '{';
      ++p_;
      route.open(is_object, depth);
      object[depth] = is_object;
      ++depth;
      skip_space();
      if (*p_ == (is_object ? '}' : ']')) {
        ++p_;
        goto close;
      }
      if (is_object) goto key;
      if (depth - 1 == route_array_level) {
        route.first_element(depth - 1);
      } else {
        route.leave();
      }
      goto value;
    }
    case '"':
      ++p_;
      if (route.on_route()) {
        std::string text;
        if (!decode_string(&text)) return false;
        route.set(std::move(text));
      } else if (!skip_string()) {
        return false;
      }
      break;
    case 't':
      if (!literal("true")) return false;
      if (route.on_route()) route.set(true);
      break;
    case 'f':
      if (!literal("false")) return false;
      if (route.on_route()) route.set(false);
      break;
    case 'n':
      if (!literal("null")) return false;
      if (route.on_route()) route.set(nullptr);
      break;
    default:
      if (*p_ != '-' && !is_digit(*p_)) return false;
      if (!number(route.number_slot())) return false;
      break;
  }

after_value:
  skip_space();
  if (depth == 0) return p_ == end_;  // one document: nothing but whitespace after it, not even a NUL
  if (*p_ == ',') {
    ++p_;
    route.leave();  // only element 0 of an array is on the route
    if (object[depth - 1]) goto key;
    goto value;
  }
  if (*p_ != (object[depth - 1] ? '}' : ']')) return false;
  ++p_;

close:
  --depth;
  goto after_value;

key:
  skip_space();
  if (*p_ != '"') return false;
  ++p_;
  route.leave();
  if (const std::string_view wanted = route_key(depth - 1); !wanted.empty()) {
    bool match = false;
    if (!route_name(wanted, match)) return false;
    if (match) route.member(depth - 1, wanted);
  } else if (!skip_string()) {
    return false;
  }
  skip_space();
  if (*p_ != ':') return false;
  ++p_;
  goto value;
}

}  // namespace

nlohmann::json read_registry_route(const TextSource& source) {
  nlohmann::json root;
  DocumentRoute route(root);
  if (!Reader(source).read(route)) return nlohmann::json(nlohmann::json::value_t::discarded);
  return root;
}

}  // namespace handoff
