// Facts about processes on Windows.
#include <windows.h>

#include "platform/process_facts.h"

namespace platform {

std::uint64_t current_process_id() { return ::GetCurrentProcessId(); }

}  // namespace platform
