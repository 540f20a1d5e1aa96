#include "handoff/paths.h"

#include <algorithm>
#include <string>
#include <vector>

#include "handoff/file_access.h"

namespace fs = std::filesystem;

namespace handoff {
namespace {

// Splits `p` into its components; works on narrow text (both syntaxes, for
// tests and documents) and on the platform's native path characters alike.
template <typename Ch>
std::vector<std::basic_string<Ch>> split(std::basic_string_view<Ch> p, PathSyntax syntax) {
  using String = std::basic_string<Ch>;
  const bool windows = syntax == PathSyntax::windows;
  const auto is_separator = [windows](Ch c) { return c == Ch('/') || (windows && c == Ch('\\')); };
  const Ch root_mark = windows ? Ch('\\') : Ch('/');
  std::vector<String> out;
  // One allocation: there are at most one component more than separators,
  // and a root.
  out.reserve(2 + static_cast<std::size_t>(std::count_if(p.begin(), p.end(), is_separator)));
  std::size_t i = 0;

  // Reads up to the next separator (or the end) starting at `from`.
  const auto name_at = [&](std::size_t from) {
    std::size_t end = from;
    while (end < p.size() && !is_separator(p[end])) ++end;
    return end;
  };

  if (windows) {
    String prefix;
    const bool two_separators = p.size() >= 2 && is_separator(p[0]) && is_separator(p[1]);
    if (two_separators && p.size() >= 4 && (p[2] == Ch('?') || p[2] == Ch('.')) && is_separator(p[3])) {
      // Verbatim or device form: "\\?\" then a disk, "UNC\server\share" or a name.
      prefix = {Ch('\\'), Ch('\\'), p[2], Ch('\\')};
      std::size_t end = name_at(4);
      String first(p.substr(4, end - 4));
      prefix += first;
      const bool unc = first.size() == 3 && first[0] == Ch('U') && first[1] == Ch('N') && first[2] == Ch('C');
      i = end;
      for (int part = 0; unc && part < 2 && i < p.size(); ++part) {
        end = name_at(i + 1);
        prefix += Ch('\\');
        prefix += String(p.substr(i + 1, end - i - 1));
        i = end;
      }
    } else if (two_separators && p.size() > 2 && !is_separator(p[2])) {
      // A share: "\\server\share".
      std::size_t end = name_at(2);
      prefix = {Ch('\\'), Ch('\\')};
      prefix += String(p.substr(2, end - 2));
      i = end;
      if (i < p.size()) {
        end = name_at(i + 1);
        prefix += Ch('\\');
        prefix += String(p.substr(i + 1, end - i - 1));
        i = end;
      }
    } else if (p.size() >= 2 && p[1] == Ch(':') &&
               ((p[0] >= Ch('a') && p[0] <= Ch('z')) || (p[0] >= Ch('A') && p[0] <= Ch('Z')))) {
      prefix = String(p.substr(0, 2));
      i = 2;
    }
    if (!prefix.empty()) out.push_back(std::move(prefix));
  }

  const bool has_root = i < p.size() && is_separator(p[i]);
  if (has_root) out.push_back(String(1, root_mark));
  bool first = out.empty();
  while (i < p.size()) {
    if (is_separator(p[i])) {
      ++i;
      continue;
    }
    const std::size_t end = name_at(i);
    String name(p.substr(i, end - i));
    const bool dot = name.size() == 1 && name[0] == Ch('.');
    if (!dot || first) out.push_back(std::move(name));
    first = false;
    i = end;
  }
  return out;
}

constexpr PathSyntax native_syntax = fs::path::preferred_separator == '\\' ? PathSyntax::windows : PathSyntax::posix;

}  // namespace

std::vector<std::string> path_components(std::string_view path, PathSyntax syntax) { return split(path, syntax); }

bool paths_equal(std::string_view a, std::string_view b, PathSyntax syntax) {
  return split(a, syntax) == split(b, syntax);
}

bool paths_equal(const fs::path& a, const fs::path& b) {
  using View = std::basic_string_view<fs::path::value_type>;
  return split(View(a.native()), native_syntax) == split(View(b.native()), native_syntax);
}

bool is_absolute_path(const fs::path& p) {
  using View = std::basic_string_view<fs::path::value_type>;
  const auto parts = split(View(p.native()), native_syntax);
  // A root component stands first, or (Windows) second, after a prefix.
  const std::size_t at = native_syntax == PathSyntax::windows ? 1 : 0;
  const fs::path::value_type root = native_syntax == PathSyntax::windows ? '\\' : '/';
  return parts.size() > at && parts[at] == fs::path::string_type(1, root);
}

bool is_same_file(const fs::path& a, const fs::path& b) noexcept {
  try {
    if (paths_equal(a, b)) return true;
  } catch (...) {
    return false;  // only allocation can throw; "not the same" is the safe answer
  }
  return same_canonical_path(a, b);
}

bool same_canonical_path(const fs::path& a, const fs::path& b) noexcept {
  try {
    const std::optional<fs::path> canonical_a = canonical_path(a);
    if (!canonical_a) return false;
    const std::optional<fs::path> canonical_b = canonical_path(b);
    if (!canonical_b) return false;
    return paths_equal(*canonical_a, *canonical_b);
  } catch (...) {
    // Only allocation can throw here; "not the same" is the safe answer.
    return false;
  }
}

}  // namespace handoff
