#include "platform/report_file.h"

#include <cerrno>
#include <cstring>
#include <ctime>

#include "platform/win32.h"

namespace platform {

// A named pipe without a server refuses the open at once: nothing can block.
// The C library's errno is no Windows error code: its own text describes it.
Result<std::FILE*> open_report_file(const std::string& path) {
  if (std::FILE* file = std::fopen(path.c_str(), "wb")) return file;
  const int err = errno;
  return Error{"open", path, err, {}, std::strerror(err)};
}

std::string host_name() {
  wchar_t name[256] = {};
  DWORD size = sizeof name / sizeof name[0];
  if (!::GetComputerNameExW(ComputerNameDnsHostname, name, &size) || size == 0) return "localhost";
  return to_utf8(std::wstring_view(name, size));
}

std::string local_timestamp(std::chrono::system_clock::time_point moment) {
  const std::time_t seconds = std::chrono::system_clock::to_time_t(moment);
  std::tm local{};
  char text[32] = {};
  if (::localtime_s(&local, &seconds) != 0 || std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%S", &local) == 0)
    return "";
  return text;
}

}  // namespace platform
