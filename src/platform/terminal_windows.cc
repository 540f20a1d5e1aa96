#include <windows.h>

#include <cstdlib>

#include "platform/terminal.h"

namespace platform {

bool terminal_supports_color() {
  if (std::getenv("NO_COLOR")) return false;
  const HANDLE out = ::GetStdHandle(STD_OUTPUT_HANDLE);
  DWORD mode = 0;
  if (out == INVALID_HANDLE_VALUE || !::GetConsoleMode(out, &mode)) return false;  // a pipe or a file
  if (mode & ENABLE_VIRTUAL_TERMINAL_PROCESSING) return true;
  return ::SetConsoleMode(out, mode | ENABLE_VIRTUAL_TERMINAL_PROCESSING) != 0;
}

}  // namespace platform
