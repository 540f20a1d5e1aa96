// macOS's process list (sysctl KERN_PROC).
#include <sys/sysctl.h>
#include <sys/types.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <utility>

#include "process/posix.h"

namespace process::detail {
namespace {

// Zombies keep their entry; the session comes from getsid, which kinfo_proc
// does not carry (a process gone meanwhile is skipped).
bool from_kinfo(const kinfo_proc& k, ProcessInfo& out) {
  out.pid = k.kp_proc.p_pid;
  out.ppid = k.kp_eproc.e_ppid;
  out.pgid = k.kp_eproc.e_pgid;
  out.zombie = k.kp_proc.p_stat == SZOMB;
  out.start = static_cast<long long>(k.kp_proc.p_starttime.tv_sec) * 1'000'000 + k.kp_proc.p_starttime.tv_usec;
  out.comm = "(" + std::string(k.kp_proc.p_comm, strnlen(k.kp_proc.p_comm, sizeof k.kp_proc.p_comm)) + ")";
  out.sid = ::getsid(out.pid);
  return out.sid >= 0 || out.zombie;
}

}  // namespace

bool read_process(pid_t pid, ProcessInfo& out) {
  int mib[4] = {CTL_KERN, KERN_PROC, KERN_PROC_PID, static_cast<int>(pid)};
  kinfo_proc k{};
  size_t size = sizeof k;
  if (::sysctl(mib, 4, &k, &size, nullptr, 0) != 0 || size < sizeof k) return false;
  return from_kinfo(k, out);
}

std::vector<ProcessInfo> list_processes() {
  std::vector<ProcessInfo> found;
  int mib[3] = {CTL_KERN, KERN_PROC, KERN_PROC_ALL};
  std::vector<kinfo_proc> all;
  // The list may grow between asking its size and reading it: some room,
  // and again while it does not fit.
  for (int attempt = 0; attempt < 8; ++attempt) {
    size_t size = 0;
    if (::sysctl(mib, 3, nullptr, &size, nullptr, 0) != 0) return found;
    all.resize(size / sizeof(kinfo_proc) + 64);
    size = all.size() * sizeof(kinfo_proc);
    if (::sysctl(mib, 3, all.data(), &size, nullptr, 0) == 0) {
      all.resize(size / sizeof(kinfo_proc));
      break;
    }
    if (errno != ENOMEM) return found;
    all.clear();
  }
  for (const kinfo_proc& k : all) {
    ProcessInfo p;
    if (from_kinfo(k, p)) found.push_back(std::move(p));
  }
  return found;
}

}  // namespace process::detail
