#include <string.h>

#include "checks/signal_name.h"

namespace checks {

std::string signal_description(int signal_number) {
  std::string text = "signal " + std::to_string(signal_number);
  if (const char* abbreviation = ::sigabbrev_np(signal_number)) text += std::string(" (SIG") + abbreviation + ")";
  return text;
}

std::string abnormal_exit_description(int) { return ""; }

}  // namespace checks
