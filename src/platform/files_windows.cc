// Bounded reads, identity, canonical paths and the executable test on
// Windows.
#include <windows.h>

#include <algorithm>

#include "platform/files.h"
#include "platform/win32.h"

namespace platform {
namespace {

// Opens `path` for `access`. FILE_FLAG_BACKUP_SEMANTICS lets directories open
// too, so they can be told apart instead of failing. Never inherited.
HANDLE create_existing(const std::filesystem::path& path, DWORD access) {
  return ::CreateFileW(path.c_str(), access, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                       OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
}
platform::Handle open_existing(const std::filesystem::path& path, DWORD access) {
  return platform::Handle(create_existing(path, access));
}

bool is_missing(DWORD error) {
  return error == ERROR_FILE_NOT_FOUND || error == ERROR_PATH_NOT_FOUND || error == ERROR_INVALID_NAME ||
         error == ERROR_BAD_NETPATH;
}

}  // namespace

ReadStatus RegularFileReader::open(const std::filesystem::path& path, std::size_t max_bytes) {
  // Opening never waits: a named pipe (\\.\pipe\x) either connects at once or
  // fails busy, and is then refused by its type before anything is read.
  const HANDLE file = create_existing(path, GENERIC_READ);
  if (file == INVALID_HANDLE_VALUE) {
    const DWORD error = ::GetLastError();
    if (error == ERROR_PIPE_BUSY) return ReadStatus::not_regular;
    return is_missing(error) ? ReadStatus::missing : ReadStatus::unreadable;
  }
  handle_ = reinterpret_cast<std::intptr_t>(file);  // closed by the destructor
  if (::GetFileType(file) != FILE_TYPE_DISK) return ReadStatus::not_regular;
  BY_HANDLE_FILE_INFORMATION info{};
  if (!::GetFileInformationByHandle(file, &info)) return ReadStatus::unreadable;
  if (info.dwFileAttributes & (FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_DEVICE)) return ReadStatus::not_regular;
  const unsigned long long size = (static_cast<unsigned long long>(info.nFileSizeHigh) << 32) | info.nFileSizeLow;
  if (size > max_bytes) return ReadStatus::too_large;
  size_ = static_cast<std::size_t>(size);
  max_bytes_ = max_bytes;
  status_ = ReadStatus::ok;
  return status_;
}

std::size_t RegularFileReader::read(char* into, std::size_t capacity) {
  if (status_ != ReadStatus::ok || ended_) return 0;
  const DWORD chunk = static_cast<DWORD>(std::min<std::size_t>(capacity, 1u << 20));
  DWORD got = 0;
  if (!::ReadFile(reinterpret_cast<HANDLE>(handle_), into, chunk, &got, nullptr)) {
    status_ = ReadStatus::unreadable;
    return 0;
  }
  return count_read(got, chunk);
}

RegularFileReader::~RegularFileReader() {
  if (handle_ != -1) ::CloseHandle(reinterpret_cast<HANDLE>(handle_));
}

std::optional<std::filesystem::path> canonical_path(const std::filesystem::path& path) {
  platform::Handle file = open_existing(path, 0);
  if (!file) return std::nullopt;
  std::wstring buffer(MAX_PATH, L'\0');
  for (;;) {
    const DWORD n = ::GetFinalPathNameByHandleW(file.get(), buffer.data(), static_cast<DWORD>(buffer.size()),
                                                FILE_NAME_NORMALIZED | VOLUME_NAME_DOS);
    if (n == 0) return std::nullopt;
    if (n < buffer.size()) {
      buffer.resize(n);
      return std::filesystem::path(buffer);
    }
    buffer.resize(n);  // n counts the terminating NUL when the buffer was too small
  }
}

FileIdentity compare_file_identity(const std::filesystem::path& a, const std::filesystem::path& b) {
  BY_HANDLE_FILE_INFORMATION info[2]{};
  const std::filesystem::path* paths[2] = {&a, &b};
  for (int i = 0; i < 2; ++i) {
    platform::Handle file = open_existing(*paths[i], 0);
    if (!file || !::GetFileInformationByHandle(file.get(), &info[i])) return FileIdentity::unknown;
  }
  const bool same = info[0].dwVolumeSerialNumber == info[1].dwVolumeSerialNumber &&
                    info[0].nFileIndexHigh == info[1].nFileIndexHigh && info[0].nFileIndexLow == info[1].nFileIndexLow;
  return same ? FileIdentity::same : FileIdentity::different;
}

bool is_executable_file(const std::filesystem::path& path) {
  // Windows keeps no execute bit: a regular file that we may open to run is
  // a program as far as the handoff goes; a file that is not a PE image fails
  // later, when it is started, with the system's reason.
  platform::Handle file = open_existing(path, FILE_READ_DATA | FILE_EXECUTE);
  if (!file || ::GetFileType(file.get()) != FILE_TYPE_DISK) return false;
  BY_HANDLE_FILE_INFORMATION info{};
  return ::GetFileInformationByHandle(file.get(), &info) && !(info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY);
}

}  // namespace platform
