#include "runner/report_file.h"

#include <ctime>

#include "platform/win32.h"

namespace runner {

// A named pipe without a server refuses the open at once: nothing can block.
std::FILE* open_report_file(const std::string& path) { return std::fopen(path.c_str(), "wb"); }

std::string host_name() {
  wchar_t name[256] = {};
  DWORD size = sizeof name / sizeof name[0];
  if (!::GetComputerNameExW(ComputerNameDnsHostname, name, &size) || size == 0) return "localhost";
  return platform::to_utf8(std::wstring_view(name, size));
}

std::string local_timestamp(std::chrono::system_clock::time_point moment) {
  const std::time_t seconds = std::chrono::system_clock::to_time_t(moment);
  std::tm local{};
  char text[32] = {};
  if (::localtime_s(&local, &seconds) != 0 || std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%S", &local) == 0)
    return "";
  return text;
}

}  // namespace runner
