#include <unistd.h>

#include <cstdlib>
#include <string_view>

#include "platform/terminal.h"

namespace platform {

bool terminal_supports_color() {
  const char* term = std::getenv("TERM");
  return ::isatty(STDOUT_FILENO) && !std::getenv("NO_COLOR") && term && std::string_view(term) != "dumb";
}

}  // namespace platform
