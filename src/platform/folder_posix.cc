// Folder on POSIX systems: a descriptor of the folder, and the *at calls.
#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>

#include "platform/descriptor_posix.h"
#include "platform/folder.h"
#include "platform/signals.h"

namespace platform {
namespace {

using posix::write_all;

// Flushes open file (or folder) `fd` to the storage itself, so that it
// survives a power loss. Returns 0, or the errno of the failed call; `call`
// is set to that call's name for the message.
int flush_to_storage(int fd, const char*& call) {
#if defined(__APPLE__)
  // macOS's fsync leaves the data in the drive's cache; F_FULLFSYNC asks the
  // drive to write it out. File systems that cannot (some network and FUSE
  // ones) refuse it: fsync is the best they offer.
  call = "fcntl F_FULLFSYNC";
  if (::fcntl(fd, F_FULLFSYNC) == 0) return 0;
  const int e = errno;
  if (e != ENOTSUP && e != EINVAL && e != ENOTTY) return e;
#endif
  // Elsewhere fsync reaches the storage itself.
  call = "fsync";
  return ::fsync(fd) == 0 ? 0 : errno;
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

using posix::open_at;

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
      // A file opened just before its holder renamed a new one over it has
      // lost its link here (so one link is left), and holds no record of
      // ours: only a file still named so is read.
      if (n > 0 && buf[n - 1] == '\n' && still_named(dir, name, st)) holder = std::strtoull(buf, nullptr, 10);
    }
    if (fd >= 0) ::close(fd);
    if (holder == 0) sleep_through_signals(std::chrono::milliseconds(2));
  }
  return holder;
}

// Puts a new claim file in place of `name`, while the caller holds the lock
// on the old one: made under a temporary name, locked and given `pid` before
// it is renamed over `name`, so no one can take it in between, and the rename
// only drops the old file's link here. Returns its descriptor, or -1 with
// `error` set.
int replace_claim_file(int dir, const std::string& name, const std::string& pid, const std::filesystem::path& folder,
                       std::optional<Error>& error) {
  const std::string tmp = name + ".tmp-" + std::to_string(::getpid());
  const std::string tmp_path = (folder / tmp).string();
  ::unlinkat(dir, tmp.c_str(), 0);  // not one of its links either
  const int fd = open_at(dir, tmp.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644);
  if (fd < 0) {
    error = os_error("openat", tmp_path, errno);
    return -1;
  }
  int e = 0;
  if ((e = lock_exclusively(fd))) error = os_error("flock", tmp_path, e);
  else if ((e = write_all(fd, pid))) error = os_error("write", tmp_path, e);
  else if (::renameat(dir, tmp.c_str(), dir, name.c_str()) != 0) error = os_error("renameat", tmp_path, errno);
  if (!error) return fd;
  ::unlinkat(dir, tmp.c_str(), 0);
  ::close(fd);
  return -1;
}

}  // namespace

// ---- Folder ---------------------------------------------------------------

Folder::~Folder() {
  close_handle(handle_);
  close_handle(claim_handle_);
}

Result<Folder> Folder::open(const std::filesystem::path& path, bool create) {
  Folder f;
  if (create) {
    std::error_code ec;
    std::filesystem::create_directories(path, ec);
    if (ec) return plain_error("cannot create", path.string(), ec.message());
  }
  const int fd = open_at(AT_FDCWD, path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) {
    if (!create && errno == ENOENT) return f;
    return os_error("open", path.string(), errno);
  }
  f.handle_ = fd;
  f.path_ = path;
  return f;
}

Result<Folder> Folder::open_folder(const std::string& name, bool create) const {
  Folder f;
  if (handle_ == -1) return f;  // the parent could not be opened: its error stands
  const std::filesystem::path path = path_ / name;
  const int dir = static_cast<int>(handle_);
  if (create && ::mkdirat(dir, name.c_str(), 0755) != 0 && errno != EEXIST) return os_error("mkdirat", path.string(), errno);
  const int fd = open_at(dir, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) {
    const int e = errno;
    struct stat st{};
    // O_NOFOLLOW meets a link as ELOOP, or with O_DIRECTORY as ENOTDIR; a
    // folder found there a moment later was swapped in after the link.
    const bool link = e == ELOOP || (e == ENOTDIR && ::fstatat(dir, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 &&
                                     (S_ISLNK(st.st_mode) || S_ISDIR(st.st_mode)));
    if (link) return plain_error({}, {}, path.string() + " is a symbolic link; refusing to use it");
    if (!(e == ENOENT && !create)) return os_error("openat", path.string(), e);
    return f;
  }
  f.handle_ = fd;
  f.path_ = path;
  return f;
}

ReadStatus Folder::read_file(const std::string& name, std::size_t max_bytes, std::string& text) const {
  text.clear();
  const int fd = open_at(static_cast<int>(handle_), name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);
  if (fd < 0) return errno == ENOENT ? ReadStatus::missing : errno == ELOOP ? ReadStatus::not_regular : ReadStatus::unreadable;
  ReadStatus result = ReadStatus::ok;
  struct stat st{};
  if (::fstat(fd, &st) != 0) result = ReadStatus::unreadable;
  else if (!S_ISREG(st.st_mode)) result = ReadStatus::not_regular;
  else if (static_cast<std::uint64_t>(st.st_size) > max_bytes) result = ReadStatus::too_large;
  char buf[4096];
  while (result == ReadStatus::ok) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) result = ReadStatus::unreadable;
    else if (n == 0) break;
    else if (text.size() + static_cast<std::size_t>(n) > max_bytes) result = ReadStatus::too_large;  // it grew
    else text.append(buf, static_cast<std::size_t>(n));
  }
  ::close(fd);
  if (result != ReadStatus::ok) text.clear();
  return result;
}

