// The one wording of an operating-system error, on every platform:
// "operation: message (os error N, KIND)". Header-only and OS-neutral.
#pragma once

#include <string>
#include <string_view>

namespace platform {

// "message (os error N, KIND)", or "message (os error N)" when `kind` (the
// error's symbolic name, e.g. ENOENT) is empty: the reason part, for texts
// that put the operation and its object in front themselves.
inline std::string os_error_reason(std::string_view message, long long code, std::string_view kind = {}) {
  std::string out(message);
  out += " (os error ";
  out += std::to_string(code);
  if (!kind.empty()) {
    out += ", ";
    out += kind;
  }
  out += ')';
  return out;
}

// "operation: message (os error N, KIND)"; `operation` names what was tried
// and on what ("open /x"), `message` is the system's text for `code`.
inline std::string os_error_text(std::string_view operation, std::string_view message, long long code,
                                 std::string_view kind = {}) {
  std::string out(operation);
  out += ": ";
  out += os_error_reason(message, code, kind);
  return out;
}

}  // namespace platform
