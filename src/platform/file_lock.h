// A lock on a file, held as long as the handle lives (POSIX flock, Windows
// LockFileEx). The system drops it when its process ends, however that ends,
// so a lock that can be taken tells that its holder has gone. Never
// inherited by a child.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <utility>

#include "platform/error.h"

namespace platform {

class FileLock {
 public:
  FileLock() = default;
  FileLock(FileLock&& other) noexcept
      : handle_(std::exchange(other.handle_, -1)), path_(std::move(other.path_)) {}
  FileLock& operator=(FileLock&& other) noexcept {
    if (this != &other) {
      release();
      handle_ = std::exchange(other.handle_, -1);
      path_ = std::move(other.path_);
    }
    return *this;
  }
  ~FileLock() { release(); }

  // Creates the file `path`, where nothing may be, and locks it. Fails when
  // the file cannot be created ("create /x: ..."; Windows "CreateFileW") or
  // locked ("flock /x: ..."; Windows "LockFileEx"), or when another process
  // locked or removed it first ("flock /x: removed by another process
  // meanwhile").
  static Result<FileLock> create(const std::filesystem::path& path);

  // Locks the existing file `path` when nothing holds its lock and it is a
  // regular file of this user's (never through a link); nothing when it
  // cannot be had.
  static std::optional<FileLock> take_if_free(const std::filesystem::path& path);

  // Removes the file and releases the lock; the reason when the file could
  // not be removed (a file already gone is no failure).
  std::optional<Error> remove_file() noexcept;

  // Releases the lock; the file stays.
  void release() noexcept;

  explicit operator bool() const { return handle_ != -1; }

 private:
  std::intptr_t handle_ = -1;  // a descriptor, or a HANDLE
  std::filesystem::path path_;
};

}  // namespace platform
