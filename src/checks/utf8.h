// Lossy UTF-8 decoding of captured output.
#pragma once

#include <string>
#include <string_view>

namespace checks {

// Returns `bytes` as UTF-8 text: valid sequences unchanged (byte-order mark,
// line ends and trailing blanks included), each maximal ill-formed subpart
// replaced by U+FFFD as the Unicode Standard recommends. Never fails.
std::string decode_utf8_lossy(std::string_view bytes);

}  // namespace checks
