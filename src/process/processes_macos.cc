// macOS's process list (sysctl KERN_PROC) and error names.
#include <sys/sysctl.h>
#include <sys/types.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <utility>

#include "process/posix_parts.h"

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

const char* error_name(int err) {
  // macOS's C library has no strerrorname_np: the names the runner can meet.
#define NAMED(e) {e, #e}
  static constexpr std::pair<int, const char*> names[] = {
      NAMED(EPERM),   NAMED(ENOENT),  NAMED(ESRCH),   NAMED(EINTR),       NAMED(EIO),     NAMED(ENXIO),
      NAMED(E2BIG),   NAMED(ENOEXEC), NAMED(EBADF),   NAMED(ECHILD),      NAMED(EDEADLK), NAMED(ENOMEM),
      NAMED(EACCES),  NAMED(EFAULT),  NAMED(EBUSY),   NAMED(EEXIST),      NAMED(EXDEV),   NAMED(ENODEV),
      NAMED(ENOTDIR), NAMED(EISDIR),  NAMED(EINVAL),  NAMED(ENFILE),      NAMED(EMFILE),  NAMED(ETXTBSY),
      NAMED(EFBIG),   NAMED(ENOSPC),  NAMED(ESPIPE),  NAMED(EROFS),       NAMED(EMLINK),  NAMED(EPIPE),
      NAMED(EAGAIN),  NAMED(ELOOP),   NAMED(ENAMETOOLONG), NAMED(ENOSYS), NAMED(ENOTSUP), NAMED(EBADARCH),
      NAMED(EBADEXEC), NAMED(EBADMACHO), NAMED(EOVERFLOW), NAMED(ETIMEDOUT), NAMED(EDQUOT), NAMED(ENOTEMPTY),
  };
#undef NAMED
  for (const auto& [code, name] : names)
    if (code == err) return name;
  return "E?";
}

}  // namespace process::detail
