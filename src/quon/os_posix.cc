#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <cstring>

#include "platform/os_error.h"
#include "platform/signals.h"
#include "quon/os.h"
#include "quon/os_parts.h"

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

std::string os_error(const std::string& what, int error) {
  return platform::os_error_text(what, std::strerror(error), error);
}

// Writes all of `text` to `fd`, resuming after short writes and EINTR.
int write_all(int fd, std::string_view text) {
  while (!text.empty()) {
    const ssize_t n = ::write(fd, text.data(), text.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return errno;
    }
    text.remove_prefix(static_cast<std::size_t>(n));
  }
  return 0;
}

std::function<int(std::string_view)>& write_failure_hook() {
  static std::function<int(std::string_view)> hook;
  return hook;
}

// The error code a test injects for `step`, else 0.
int injected(std::string_view step) {
  const auto& hook = write_failure_hook();
  return hook ? hook(step) : 0;
}

int close_handle(std::intptr_t handle) { return handle == -1 ? 0 : ::close(static_cast<int>(handle)); }

// openat, made again when a signal handler interrupts it (opening a file on a
// network or user-space file system can wait, and be interrupted). `dir` may
// be AT_FDCWD.
int open_at(int dir, const char* name, int flags, mode_t mode = 0) {
  int fd;
  while ((fd = ::openat(dir, name, flags, mode)) < 0 && errno == EINTR) {
  }
  return fd;
}

// An advisory lock held by the open descriptor: the system drops it when the
// process ends however it ends, so a dead holder's claim is free. Returns 0,
// EWOULDBLOCK when another holds it, or the errno of the failure.
int lock_exclusively(int fd) {
  int rc;
  while ((rc = ::flock(fd, LOCK_EX | LOCK_NB)) != 0 && errno == EINTR) {
  }
  return rc == 0 ? 0 : errno;
}

// Whether `name` in `dir` still names the file `st` describes: a holder may
// have put a new file in its place between our open and our lock.
bool still_named(int dir, const std::string& name, const struct stat& st) {
  struct stat named{};
  return ::fstatat(dir, name.c_str(), &named, AT_SYMLINK_NOFOLLOW) == 0 && named.st_dev == st.st_dev &&
         named.st_ino == st.st_ino;
}

// The pid the holder of claim file `name` recorded; 0 when it is not known.
// The taker records it right after taking the claim, so it gets a moment to.
// Read by name, so a file the holder has just put in place is read; a file
// with other links is nobody's record.
std::uint64_t recorded_holder(int dir, const std::string& name) {
  std::uint64_t holder = 0;
  for (int attempt = 0; attempt < 50 && holder == 0; ++attempt) {
    const int fd = open_at(dir, name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    struct stat st{};
    char buf[32] = {};
    if (fd >= 0 && ::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_nlink == 1) {
      const ssize_t n = ::pread(fd, buf, sizeof buf - 1, 0);
      if (n > 0 && buf[n - 1] == '\n') holder = std::strtoull(buf, nullptr, 10);
    }
    if (fd >= 0) ::close(fd);
    if (holder == 0) pause_ms(2);
  }
  return holder;
}

// Puts a new claim file in place of `name`, while the caller holds the lock
// on the old one: made under a temporary name, locked and given `pid` before
// it is renamed over `name`, so no one can take it in between, and the rename
// only drops the old file's link here. Returns its descriptor, or -1 with
// `error` set.
int replace_claim_file(int dir, const std::string& name, const std::string& pid, const std::filesystem::path& folder,
                       std::string& error) {
  const std::string tmp = name + ".tmp-" + std::to_string(::getpid());
  const std::string tmp_path = (folder / tmp).string();
  ::unlinkat(dir, tmp.c_str(), 0);  // not one of its links either
  const int fd = open_at(dir, tmp.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644);
  if (fd < 0) {
    error = os_error("openat " + tmp_path, errno);
    return -1;
  }
  int e = 0;
  if ((e = lock_exclusively(fd))) error = os_error("flock " + tmp_path, e);
  else if ((e = write_all(fd, pid))) error = os_error("write " + tmp_path, e);
  else if (::renameat(dir, tmp.c_str(), dir, name.c_str()) != 0) error = os_error("renameat " + tmp_path, errno);
  if (error.empty()) return fd;
  ::unlinkat(dir, tmp.c_str(), 0);
  ::close(fd);
  return -1;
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

std::filesystem::path running_program() { return parts::running_program_path(); }

void map_program_code() { parts::map_program_code(); }

std::string replace_process(const std::filesystem::path& program, const std::vector<std::string>& args,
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
  return os_error("execve " + program.string(), errno);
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
    exit.error = std::string("posix_spawn ") + program.string() + ": " + std::strerror(rc);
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
      exit.error = std::string("waitpid: ") + std::strerror(errno);
      break;
    }
    const int sig = platform::wait_for_signal(stops, std::chrono::milliseconds(50));
    if (sig > 0) ::kill(pid, sig);
  }
  return exit;
}

