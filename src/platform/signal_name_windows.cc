#include <cstdint>

#include "platform/signal_name.h"

namespace platform {

// Windows ends processes with exit codes, not signals: a run never reports
// one, so this only names the number should one ever be passed.
std::string signal_description(int signal_number) { return "signal " + std::to_string(signal_number); }

// An unhandled exception ends a program with its status as the exit code
// (0xC0000005 for an access violation); a program's own exit(-1) gives
// 0xFFFFFFFF, which is no crash.
std::string abnormal_exit_description(int exit_code) {
  return exception_status_description(static_cast<std::uint32_t>(exit_code));
}

}  // namespace platform
