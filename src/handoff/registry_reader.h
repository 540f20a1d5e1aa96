// Reading the plugin registry at start-up without building the whole document.
#pragma once

#include <cstddef>
#include <functional>
#include <optional>
#include <string>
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
// Accepts one JSON document and nothing else, returning a discarded value
// (is_discarded()) for every other text: RFC 8259 JSON with well-formed UTF-8
// in strings, an optional UTF-8 byte order mark first, and only whitespace
// after the value; a number whose value overflows a double (1e400) is
// refused. That is exactly what nlohmann::json::parse(text, nullptr, false)
// accepts, except that nlohmann takes a NUL byte after the value as the end
// of the text and ignores what follows: here such a text is no document.
//
// One pass, no recursion (any depth a 1 MiB text can hold is fine): values off
// the route are checked and skipped without allocating (open containers cost
// one bit each, inline up to a depth of 64). Under 7 instructions a byte of
// compact text, strings scanned 8 bytes at a time. Throws only
// std::bad_alloc.
nlohmann::json read_registry_route(std::string_view text);

// What extract_install_path gives on a registry, read without building any
// document.
struct RegistryInstallPath {
  bool document = false;  // the text is one JSON document, as read_registry_route accepts it
  // extract_install_path of that document; never set when it is none.
  std::optional<std::string> install_path;
};

// Reads `text` as read_registry_route does (the same texts accepted, in one
// pass, off-route values only checked) and keeps only the install path:
// `document` is !read_registry_route(text).is_discarded(), and `install_path`
// what extract_install_path gives on that document. Throws only
// std::bad_alloc.
RegistryInstallPath read_install_path(std::string_view text);

// Fills up to `capacity` bytes at `into` with the next part of a text and
// returns how many; 0 at its end (or when it cannot be read further).
using TextSource = std::function<std::size_t(char* into, std::size_t capacity)>;

// The same, pulling the text from `source` through a buffer of one page, so
// that a large registry costs no memory of its size. A source that fails
// looks like the end of the text: the caller asks it whether it failed before
// trusting the answer.
nlohmann::json read_registry_route(const TextSource& source);

// read_install_path, pulling the text from `source` as above.
RegistryInstallPath read_install_path(const TextSource& source);

}  // namespace handoff
