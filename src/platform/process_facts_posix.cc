// Facts about processes that every POSIX system gives the same way.
#include <unistd.h>

#include "platform/process_facts.h"

namespace platform {

std::uint64_t current_process_id() { return static_cast<std::uint64_t>(::getpid()); }

}  // namespace platform
