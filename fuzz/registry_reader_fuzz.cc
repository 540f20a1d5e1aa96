// Differential: the CLI's single-pass registry reader against nlohmann's full
// parse on the same bytes. Both must accept or refuse the text alike (but for
// one deliberate difference: nlohmann ends the text at a NUL byte after the
// value, the reader refuses any byte but whitespace there), and on
// an accepted text the reader's document must be the full document cut down
// to the route (same kinds, same values, the same member winning among
// duplicates), so extract_install_path answers alike on both.
#include <algorithm>
#include <cstddef>
#include <cstring>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "fuzz/require.h"
#include "handoff/install_path.h"
#include "handoff/registry_reader.h"

namespace {

using nlohmann::json;

// The full document reduced to what lies on the route plugins → "kvt@drovia"
// → element 0 → "installPath", written independently of the reader: a walk
// over the finished DOM. At most five levels deep.
json route_of(const json& value, int level) {
  static constexpr std::string_view keys[] = {"plugins", "kvt@drovia", "", "installPath", ""};
  if (value.is_object()) {
    json kept = json::object();
    if (level < 5 && !keys[level].empty()) {
      if (auto member = value.find(keys[level]); member != value.end())
        kept[std::string(keys[level])] = route_of(*member, level + 1);
    }
    return kept;
  }
  if (value.is_array()) {
    json kept = json::array();
    if (level == 2 && !value.empty()) kept.push_back(route_of(value.front(), level + 1));
    return kept;
  }
  return value;
}

// `text` read by the route reader, pulled in pieces of at most `piece` bytes.
json read_in_pieces(const std::string& text, std::size_t piece) {
  std::size_t at = 0;
  return handoff::read_registry_route([&](char* into, std::size_t capacity) {
    const std::size_t n = std::min({piece, capacity, text.size() - at});
    std::memcpy(into, text.data() + at, n);
    at += n;
    return n;
  });
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string text(reinterpret_cast<const char*>(data), size);
  const json full = json::parse(text, nullptr, /*allow_exceptions=*/false);
  // As much as the reader asks for, as a file gives it.
  const json pruned = read_in_pieces(text, text.size());
  // The same text pulled in pieces (sizes from 1 byte up, by the input's
  // length) must give the same document: tokens cut anywhere.
  const json pulled = read_in_pieces(text, 1 + size % 7);
  FUZZ_REQUIRE(pulled.is_discarded() == pruned.is_discarded());
  if (!pruned.is_discarded()) FUZZ_REQUIRE(pulled.dump() == pruned.dump());
  // And in pieces about as long as the blocks the string scan keeps (61 to
  // 127 bytes), so that refills fall inside them.
  const json chunked = read_in_pieces(text, 61 + size % 67);
  FUZZ_REQUIRE(chunked.is_discarded() == pruned.is_discarded());
  if (!pruned.is_discarded()) FUZZ_REQUIRE(chunked.dump() == pruned.dump());

  // nlohmann refuses a NUL anywhere but after the value (inside a string it
  // is a control character, elsewhere no token), so a text it accepts holding
  // a raw NUL is a document followed by a NUL and more: not one document.
  const bool one_document = !full.is_discarded() && text.find('\0') == std::string::npos;
  FUZZ_REQUIRE(one_document == !pruned.is_discarded());
  if (!one_document) return 0;
  // dump() tells an integer from a float and an unsigned from a signed value,
  // which == does not.
  FUZZ_REQUIRE(pruned.dump() == route_of(full, 0).dump());
  const std::optional<std::string_view> expected = handoff::extract_install_path(full);
  const std::optional<std::string_view> got = handoff::extract_install_path(pruned);
  FUZZ_REQUIRE(expected.has_value() == got.has_value());
  if (expected) FUZZ_REQUIRE(*expected == *got);
  return 0;
}
