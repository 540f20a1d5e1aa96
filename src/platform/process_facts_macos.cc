// Facts about processes that macOS gives through dyld and sysctl.
#include <mach-o/dyld.h>
#include <sys/sysctl.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "platform/process_facts.h"

namespace platform {

// _NSGetExecutablePath may name the program through a link or with "..":
// realpath gives the file itself, as Linux's /proc/self/exe does.
std::filesystem::path running_program() {
  std::uint32_t size = PATH_MAX;
  std::vector<char> buffer(size);
  if (::_NSGetExecutablePath(buffer.data(), &size) != 0) {
    buffer.resize(size);  // `size` now says how much it needs
    if (::_NSGetExecutablePath(buffer.data(), &size) != 0) return {};
  }
  char resolved[PATH_MAX];
  if (::realpath(buffer.data(), resolved) == nullptr) return {};
  return resolved;
}

// Microseconds since the epoch of the process's start (kp_proc.p_starttime).
std::optional<std::uint64_t> process_start_time(std::uint64_t pid) {
  if (pid == 0 || pid > static_cast<std::uint64_t>(INT32_MAX)) return std::nullopt;
  int name[] = {CTL_KERN, KERN_PROC, KERN_PROC_PID, static_cast<int>(pid)};
  kinfo_proc info{};
  std::size_t size = sizeof info;
  if (::sysctl(name, 4, &info, &size, nullptr, 0) != 0 || size == 0) return std::nullopt;
  const timeval start = info.kp_proc.p_starttime;
  return static_cast<std::uint64_t>(start.tv_sec) * 1'000'000 + static_cast<std::uint64_t>(start.tv_usec);
}

}  // namespace platform