void pause_ms(long ms) { platform::sleep_through_signals(std::chrono::milliseconds(ms)); }

// ---- Folder ---------------------------------------------------------------

Folder::~Folder() {
  close_handle(handle_);
  close_handle(claim_handle_);
}

Folder Folder::open(const std::filesystem::path& path, bool create, std::string& error) {
  error.clear();
  Folder f;
  if (create) {
    std::error_code ec;
    std::filesystem::create_directories(path, ec);
    if (ec) {
      error = "cannot create " + path.string() + ": " + ec.message();
      return f;
    }
  }
  const int fd = open_at(AT_FDCWD, path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) {
    if (!create && errno == ENOENT) return f;
    error = os_error("open " + path.string(), errno);
    return f;
  }
  f.handle_ = fd;
  f.path_ = path;
  return f;
}

Folder Folder::open_folder(const std::string& name, bool create, std::string& error) const {
  Folder f;
  if (handle_ == -1) return f;  // the parent could not be opened: its error stands
  error.clear();
  const std::filesystem::path path = path_ / name;
  const int dir = static_cast<int>(handle_);
  if (create && ::mkdirat(dir, name.c_str(), 0755) != 0 && errno != EEXIST) {
    error = os_error("mkdirat " + path.string(), errno);
    return f;
  }
  const int fd = open_at(dir, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) {
    const int e = errno;
    struct stat st{};
    // O_NOFOLLOW meets a link as ELOOP, or with O_DIRECTORY as ENOTDIR; a
    // folder found there a moment later was swapped in after the link.
    const bool link = e == ELOOP || (e == ENOTDIR && ::fstatat(dir, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 &&
                                     (S_ISLNK(st.st_mode) || S_ISDIR(st.st_mode)));
    if (link)
      error = path.string() + " is a symbolic link; refusing to use it";
    else if (!(e == ENOENT && !create))
      error = os_error("openat " + path.string(), e);
    return f;
  }
  f.handle_ = fd;
  f.path_ = path;
  return f;
}

Folder::Read Folder::read_file(const std::string& name, std::size_t max_bytes, std::string& text) const {
  text.clear();
  const int fd = open_at(static_cast<int>(handle_), name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);
  if (fd < 0) return errno == ENOENT ? Read::missing : errno == ELOOP ? Read::not_regular : Read::failed;
  Read result = Read::ok;
  struct stat st{};
  if (::fstat(fd, &st) != 0) result = Read::failed;
  else if (!S_ISREG(st.st_mode)) result = Read::not_regular;
  else if (static_cast<std::uint64_t>(st.st_size) > max_bytes) result = Read::too_large;
  char buf[4096];
  while (result == Read::ok) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) result = Read::failed;
    else if (n == 0) break;
    else if (text.size() + static_cast<std::size_t>(n) > max_bytes) result = Read::too_large;  // it grew
    else text.append(buf, static_cast<std::size_t>(n));
  }
  ::close(fd);
  if (result != Read::ok) text.clear();
  return result;
}

std::string Folder::write_file_durably(const std::string& name, std::string_view text) const {
  const int dir = static_cast<int>(handle_);
  const std::string tmp = name + ".tmp-" + std::to_string(::getpid());
  const std::string tmp_path = (path_ / tmp).string();
  const char* flush = "fsync";
  int e = injected("open");
  // A file of our own: one left under this name (by an earlier process with
  // our pid) may since have been hard linked elsewhere, and truncating it
  // would write there too.
  if (!e) ::unlinkat(dir, tmp.c_str(), 0);
  const int fd = e ? -1 : open_at(dir, tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0644);
  if (fd < 0) return os_error("openat " + tmp_path, e ? e : errno);
  std::string error;
  if ((e = injected("write")) || (e = write_all(fd, text))) error = os_error("write " + tmp_path, e);
  else if ((e = injected("fsync")) || (e = parts::flush_to_storage(fd, flush))) error = os_error(flush + (" " + tmp_path), e);
  e = injected("close");
  if ((::close(fd) != 0 || e) && error.empty()) error = os_error("close " + tmp_path, e ? e : errno);
  if (error.empty() && ((e = injected("rename")) || (::renameat(dir, tmp.c_str(), dir, name.c_str()) != 0 && (e = errno))))
    error = os_error("renameat " + tmp_path, e);
  if (!error.empty()) {
    ::unlinkat(dir, tmp.c_str(), 0);
    return error;
  }
  // The rename itself lives in the folder: flush that too.
  if ((e = injected("fsync folder")) || (e = parts::flush_to_storage(dir, flush)))
    return os_error(flush + (" " + path_.string()), e);
  return {};
}

