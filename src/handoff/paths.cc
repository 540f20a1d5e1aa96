#include "handoff/paths.h"

#include <algorithm>
#include <string>
#include <vector>

#include "platform/files.h"

namespace fs = std::filesystem;

namespace handoff {
namespace {

// Whether `text` is `word` (ASCII) but for the case of its letters: the fixed
// words of Windows prefixes ("UNC", "Volume") are read without case, as
// Windows reads them.
template <typename Ch>
bool is_word(std::basic_string_view<Ch> text, std::string_view word) {
  const auto upper = [](auto c) { return c >= 'a' && c <= 'z' ? c - 'a' + 'A' : c; };
  return text.size() == word.size() &&
         std::equal(text.begin(), text.end(), word.begin(), [&](Ch t, char w) { return upper(t) == upper(w); });
}

// A drive prefix: a letter and a colon.
template <typename Ch>
bool is_drive(std::basic_string_view<Ch> s) {
  return s.size() == 2 && s[1] == Ch(':') && ((s[0] >= Ch('a') && s[0] <= Ch('z')) || (s[0] >= Ch('A') && s[0] <= Ch('Z')));
}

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
      const bool unc = is_word(std::basic_string_view<Ch>(first), "UNC");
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
    } else if (is_drive(p.substr(0, 2))) {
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

enum class Prefix { drive, share_or_volume, other };

// What a Windows prefix (as split writes it) names. A share or a volume has
// no working directory, so it is a root by itself; a drive is one only with
// the root after it. In the verbatim and device namespaces ("\\?\", "\\.\")
// only a drive, a share ("UNC\server\share") and a volume ("Volume{...}")
// name a folder; the rest are devices (pipes, ports, disks) or the object
// namespace, no place to look for a program in.
template <typename Ch>
Prefix prefix_kind(std::basic_string_view<Ch> prefix) {
  if (is_drive(prefix)) return Prefix::drive;
  if (prefix.size() < 2 || prefix[0] != Ch('\\') || prefix[1] != Ch('\\')) return Prefix::other;
  const bool namespaced = prefix.size() >= 4 && (prefix[2] == Ch('?') || prefix[2] == Ch('.')) && prefix[3] == Ch('\\');
  std::basic_string_view<Ch> rest = prefix.substr(namespaced ? 4 : 2);
  if (namespaced) {
    if (is_drive(rest)) return Prefix::drive;
    if (rest.size() > 8 && is_word(rest.substr(0, 7), "Volume{") && rest.back() == Ch('}') &&
        rest.find(Ch('\\')) == rest.npos)
      return Prefix::share_or_volume;
    if (rest.size() <= 4 || !is_word(rest.substr(0, 4), "UNC\\")) return Prefix::other;
    rest.remove_prefix(4);
  }
  // "server\share", both named.
  const std::size_t separator = rest.find(Ch('\\'));
  return separator != rest.npos && separator > 0 && separator + 1 < rest.size() ? Prefix::share_or_volume
                                                                               : Prefix::other;
}

template <typename Ch>
bool absolute(const std::vector<std::basic_string<Ch>>& parts, PathSyntax syntax) {
  if (parts.empty()) return false;
  if (syntax == PathSyntax::posix) return parts[0].size() == 1 && parts[0][0] == Ch('/');
  const bool rooted = parts.size() > 1 && parts[1].size() == 1 && parts[1][0] == Ch('\\');
  switch (prefix_kind(std::basic_string_view<Ch>(parts[0]))) {
    case Prefix::drive: return rooted;
    case Prefix::share_or_volume: return true;
    case Prefix::other: break;
  }
  return false;
}

constexpr PathSyntax native_syntax = fs::path::preferred_separator == '\\' ? PathSyntax::windows : PathSyntax::posix;

}  // namespace

std::vector<std::string> path_components(std::string_view path, PathSyntax syntax) { return split(path, syntax); }

bool paths_equal(std::string_view a, std::string_view b, PathSyntax syntax) {
  return split(a, syntax) == split(b, syntax);
}

bool is_absolute_path(std::string_view path, PathSyntax syntax) { return absolute(split(path, syntax), syntax); }

bool paths_equal(const fs::path& a, const fs::path& b) {
  using View = std::basic_string_view<fs::path::value_type>;
  return split(View(a.native()), native_syntax) == split(View(b.native()), native_syntax);
}

bool is_absolute_path(const fs::path& p) {
  using View = std::basic_string_view<fs::path::value_type>;
  return absolute(split(View(p.native()), native_syntax), native_syntax);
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
    const std::optional<fs::path> canonical_a = platform::canonical_path(a);
    if (!canonical_a) return false;
    const std::optional<fs::path> canonical_b = platform::canonical_path(b);
    if (!canonical_b) return false;
    return paths_equal(*canonical_a, *canonical_b);
  } catch (...) {
    // Only allocation can throw here; "not the same" is the safe answer.
    return false;
  }
}

}  // namespace handoff
