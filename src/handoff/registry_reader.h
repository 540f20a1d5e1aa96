// Reading the plugin registry at start-up without building the whole document.
#pragma once

#include <string_view>

#include <nlohmann/json.hpp>

namespace handoff {

// Reads `text` as one JSON document and keeps only what extract_install_path
// looks at: the root, its "plugins" member, that member's "kvt@drovia" member,
// that value's element 0 and that element's "installPath" member. Each kept
// value keeps its kind (a scalar its value, a string its decoded text; a kept
// container holds only its kept children, so an object or array off the route
// comes back empty). Duplicate member names resolve as nlohmann's DOM resolves
// them: the last one wins. So extract_install_path gives the same answer on
// the result as on the full nlohmann::json::parse of `text`.
//
// Accepts exactly the texts nlohmann::json::parse(text, nullptr, false)
// accepts, and returns a discarded value (is_discarded()) for every other one:
// RFC 8259 JSON with well-formed UTF-8 in strings, an optional UTF-8 byte order
// mark first, and a NUL byte after the value ending the text as its end does;
// a number whose value overflows a double (1e400) is refused.
//
// One pass, no recursion (any depth a 1 MiB text can hold is fine): values off
// the route are validated and skipped without allocating; open containers cost
// one byte each. A few instructions a byte. Throws only std::bad_alloc.
nlohmann::json read_registry_route(std::string_view text);

}  // namespace handoff
