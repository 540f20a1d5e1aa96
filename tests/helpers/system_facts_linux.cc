/*
 * Answers the process questions from the text files under /proc, read afresh on each call. A
 * process may end between being listed and being read; its file then gives no text, which counts
 * as no match, not as an error.
 */
#include <dirent.h>
#include <fcntl.h>
#include <stdio.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <fstream>
#include <sstream>

#include "helpers/system_facts.h"

namespace test_support::system_facts {

bool is_zombie(int pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string line;
  if (!std::getline(stat, line)) return false;
  // The program's name stands in parentheses and may itself hold ')' or spaces, so the last ')' is
  // the sure mark: in "7 (a) b) Z 1" the state letter is two places after it.
  const auto close = line.rfind(')');
  return close != std::string::npos && close + 2 < line.size() && line[close + 2] == 'Z';
}

std::vector<int> processes_with_environment_entry(const std::string& entry) {
  std::vector<int> found;
  DIR* dir = ::opendir("/proc");
  while (dirent* d = dir ? ::readdir(dir) : nullptr) {
    // Names that are not numbers, such as "self", give 0 and are skipped.
    const int pid = std::atoi(d->d_name);
    if (pid <= 0 || pid == ::getpid()) continue;
    std::ifstream env(std::string("/proc/") + d->d_name + "/environ", std::ios::binary);
    std::stringstream all;
    all << env.rdbuf();
    std::string text = all.str();
    for (std::size_t at = 0; at < text.size();) {
      const auto end = text.find('\0', at);
      if (text.compare(at, (end == std::string::npos ? text.size() : end) - at, entry) == 0) found.push_back(pid);
      if (end == std::string::npos) break;
      at = end + 1;
    }
  }
  if (dir) ::closedir(dir);
  return found;
}

int swap_entries(int dir, const char* a, const char* b) {
  return ::renameat2(dir, a, dir, b, RENAME_EXCHANGE) == 0 ? 0 : errno;
}

dev_t null_device() { return ::makedev(1, 3); }

}  // namespace test_support::system_facts
