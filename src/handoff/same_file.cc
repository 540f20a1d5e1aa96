#include <string>
#include <vector>

#include "handoff/handoff.h"

namespace fs = std::filesystem;

namespace handoff {
namespace {

bool is_separator(fs::path::value_type c) {
  return c == fs::path::value_type('/') || c == fs::path::preferred_separator;
}

using Component = fs::path::string_type;

// The component sequence of `p` under the equality rule described in handoff.h.
std::vector<Component> components(const fs::path& p) {
  std::vector<Component> out;
  const Component root_name = p.root_name().native();
  if (!root_name.empty()) out.push_back(root_name);
  const bool has_root = p.has_root_directory();
  if (has_root) out.push_back(Component(1, fs::path::preferred_separator));
  const Component rest = p.relative_path().native();
  bool first = !has_root && root_name.empty();
  std::size_t i = 0;
  while (i < rest.size()) {
    std::size_t j = i;
    while (j < rest.size() && !is_separator(rest[j])) ++j;
    Component name = rest.substr(i, j - i);
    if (!name.empty()) {
      const bool dot = name.size() == 1 && name[0] == fs::path::value_type('.');
      if (!dot || first) out.push_back(std::move(name));
      first = false;
    }
    i = j + 1;
  }
  return out;
}

}  // namespace

bool paths_equal(const fs::path& a, const fs::path& b) { return components(a) == components(b); }

bool is_same_file(const fs::path& a, const fs::path& b) noexcept {
  try {
    if (paths_equal(a, b)) return true;
    std::error_code ec;
    const fs::path canonical_a = fs::canonical(a, ec);
    if (ec) return false;
    const fs::path canonical_b = fs::canonical(b, ec);
    if (ec) return false;
    return paths_equal(canonical_a, canonical_b);
  } catch (...) {
    // Only allocation can throw here; "not the same" is the safe answer.
    return false;
  }
}

}  // namespace handoff
