// What the POSIX files of the platform share about descriptors: opens made
// again when a signal handler interrupts them (opening a file on a network or
// user-space file system can wait, and be interrupted), never inherited by a
// child, and writes that resume after short writes. Included by *_posix.cc
// sources alone.
#pragma once

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <string_view>
#include <utility>

namespace platform::posix {

// open with O_CLOEXEC, made again on EINTR. The descriptor, or -1 with errno
// set.
inline int open_path(const char* path, int flags, mode_t mode = 0) {
  int fd;
  while ((fd = ::open(path, flags | O_CLOEXEC, mode)) < 0 && errno == EINTR) {
  }
  return fd;
}

// openat with O_CLOEXEC, made again on EINTR; `dir` may be AT_FDCWD. The
// descriptor, or -1 with errno set.
inline int open_at(int dir, const char* name, int flags, mode_t mode = 0) {
  int fd;
  while ((fd = ::openat(dir, name, flags | O_CLOEXEC, mode)) < 0 && errno == EINTR) {
  }
  return fd;
}

// A descriptor closed when it goes; take() hands it on.
class Fd {
 public:
  explicit Fd(int fd = -1) : fd_(fd) {}
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  ~Fd() {
    if (fd_ >= 0) ::close(fd_);
  }
  int get() const { return fd_; }
  int take() { return std::exchange(fd_, -1); }

 private:
  int fd_;
};

// Writes all of `text` to `fd`, resuming after short writes and EINTR.
// Returns 0, or the errno of the failed write.
inline int write_all(int fd, std::string_view text) {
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

}  // namespace platform::posix