std::optional<Error> Folder::write_file_durably(const std::string& name, std::string_view text) const {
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
  if (fd < 0) return os_error("openat", tmp_path, e ? e : errno);
  std::optional<Error> error;
  if ((e = injected("write")) || (e = write_all(fd, text))) error = os_error("write", tmp_path, e);
  else if ((e = injected("fsync")) || (e = flush_to_storage(fd, flush))) error = os_error(flush, tmp_path, e);
  e = injected("close");
  if ((::close(fd) != 0 || e) && !error) error = os_error("close", tmp_path, e ? e : errno);
  if (!error && ((e = injected("rename")) || (::renameat(dir, tmp.c_str(), dir, name.c_str()) != 0 && (e = errno))))
    error = os_error("renameat", tmp_path, e);
  if (error) {
    ::unlinkat(dir, tmp.c_str(), 0);
    return error;
  }
  // The rename itself lives in the folder: flush that too.
  if ((e = injected("fsync folder")) || (e = flush_to_storage(dir, flush))) return os_error(flush, path_.string(), e);
  return std::nullopt;
}

std::optional<Error> Folder::remove_file(const std::string& name) const {
  if (::unlinkat(static_cast<int>(handle_), name.c_str(), 0) == 0 || errno == ENOENT) return std::nullopt;
  return os_error("unlinkat", (path_ / name).string(), errno);
}

Folder::Entries Folder::entries() const {
  Entries out;
  // A descriptor of its own: closedir closes it, and reading moves its offset.
  const int fd = open_at(static_cast<int>(handle_), ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  DIR* d = fd < 0 ? nullptr : ::fdopendir(fd);
  if (!d) {
    out.error = os_error("opendir", path_.string(), errno);
    if (fd >= 0) ::close(fd);
    return out;
  }
  for (;;) {
    errno = 0;
    const dirent* entry = ::readdir(d);
    if (!entry) {
      if (errno != 0) out.error = os_error("readdir", path_.string(), errno);
      break;
    }
    const std::string_view name = entry->d_name;
    if (name == "." || name == "..") continue;
    Entry e{std::string(name)};
    struct stat st{};
    if (::fstatat(fd, entry->d_name, &st, AT_SYMLINK_NOFOLLOW) == 0) e.folder = S_ISDIR(st.st_mode);
    // A link that names a regular file counts as one: only its type is read.
    if (::fstatat(fd, entry->d_name, &st, 0) == 0) e.regular = S_ISREG(st.st_mode);
    out.found.push_back(std::move(e));
  }
  ::closedir(d);
  return out;
}

Result<Folder::Claim> Folder::claim(const std::string& name) {
  const int dir = static_cast<int>(handle_);
  const std::string path = (path_ / name).string();
  const std::string pid = std::to_string(::getpid()) + "\n";
  // Another try only when the file we locked was replaced by its holder
  // meanwhile; a holder replaces it once.
  for (int attempt = 0; attempt < 8; ++attempt) {
    const int fd = open_at(dir, name.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK, 0644);
    if (fd < 0) return os_error("openat", path, errno);
    const int e = lock_exclusively(fd);
    struct stat st{};
    if (e == EWOULDBLOCK) {
      ::close(fd);
      return Claim{false, recorded_holder(dir, name)};
    }
    if (e != 0 || ::fstat(fd, &st) != 0) {
      Error error = os_error(e ? "flock" : "fstat", path, e ? e : errno);
      ::close(fd);
      return error;
    }
    if (!still_named(dir, name, st)) {
      ::close(fd);
      continue;
    }
    int held = fd;
    if (st.st_nlink > 1) {
      // The file is also another's (a snapshot's hard link): writing our pid
      // would change that one too. Put a file of our own in its place.
      std::optional<Error> error;
      held = replace_claim_file(dir, name, pid, path_, error);
      ::close(fd);
      if (held < 0) return std::move(*error);
    } else if (::ftruncate(fd, 0) != 0 || ::pwrite(fd, pid.data(), pid.size(), 0) != static_cast<ssize_t>(pid.size())) {
      // The claim stands; only the holder's pid is not known to the others.
    }
    close_handle(claim_handle_);
    claim_handle_ = held;
    return Claim{true, 0};
  }
  return plain_error({}, {}, path + " was replaced again and again while it was claimed");
}

void inject_write_failures(std::function<int(std::string_view step)> hook) { write_failure_hook() = std::move(hook); }

}  // namespace platform
