// Facts about processes that every POSIX system gives the same way; the
// system's own are in process_facts_<system>.cc.
#include <signal.h>
#include <unistd.h>

#include <cerrno>

#include "platform/process_facts.h"

namespace platform {

std::uint64_t current_process_id() { return static_cast<std::uint64_t>(::getpid()); }

bool process_alive(std::uint64_t pid) {
  if (pid == 0 || pid > static_cast<std::uint64_t>(INT32_MAX)) return false;
  return ::kill(static_cast<pid_t>(pid), 0) == 0 || errno == EPERM;
}

}  // namespace platform
