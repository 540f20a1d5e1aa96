/*
 * Answers the process questions through sysctl, which fills a caller's buffer and sets the size to
 * the bytes written. The search by environment first lists this user's processes, then fetches
 * each one's argument block and walks it to the environment. A process that cannot be read is
 * passed over.
 */
#include <stdio.h>
#include <sys/sysctl.h>
#include <sys/types.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "helpers/system_facts.h"

namespace test_support::system_facts {

bool is_zombie(int pid) {
  int name[] = {CTL_KERN, KERN_PROC, KERN_PROC_PID, pid};
  kinfo_proc info{};
  std::size_t size = sizeof info;
  // For an id that no process has, the call can succeed with nothing written, so the size is
  // tested too.
  if (::sysctl(name, 4, &info, &size, nullptr, 0) != 0 || size == 0) return false;
  return info.kp_proc.p_stat == SZOMB;
}

namespace {

// Process `pid`'s arguments and environment as KERN_PROCARGS2 gives them
// (argc, the program's path, padding, argc arguments, then the environment,
// each ending in '\0'); empty when it is not ours or has ended.
std::string process_arguments(int pid) {
  int max_name[] = {CTL_KERN, KERN_ARGMAX};
  int max = 0;
  std::size_t size = sizeof max;
  if (::sysctl(max_name, 2, &max, &size, nullptr, 0) != 0 || max <= 0) return {};
  // Sized to the system's limit on arguments, then cut to what was written, so later searches
  // never run into the unused tail.
  std::string buffer(static_cast<std::size_t>(max), '\0');
  int name[] = {CTL_KERN, KERN_PROCARGS2, pid};
  size = buffer.size();
  if (::sysctl(name, 3, buffer.data(), &size, nullptr, 0) != 0) return {};
  buffer.resize(size);
  return buffer;
}

}  // namespace

std::vector<int> processes_with_environment_entry(const std::string& entry) {
  std::vector<int> found;
  int name[] = {CTL_KERN, KERN_PROC, KERN_PROC_UID, static_cast<int>(::getuid())};
  std::size_t size = 0;
  // A null buffer asks only for the size needed.
  if (::sysctl(name, 4, nullptr, &size, nullptr, 0) != 0) return found;
  // Room for processes started between the two calls.
  std::vector<kinfo_proc> procs(size / sizeof(kinfo_proc) + 64);
  size = procs.size() * sizeof(kinfo_proc);
  if (::sysctl(name, 4, procs.data(), &size, nullptr, 0) != 0) return found;
  procs.resize(size / sizeof(kinfo_proc));
  for (const kinfo_proc& p : procs) {
    const int pid = p.kp_proc.p_pid;
    if (pid <= 0 || pid == ::getpid()) continue;
    const std::string args = process_arguments(pid);
    if (args.size() < sizeof(int)) continue;
    int argc = 0;
    std::memcpy(&argc, args.data(), sizeof argc);
    std::size_t at = sizeof argc;
    at = args.find('\0', at);                       // end of the program's path
    if (at != std::string::npos) at = args.find_first_not_of('\0', at);  // the padding
    // Each turn steps over one argument, so an argument equal to `entry` is not taken for a
    // variable. With argc 2 and "p", "-x", "A=1", `at` ends on "A=1".
    for (int i = 0; i < argc && at != std::string::npos; ++i) {
      at = args.find('\0', at);
      if (at != std::string::npos) ++at;
    }
    // An empty string ends the environment. Leaving at the first match lists a process once even
    // when it holds the entry twice.
    while (at != std::string::npos && at < args.size() && args[at] != '\0') {
      const auto end = args.find('\0', at);
      if (args.compare(at, (end == std::string::npos ? args.size() : end) - at, entry) == 0) {
        found.push_back(pid);
        break;
      }
      at = end == std::string::npos ? end : end + 1;
    }
  }
  return found;
}

int swap_entries(int dir, const char* a, const char* b) {
  return ::renameatx_np(dir, a, dir, b, RENAME_SWAP) == 0 ? 0 : errno;
}

dev_t null_device() { return makedev(3, 2); }

}  // namespace test_support::system_facts
