// Fuzzes handoff::paths_equal: its algebra (reflexive, symmetric), spellings
// that must not matter (doubled separators, a trailing separator, an inner
// "."), and agreement with a plain reference written on strings.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "fuzz/require.h"
#include "handoff/paths.h"

namespace fs = std::filesystem;

namespace {

// Root marker, then names; empty names and "." dropped except a leading "."
// of a relative path. POSIX spelling: '/' is the only separator.
std::vector<std::string> reference_components(std::string_view p) {
  std::vector<std::string> out;
  const bool rooted = !p.empty() && p.front() == '/';
  if (rooted) out.emplace_back("/");
  bool first = !rooted;
  std::size_t i = 0;
  while (i <= p.size()) {
    std::size_t j = p.find('/', i);
    if (j == std::string_view::npos) j = p.size();
    const std::string_view name = p.substr(i, j - i);
    if (!name.empty()) {
      if (name != "." || first) out.emplace_back(name);
      first = false;
    }
    i = j + 1;
  }
  return out;
}

std::string doubled_separators(std::string_view p) {
  std::string out;
  for (char c : p) {
    out += c;
    if (c == '/') out += '/';
  }
  return out;
}

bool eq(const std::string& a, const std::string& b) { return handoff::paths_equal(fs::path(a), fs::path(b)); }

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  // Two paths, split at the first 0xFF byte (never part of a useful name).
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  const std::size_t cut = input.find('\xFF');
  const std::string a(input.substr(0, cut));
  const std::string b(cut == std::string_view::npos ? std::string_view() : input.substr(cut + 1));

  FUZZ_REQUIRE(eq(a, a));
  FUZZ_REQUIRE(eq(a, b) == eq(b, a));
  FUZZ_REQUIRE(eq(a, b) == (reference_components(a) == reference_components(b)));

  if (!a.empty()) {
    FUZZ_REQUIRE(eq(a, doubled_separators(a)));
    FUZZ_REQUIRE(eq(a, a + "/"));
    // An inner ".": after the root, or after the first name.
    const std::size_t sep = a.find('/', a.front() == '/' ? 0 : 1);
    if (sep != std::string::npos) FUZZ_REQUIRE(eq(a, a.substr(0, sep) + "/./" + a.substr(sep + 1)));
    // Spelling changes on one side keep whatever equality held.
    FUZZ_REQUIRE(eq(doubled_separators(a) + "/", b) == eq(a, b));
  }
  return 0;
}
