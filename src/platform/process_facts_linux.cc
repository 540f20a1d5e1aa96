// Facts about processes that Linux gives through /proc.
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <string>

#include "platform/files.h"
#include "platform/process_facts.h"

namespace platform {

std::filesystem::path running_program() {
  // readlink alone (std::filesystem::read_symlink asks lstat first), into a
  // buffer that grows while the link's text fills it.
  for (std::size_t size = 256; size <= (64u << 10); size *= 2) {
    const std::unique_ptr<char[]> text(new char[size]);
    const ssize_t n = ::readlink("/proc/self/exe", text.get(), size);
    if (n < 0) return {};
    if (static_cast<std::size_t>(n) < size) return std::string(text.get(), static_cast<std::size_t>(n));
  }
  return {};
}

// Clock ticks after boot: field 22 of /proc/<pid>/stat. Not read through a
// file stream: that would link in the C++ locale machinery, whose set-up
// every start of the CLI would then pay.
std::optional<std::uint64_t> process_start_time(std::uint64_t pid) {
  if (pid == 0 || pid > static_cast<std::uint64_t>(INT32_MAX)) return std::nullopt;
  std::string stat;
  if (platform::read_regular_file("/proc/" + std::to_string(pid) + "/stat", 4096, stat) != platform::ReadStatus::ok)
    return std::nullopt;
  // The command name (field 2) is in parentheses and may hold anything, ')'
  // and spaces too: count fields from its last ')'. Field 3 follows it.
  const auto close = stat.rfind(')');
  if (close == std::string::npos) return std::nullopt;
  std::size_t at = close + 1;
  for (int field = 3; field <= 22; ++field) {
    at = stat.find_first_not_of(' ', at);
    if (at == std::string::npos) return std::nullopt;
    const auto end = std::min(stat.find(' ', at), stat.size());
    if (field == 22) {
      const std::string text = stat.substr(at, end - at);
      char* stop = nullptr;
      const unsigned long long ticks = std::strtoull(text.c_str(), &stop, 10);
      if (text.empty() || *stop != '\0') return std::nullopt;
      return ticks;
    }
    at = end;
  }
  return std::nullopt;
}

}  // namespace platform
