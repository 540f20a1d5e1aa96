#include <string>
#include <string_view>
#include <utility>

#include "handoff/handoff.h"

namespace fs = std::filesystem;

namespace handoff {
namespace {

bool is_separator(fs::path::value_type c) {
  return c == fs::path::value_type('/') || c == fs::path::preferred_separator;
}

using Char = fs::path::value_type;
using View = std::basic_string_view<Char>;

// Walks the component sequence of a path under the equality rule described
// in handoff.h, as views into the path's text: nothing is allocated (this
// runs at every start of the CLI).
class Components {
 public:
  explicit Components(const fs::path& p) : text_(p.native()) {
    root_name_ = p.has_root_name() ? View(text_).substr(0, p.root_name().native().size()) : View();
    pos_ = root_name_.size();
    has_root_ = p.has_root_directory();
    if (has_root_)
      while (pos_ < text_.size() && is_separator(text_[pos_])) ++pos_;
    first_ = !has_root_ && root_name_.empty();
  }

  // The next component, or false at the end.
  bool next(View& out) {
    if (!root_name_.empty()) {
      out = std::exchange(root_name_, View());
      return true;
    }
    if (has_root_) {
      has_root_ = false;
      out = View(&root_, 1);
      return true;
    }
    while (pos_ < text_.size()) {
      std::size_t end = pos_;
      while (end < text_.size() && !is_separator(text_[end])) ++end;
      const View name = View(text_).substr(pos_, end - pos_);
      pos_ = end + 1;
      if (name.empty()) continue;
      const bool dot = name.size() == 1 && name[0] == Char('.');
      const bool keep = !dot || first_;
      first_ = false;
      if (keep) {
        out = name;
        return true;
      }
    }
    return false;
  }

 private:
  static constexpr Char root_ = fs::path::preferred_separator;
  const fs::path::string_type& text_;
  View root_name_;
  std::size_t pos_ = 0;
  bool has_root_ = false;
  bool first_ = false;
};

}  // namespace

bool paths_equal(const fs::path& a, const fs::path& b) {
  Components ca(a), cb(b);
  for (;;) {
    View x, y;
    const bool more_a = ca.next(x), more_b = cb.next(y);
    if (more_a != more_b) return false;
    if (!more_a) return true;
    if (x != y) return false;
  }
}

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
