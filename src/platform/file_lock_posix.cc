// FileLock on POSIX systems: flock on a descriptor of the file.
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "platform/descriptor_posix.h"
#include "platform/file_lock.h"

namespace fs = std::filesystem;

namespace platform {
namespace {

using posix::Fd;
using posix::open_path;

// Whether descriptor `fd` is the file `path` names now (not removed or
// replaced since it was opened), a regular file of this user's.
bool still_named_by(int fd, const fs::path& path) {
  struct stat opened {}, named {};
  return ::fstat(fd, &opened) == 0 && ::lstat(path.c_str(), &named) == 0 && S_ISREG(opened.st_mode) &&
         opened.st_uid == ::geteuid() && opened.st_dev == named.st_dev && opened.st_ino == named.st_ino;
}

bool lock_now(int fd) {
  int rc;
  do rc = ::flock(fd, LOCK_EX | LOCK_NB);
  while (rc != 0 && errno == EINTR);
  return rc == 0;
}

}  // namespace

Result<FileLock> FileLock::create(const fs::path& path) {
  Fd f(open_path(path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW, 0600));
  if (f.get() < 0) return os_error("create", path.string(), errno);
  if (!lock_now(f.get())) return os_error("flock", path.string(), errno);
  // Between the create and the lock, a run removing what ended runs left may
  // have taken the file for one of theirs and removed it.
  if (!still_named_by(f.get(), path)) return plain_error("flock", path.string(), "removed by another process meanwhile");
  FileLock lock;
  lock.handle_ = f.take();
  lock.path_ = path;
  return lock;
}

std::optional<FileLock> FileLock::take_if_free(const fs::path& path) {
  // Not blocking on a FIFO that wears the name.
  Fd f(open_path(path.c_str(), O_RDWR | O_NOFOLLOW | O_NONBLOCK));
  if (f.get() < 0 || !lock_now(f.get()) || !still_named_by(f.get(), path)) return std::nullopt;
  FileLock lock;
  lock.handle_ = f.take();
  lock.path_ = path;
  return lock;
}

std::optional<Error> FileLock::remove_file() noexcept {
  if (handle_ == -1) return std::nullopt;
  // Removed while still locked, so no other process takes it for free.
  const int err = ::unlink(path_.c_str()) == 0 ? 0 : errno;
  std::optional<Error> error;
  try {
    if (err != 0 && err != ENOENT) error = os_error("unlink", path_.string(), err);
  } catch (...) {
    error = Error{};  // out of memory: still a failure
  }
  release();
  return error;
}

void FileLock::release() noexcept {
  if (handle_ != -1) ::close(static_cast<int>(std::exchange(handle_, -1)));
}

}  // namespace platform
