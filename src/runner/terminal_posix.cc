/*
 * Colour needs a terminal on standard output, no NO_COLOR variable, even an empty one, and a TERM
 * other than dumb.
 */
#include <unistd.h>

#include <cstdlib>
#include <string_view>

#include "runner/terminal.h"

namespace runner {

bool terminal_supports_color() {
  const char* term = std::getenv("TERM");
  return ::isatty(STDOUT_FILENO) && !std::getenv("NO_COLOR") && term && std::string_view(term) != "dumb";
}

}  // namespace runner
