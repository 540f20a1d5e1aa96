/*
 * The number is written first and the name added only when parts::signal_abbreviation returns one,
 * so a null never reaches the string.
 */
#include "checks/signal_name.h"
#include "checks/signal_name_parts.h"

namespace checks {

std::string signal_description(int signal_number) {
  std::string text = "signal " + std::to_string(signal_number);
  if (const char* abbreviation = parts::signal_abbreviation(signal_number)) text += std::string(" (SIG") + abbreviation + ")";
  return text;
}

std::string abnormal_exit_description(int) { return ""; }

}  // namespace checks
