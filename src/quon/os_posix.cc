#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include "platform/build.h"
#if HANDOFF_LINUX_WAYS
#include <link.h>
#include <sys/mman.h>
#endif

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "platform/signals.h"
#include "quon/os.h"

extern char** environ;

namespace quon::os {
namespace {

struct Argv {
  std::vector<std::string> storage;
  std::vector<char*> pointers;
  char** data() { return pointers.data(); }
};

Argv make_argv(const std::filesystem::path& program, const std::vector<std::string>& args) {
  Argv a;
  a.storage.push_back(program.string());
  a.storage.insert(a.storage.end(), args.begin(), args.end());
  for (auto& s : a.storage) a.pointers.push_back(s.data());
  a.pointers.push_back(nullptr);
  return a;
}

// Our environment's entries are passed as they are (no copies: this runs on
// every trampoline); only the additions are built.
Argv make_envp(const EnvAdditions& additions) {
  Argv e;
  for (char** p = environ; p && *p; ++p) {
    const std::string_view entry(*p);
    const std::string_view name = entry.substr(0, entry.find('='));
    bool replaced = false;
    for (const auto& [n, v] : additions) replaced |= n == name;
    if (!replaced) e.pointers.push_back(*p);
  }
  e.storage.reserve(additions.size());
  for (const auto& [n, v] : additions) e.pointers.push_back(e.storage.emplace_back(n + "=" + v).data());
  e.pointers.push_back(nullptr);
  return e;
}

}  // namespace

void use_binary_standard_streams() {}

std::vector<std::string> command_line_arguments(int argc, char** argv) {
  return std::vector<std::string>(argv + 1, argv + argc);
}

std::optional<std::string> environment_variable(const std::string& name) {
  const char* v = std::getenv(name.c_str());
  return v ? std::optional<std::string>(v) : std::nullopt;
}

void map_program_code() {
#if HANDOFF_LINUX_WAYS
  // The program's read-only segments (code, constants) lie next to each
  // other: one MADV_POPULATE_READ over their span maps every page already in
  // the page cache, instead of a fault per 64 KiB window of code reached.
  // Kernels before 5.14 refuse the advice, which changes nothing.
  ::dl_iterate_phdr(
      [](dl_phdr_info* info, std::size_t, void*) {
        std::uintptr_t begin = UINTPTR_MAX, end = 0;
        for (int i = 0; i < info->dlpi_phnum; ++i) {
          const ElfW(Phdr)& segment = info->dlpi_phdr[i];
          if (segment.p_type != PT_LOAD || (segment.p_flags & PF_W) != 0) continue;
          begin = std::min<std::uintptr_t>(begin, info->dlpi_addr + segment.p_vaddr);
          end = std::max<std::uintptr_t>(end, info->dlpi_addr + segment.p_vaddr + segment.p_memsz);
        }
        const std::uintptr_t page = static_cast<std::uintptr_t>(::getpagesize());
        begin &= ~(page - 1);
        if (begin < end) ::madvise(reinterpret_cast<void*>(begin), end - begin, MADV_POPULATE_READ);
        return 1;  // the program itself comes first; shared libraries keep their own way
      },
      nullptr);
#endif
  // Elsewhere the pages fault in as they are reached.
}

platform::Error replace_process(const std::filesystem::path& program, const std::vector<std::string>& args,
                            const EnvAdditions& additions) {
  Argv argv = make_argv(program, args);
  Argv envp = make_envp(additions);
  // ETXTBSY: the copy may have just been written, and a writable descriptor
  // of it can linger briefly in a process being started elsewhere. Same
  // bounded back-off as the harness's spawn: 1, 2, 4 ... 200 ms, 12 tries.
  long pause = 1;
  for (int attempt = 0;; ++attempt) {
    ::execve(argv.data()[0], argv.data(), envp.data());
    if (errno != ETXTBSY || attempt == 11) break;
    pause_ms(pause);
    pause = std::min(pause * 2, 200L);
  }
  return platform::os_error("execve", program.string(), errno);
}

ChildExit run_child(const std::filesystem::path& program, const std::vector<std::string>& args,
                    const EnvAdditions& additions) {
  Argv argv = make_argv(program, args);
  Argv envp = make_envp(additions);
  // Blocked while the child runs, so that they can be passed on to it.
  const platform::SignalSet stops = platform::interrupt_signals();
  const platform::ScopedSignalBlock blocked(stops);
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  sigset_t empty;
  sigemptyset(&empty);
  posix_spawnattr_setsigmask(&attr, &empty);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK);
  pid_t pid = -1;
  const int rc = ::posix_spawn(&pid, argv.data()[0], nullptr, &attr, argv.data(), envp.data());
  posix_spawnattr_destroy(&attr);
  ChildExit exit;
  if (rc != 0) {
    exit.error = platform::plain_error("posix_spawn", program.string(), std::strerror(rc));
    return exit;
  }
  for (;;) {
    int status = 0;
    pid_t done = ::waitpid(pid, &status, WNOHANG);
    if (done == pid) {
      exit.code = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
      break;
    }
    if (done < 0 && errno != EINTR) {
      exit.error = platform::plain_error("waitpid", {}, std::strerror(errno));
      break;
    }
    const int sig = platform::wait_for_signal(stops, std::chrono::milliseconds(50));
    if (sig > 0) ::kill(pid, sig);
  }
  return exit;
}

}  // namespace quon::os
