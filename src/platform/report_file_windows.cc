#include "platform/report_file.h"

#include <cerrno>
#include <cstring>

namespace platform {

// A named pipe without a server refuses the open at once: nothing can block.
// The C library's errno is no Windows error code: its own text describes it.
Result<std::FILE*> open_report_file(const std::string& path) {
  if (std::FILE* file = std::fopen(path.c_str(), "wb")) return file;
  const int err = errno;
  return Error{"open", path, err, {}, std::strerror(err)};
}

}  // namespace platform
