// FileLock on Windows: LockFileEx on a handle of the file.
#include <windows.h>

#include "platform/file_lock.h"
#include "platform/win32.h"

namespace fs = std::filesystem;

namespace platform {
namespace {

// Every kind of sharing, so that other runs can open the file to try its lock.
constexpr DWORD share_all = FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE;

bool lock_now(HANDLE file) {
  OVERLAPPED at{};
  return ::LockFileEx(file, LOCKFILE_EXCLUSIVE_LOCK | LOCKFILE_FAIL_IMMEDIATELY, 0, 1, 0, &at) != 0;
}

Error last_error(std::string operation, const fs::path& path) {
  return os_error(std::move(operation), to_utf8(path.native()), static_cast<int>(::GetLastError()));
}

}  // namespace

Result<FileLock> FileLock::create(const fs::path& path) {
  const HANDLE file = ::CreateFileW(path.c_str(), GENERIC_READ | GENERIC_WRITE, share_all, nullptr, CREATE_NEW,
                                    FILE_ATTRIBUTE_NORMAL, nullptr);
  if (file == INVALID_HANDLE_VALUE) return last_error("CreateFileW", path);
  // Another run that took the new file for an ended run's has locked it first.
  if (!lock_now(file)) {
    Error error = last_error("LockFileEx", path);
    ::CloseHandle(file);
    return error;
  }
  FileLock lock;
  lock.handle_ = reinterpret_cast<std::intptr_t>(file);
  lock.path_ = path;
  return lock;
}

std::optional<FileLock> FileLock::take_if_free(const fs::path& path) {
  const HANDLE file = ::CreateFileW(path.c_str(), GENERIC_READ | GENERIC_WRITE, share_all, nullptr, OPEN_EXISTING,
                                    FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
  if (file == INVALID_HANDLE_VALUE) return std::nullopt;
  BY_HANDLE_FILE_INFORMATION info{};
  const bool plain_file = ::GetFileInformationByHandle(file, &info) &&
                          !(info.dwFileAttributes & (FILE_ATTRIBUTE_REPARSE_POINT | FILE_ATTRIBUTE_DIRECTORY));
  if (!plain_file || !lock_now(file)) {
    ::CloseHandle(file);
    return std::nullopt;
  }
  FileLock lock;
  lock.handle_ = reinterpret_cast<std::intptr_t>(file);
  lock.path_ = path;
  return lock;
}

std::optional<Error> FileLock::remove_file() noexcept {
  if (handle_ == -1) return std::nullopt;
  // A file open elsewhere goes when the last handle to it closes; one that
  // another run locks meanwhile is taken for an ended run's, which it is.
  release();
  if (::DeleteFileW(path_.c_str()) || ::GetLastError() == ERROR_FILE_NOT_FOUND) return std::nullopt;
  try {
    return last_error("DeleteFileW", path_);
  } catch (...) {
    return Error{};  // out of memory: still a failure
  }
}

void FileLock::release() noexcept {
  if (handle_ != -1) ::CloseHandle(reinterpret_cast<HANDLE>(std::exchange(handle_, -1)));
}

}  // namespace platform
