#include <cstdint>
#include <cstdio>

#include "checks/signal_name.h"

namespace checks {

// Windows ends processes with exit codes, not signals: a run never reports
// one, so this only names the number should one ever be passed.
std::string signal_description(int signal_number) { return "signal " + std::to_string(signal_number); }

// An unhandled exception ends a program with its status as the exit code
// (0xC0000005 for an access violation): error statuses have both top bits set.
std::string abnormal_exit_description(int exit_code) {
  const auto status = static_cast<std::uint32_t>(exit_code);
  if ((status & 0xC0000000u) != 0xC0000000u) return "";
  char text[32];
  std::snprintf(text, sizeof text, "exception 0x%08X", static_cast<unsigned>(status));
  return text;
}

}  // namespace checks
