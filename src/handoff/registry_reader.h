// Reading the plugin registry at start-up without building the whole document.
#pragma once

#include <cstddef>
#include <functional>

#include <nlohmann/json.hpp>

namespace handoff {

// Fills up to `capacity` bytes at `into` with the next part of a text and
// returns how many; 0 at its end (or when it cannot be read further).
using TextSource = std::function<std::size_t(char* into, std::size_t capacity)>;

// Reads the text pulled from `source` as one JSON document and keeps only
// what extract_install_path looks at: the root, its "plugins" member, that
// member's "kvt@drovia" member, that value's element 0 and that element's
// "installPath" member. Each kept value keeps its kind (a scalar its value, a
// string its decoded text; a kept container holds only its kept children, so
// an object or array off the route comes back empty). Duplicate member names
// resolve as nlohmann's DOM resolves them: the last one wins. So
// extract_install_path gives the same answer on the result as on the full
// nlohmann::json::parse of the text.
//
// Accepts one JSON document and nothing else, returning a discarded value
// (is_discarded()) for every other text: RFC 8259 JSON with well-formed UTF-8
// in strings, an optional UTF-8 byte order mark first, and only whitespace
// after the value; a number whose value overflows a double (1e400) is
// refused. That is exactly what nlohmann::json::parse(text, nullptr, false)
// accepts, except that nlohmann takes a NUL byte after the value as the end
// of the text and ignores what follows: here such a text is no document.
//
// The text is pulled through a buffer of one page, so that a large registry
// costs no memory of its size. A source that fails looks like the end of the
// text: the caller asks it whether it failed before trusting the answer.
//
// One pass, no recursion (any depth a 1 MiB text can hold is fine): values off
// the route are checked and skipped without allocating (open containers cost
// one bit each, inline up to a depth of 64). Strings are scanned through
// masks of 64 bytes kept across strings (SSE2), or 8 bytes at a time
// elsewhere. Throws only std::bad_alloc.
nlohmann::json read_registry_route(const TextSource& source);

}  // namespace handoff
