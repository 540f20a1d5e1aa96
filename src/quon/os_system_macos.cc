#include <fcntl.h>
#include <mach-o/dyld.h>
#include <sys/sysctl.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "quon/os_parts.h"

namespace quon::os::parts {

// _NSGetExecutablePath may name the program through a link or with "..":
// realpath gives the file itself, as Linux's /proc/self/exe does.
std::filesystem::path running_program_path() {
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
std::optional<std::uint64_t> process_start(std::uint64_t pid) {
  int name[] = {CTL_KERN, KERN_PROC, KERN_PROC_PID, static_cast<int>(pid)};
  kinfo_proc info{};
  std::size_t size = sizeof info;
  if (::sysctl(name, 4, &info, &size, nullptr, 0) != 0 || size == 0) return std::nullopt;
  const timeval start = info.kp_proc.p_starttime;
  return static_cast<std::uint64_t>(start.tv_sec) * 1'000'000 + static_cast<std::uint64_t>(start.tv_usec);
}

// macOS's fsync leaves the data in the drive's cache; F_FULLFSYNC asks the
// drive to write it out. File systems that cannot (some network and FUSE
// ones) refuse it: fsync is the best they offer.
int flush_to_storage(int fd, const char*& call) {
  call = "fcntl F_FULLFSYNC";
  if (::fcntl(fd, F_FULLFSYNC) == 0) return 0;
  const int e = errno;
  if (e != ENOTSUP && e != EINVAL && e != ENOTTY) return e;
  call = "fsync";
  return ::fsync(fd) == 0 ? 0 : errno;
}

}  // namespace quon::os::parts
