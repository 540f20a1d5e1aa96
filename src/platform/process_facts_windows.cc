// Facts about processes on Windows.
#include <windows.h>

#include <string>

#include "platform/process_facts.h"
#include "platform/win32.h"

namespace platform {

std::uint64_t current_process_id() { return ::GetCurrentProcessId(); }

bool process_alive(std::uint64_t pid) {
  // The id must fit a DWORD before the cast below: 0x100000004 would be cut to 4 and answer for
  // another process.
  if (pid == 0 || pid > 0xFFFFFFFFu) return false;
  // SYNCHRONIZE is for the wait below, which fails on a handle opened without it.
  Handle process(::OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION | SYNCHRONIZE, FALSE, static_cast<DWORD>(pid)));
  if (!process) return ::GetLastError() == ERROR_ACCESS_DENIED;  // exists, but not ours to query
  DWORD code = 0;
  if (!::GetExitCodeProcess(process.get(), &code)) return true;
  // STILL_ACTIVE is also a possible exit code; the wait tells them apart.
  return code == STILL_ACTIVE && ::WaitForSingleObject(process.get(), 0) == WAIT_TIMEOUT;
}

std::optional<std::uint64_t> process_start_time(std::uint64_t pid) {
  if (pid == 0 || pid > 0xFFFFFFFFu) return std::nullopt;
  Handle process(::OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, static_cast<DWORD>(pid)));
  if (!process) return std::nullopt;
  FILETIME created{}, exited{}, kernel{}, user{};
  if (!::GetProcessTimes(process.get(), &created, &exited, &kernel, &user)) return std::nullopt;
  // Widened before the shift, since shifting a 32-bit DWORD by 32 is undefined; halves 1 and 2
  // give 0x100000002.
  return (static_cast<std::uint64_t>(created.dwHighDateTime) << 32) | created.dwLowDateTime;
}

std::filesystem::path running_program() {
  std::wstring buffer(MAX_PATH, L'\0');
  for (;;) {
    const DWORD n = ::GetModuleFileNameW(nullptr, buffer.data(), static_cast<DWORD>(buffer.size()));
    if (n == 0) return std::filesystem::path();
    // A path that does not fit is cut and n equals the buffer's size, so only a smaller n is a
    // whole path; otherwise the buffer doubles, 260 to 520, and the call is repeated.
    if (n < buffer.size()) {
      buffer.resize(n);
      return std::filesystem::path(buffer);
    }
    buffer.resize(buffer.size() * 2);
  }
}

}  // namespace platform
