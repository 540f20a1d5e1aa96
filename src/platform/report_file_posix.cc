#include "platform/report_file.h"

#include <cerrno>
#include <fcntl.h>
#include <unistd.h>

namespace platform {

Result<std::FILE*> open_report_file(const std::string& path) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NONBLOCK | O_CLOEXEC, 0666);
  if (fd < 0) return os_error("open", path, errno);
  // Once open, writes may wait for a slow reader like any other write.
  const int flags = ::fcntl(fd, F_GETFL);
  std::FILE* file = flags < 0 || ::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK) < 0 ? nullptr : ::fdopen(fd, "wb");
  if (!file) {
    const int err = errno;
    ::close(fd);
    return os_error("open", path, err);
  }
  return file;
}

}  // namespace platform
