#include <cstdio>

#include "platform/signal_name.h"

namespace platform {

// An NTSTATUS is severity (2 bits), customer, reserved, facility (12 bits)
// and code. The statuses an unhandled exception or the console's Ctrl+C ends a
// process with are the system's own errors: severity error (both top bits),
// neither customer nor reserved bit, facility 0. Any other value, 0xFFFFFFFF
// from exit(-1) among them, is an exit code the program chose.
std::string exception_status_description(std::uint32_t status) {
  if ((status & 0xFFFF0000u) != 0xC0000000u) return "";
  char text[32];
  std::snprintf(text, sizeof text, "exception 0x%08X", static_cast<unsigned>(status));
  return text;
}

}  // namespace platform