std::string Folder::remove_file(const std::string& name) const {
  if (::unlinkat(static_cast<int>(handle_), name.c_str(), 0) == 0 || errno == ENOENT) return {};
  return os_error("unlinkat " + (path_ / name).string(), errno);
}

std::vector<Folder::Entry> Folder::entries(std::string& error) const {
  error.clear();
  std::vector<Entry> out;
  // A descriptor of its own: closedir closes it, and reading moves its offset.
  const int fd = open_at(static_cast<int>(handle_), ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  DIR* d = fd < 0 ? nullptr : ::fdopendir(fd);
  if (!d) {
    error = os_error("opendir " + path_.string(), errno);
    if (fd >= 0) ::close(fd);
    return out;
  }
  for (;;) {
    errno = 0;
    const dirent* entry = ::readdir(d);
    if (!entry) {
      if (errno != 0) error = os_error("readdir " + path_.string(), errno);
      break;
    }
    const std::string_view name = entry->d_name;
    if (name == "." || name == "..") continue;
    Entry e{std::string(name)};
    struct stat st{};
    if (::fstatat(fd, entry->d_name, &st, AT_SYMLINK_NOFOLLOW) == 0) e.folder = S_ISDIR(st.st_mode);
    // A link that names a regular file counts as one: only its type is read.
    if (::fstatat(fd, entry->d_name, &st, 0) == 0) e.regular = S_ISREG(st.st_mode);
    out.push_back(std::move(e));
  }
  ::closedir(d);
  return out;
}

Folder::Claim Folder::claim(const std::string& name, std::uint64_t& holder, std::string& error) {
  holder = 0;
  error.clear();
  const int dir = static_cast<int>(handle_);
  const std::string path = (path_ / name).string();
  const std::string pid = std::to_string(::getpid()) + "\n";
  // Another try only when the file we locked was replaced by its holder
  // meanwhile; a holder replaces it once.
  for (int attempt = 0; attempt < 8; ++attempt) {
    const int fd = open_at(dir, name.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK, 0644);
    if (fd < 0) {
      error = os_error("openat " + path, errno);
      return Claim::failed;
    }
    const int e = lock_exclusively(fd);
    struct stat st{};
    if (e == EWOULDBLOCK) {
      ::close(fd);
      holder = recorded_holder(dir, name);
      return Claim::held;
    }
    if (e != 0 || ::fstat(fd, &st) != 0) {
      error = os_error((e ? "flock " : "fstat ") + path, e ? e : errno);
      ::close(fd);
      return Claim::failed;
    }
    if (!still_named(dir, name, st)) {
      ::close(fd);
      continue;
    }
    int held = fd;
    if (st.st_nlink > 1) {
      // The file is also another's (a snapshot's hard link): writing our pid
      // would change that one too. Put a file of our own in its place.
      held = replace_claim_file(dir, name, pid, path_, error);
      ::close(fd);
      if (held < 0) return Claim::failed;
    } else if (::ftruncate(fd, 0) != 0 || ::pwrite(fd, pid.data(), pid.size(), 0) != static_cast<ssize_t>(pid.size())) {
      // The claim stands; only the holder's pid is not known to the others.
    }
    close_handle(claim_handle_);
    claim_handle_ = held;
    return Claim::taken;
  }
  error = path + " was replaced again and again while it was claimed";
  return Claim::failed;
}

void inject_write_failures(std::function<int(std::string_view step)> hook) { write_failure_hook() = std::move(hook); }

std::uint64_t current_pid() { return static_cast<std::uint64_t>(::getpid()); }

std::optional<std::uint64_t> process_start_time(std::uint64_t pid) {
  if (pid == 0 || pid > static_cast<std::uint64_t>(INT32_MAX)) return std::nullopt;
  return parts::process_start(pid);
}

bool process_alive(std::uint64_t pid) {
  if (pid == 0 || pid > static_cast<std::uint64_t>(INT32_MAX)) return false;
  return ::kill(static_cast<pid_t>(pid), 0) == 0 || errno == EPERM;
}

void hold_stop_signals() { platform::hold_signals(platform::interrupt_signals()); }

int sleep_or_signal(double seconds) {
  return platform::wait_for_signal(platform::interrupt_signals(),
                                   std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::duration<double>(seconds)));
}

}  // namespace quon::os
