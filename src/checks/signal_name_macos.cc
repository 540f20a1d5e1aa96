#include <signal.h>

#include <array>
#include <cctype>
#include <string>

#include "checks/signal_name_parts.h"

namespace checks::parts {

// The system's own table (sys_signame: "segv" for SIGSEGV), in capitals, made
// once; slot 0 is no signal.
const char* signal_abbreviation(int signal_number) {
  static const std::array<std::string, NSIG> names = [] {
    std::array<std::string, NSIG> upper;
    for (int n = 1; n < NSIG; ++n)
      for (const char* c = sys_signame[n]; c && *c; ++c)
        upper[n] += static_cast<char>(std::toupper(static_cast<unsigned char>(*c)));
    return upper;
  }();
  if (signal_number <= 0 || signal_number >= NSIG || names[signal_number].empty()) return nullptr;
  return names[signal_number].c_str();
}

}  // namespace checks::parts
