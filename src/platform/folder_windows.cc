// Folder on Windows: a handle of the folder, held without delete sharing.
#include <windows.h>

#include <algorithm>
#include <cstdlib>

#include "platform/folder.h"
#include "platform/win32.h"

namespace platform {
namespace {

std::string program_text(const std::filesystem::path& path) { return to_utf8(path.native()); }

Error os_failure(std::string operation, std::string object, DWORD code) {
  return os_error(std::move(operation), std::move(object), static_cast<int>(code));
}

}  // namespace

// ---- Folder ---------------------------------------------------------------
// Held open without delete sharing, a folder cannot be renamed, removed or
// replaced by a junction while we use it, so the paths below keep naming it.

namespace {

std::function<int(std::string_view)>& write_failure_hook() {
  static std::function<int(std::string_view)> hook;
  return hook;
}

DWORD injected(std::string_view step) {
  const auto& hook = write_failure_hook();
  return hook ? static_cast<DWORD>(hook(step)) : 0;
}

void close_handle(std::intptr_t handle) {
  if (handle != -1) ::CloseHandle(reinterpret_cast<HANDLE>(handle));
}

// Opens the folder at `path` itself (a reparse point as itself, not what it
// points to), sharing reading and writing but not deletion.
HANDLE open_folder_handle(const std::filesystem::path& path) {
  return ::CreateFileW(path.c_str(), FILE_LIST_DIRECTORY | FILE_READ_ATTRIBUTES, FILE_SHARE_READ | FILE_SHARE_WRITE,
                       nullptr, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
}

bool is_missing(DWORD error) { return error == ERROR_FILE_NOT_FOUND || error == ERROR_PATH_NOT_FOUND; }

}  // namespace

Folder::~Folder() {
  close_handle(handle_);
  close_handle(claim_handle_);
}

Result<Folder> Folder::open(const std::filesystem::path& path, bool create) {
  Folder f;
  if (create) {
    std::error_code ec;
    std::filesystem::create_directories(path, ec);
    if (ec) return plain_error("cannot create", program_text(path), ec.message());
  }
  // The user's own path: links on the way, and the folder itself, followed.
  const HANDLE h = ::CreateFileW(path.c_str(), FILE_LIST_DIRECTORY | FILE_READ_ATTRIBUTES, FILE_SHARE_READ | FILE_SHARE_WRITE,
                                 nullptr, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
  if (h == INVALID_HANDLE_VALUE) {
    const DWORD e = ::GetLastError();
    if (!(is_missing(e) && !create)) return os_failure("CreateFileW", program_text(path), e);
    return f;
  }
  f.handle_ = reinterpret_cast<std::intptr_t>(h);
  f.path_ = path;
  return f;
}

Result<Folder> Folder::open_folder(const std::string& name, bool create) const {
  Folder f;
  if (handle_ == -1) return f;
  const auto wide = to_utf16(name);
  if (!wide) return plain_error("cannot open", name, "not valid UTF-8");
  const std::filesystem::path path = path_ / *wide;
  const std::string text = program_text(path);
  if (create && !::CreateDirectoryW(path.c_str(), nullptr) && ::GetLastError() != ERROR_ALREADY_EXISTS)
    return os_failure("CreateDirectoryW", text, ::GetLastError());
  const HANDLE h = open_folder_handle(path);
  if (h == INVALID_HANDLE_VALUE) {
    const DWORD e = ::GetLastError();
    if (!(is_missing(e) && !create)) return os_failure("CreateFileW", text, e);
    return f;
  }
  BY_HANDLE_FILE_INFORMATION info{};
  const bool known = ::GetFileInformationByHandle(h, &info);
  if (!known || (info.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) || !(info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY)) {
    ::CloseHandle(h);
    if (known && (info.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT))
      return plain_error({}, {}, text + " is a symbolic link; refusing to use it");
    return os_failure("CreateFileW", text, known ? ERROR_DIRECTORY : ::GetLastError());
  }
  f.handle_ = reinterpret_cast<std::intptr_t>(h);
  f.path_ = path;
  return f;
}

ReadStatus Folder::read_file(const std::string& name, std::size_t max_bytes, std::string& text) const {
  text.clear();
  const auto wide = to_utf16(name);
  if (handle_ == -1 || !wide) return ReadStatus::unreadable;
  const std::filesystem::path path = path_ / *wide;
  std::error_code ec;
  if (std::filesystem::is_symlink(std::filesystem::symlink_status(path, ec))) return ReadStatus::not_regular;
  return read_regular_file(path, max_bytes, text);
}

std::optional<Error> Folder::write_file_durably(const std::string& name, std::string_view text) const {
  const std::filesystem::path path = path_ / to_utf16(name).value_or(L"?");
  std::filesystem::path tmp = path;
  tmp += L".tmp-" + std::to_wstring(::GetCurrentProcessId());
  const std::string tmp_text = program_text(tmp);
  DWORD e = injected("open");
  // A file of our own: one left under this name may since have been hard
  // linked elsewhere, and overwriting it would write there too.
  if (!e) ::DeleteFileW(tmp.c_str());
  HANDLE file = e ? INVALID_HANDLE_VALUE
                  : ::CreateFileW(tmp.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW,
                                  FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
  if (file == INVALID_HANDLE_VALUE) return os_failure("CreateFileW", tmp_text, e ? e : ::GetLastError());
  std::optional<Error> error;
  if ((e = injected("write"))) error = os_failure("WriteFile", tmp_text, e);
  while (!error && !text.empty()) {
    DWORD written = 0;
    const DWORD chunk = static_cast<DWORD>(std::min<std::size_t>(text.size(), 1u << 30));
    if (!::WriteFile(file, text.data(), chunk, &written, nullptr) || written == 0)
      error = os_failure("WriteFile", tmp_text, ::GetLastError());
    text.remove_prefix(written);
  }
  // The data reaches the disk before the name points to it.
  if (!error && ((e = injected("fsync")) || !::FlushFileBuffers(file)))
    error = os_failure("FlushFileBuffers", tmp_text, e ? e : ::GetLastError());
  e = injected("close");
  if ((!::CloseHandle(file) || e) && !error) error = os_failure("CloseHandle", tmp_text, e ? e : ::GetLastError());
  if (!error && ((e = injected("rename")) ||
                        !::MoveFileExW(tmp.c_str(), path.c_str(), MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH)))
    error = os_failure("MoveFileExW", tmp_text, e ? e : ::GetLastError());
  if (error) ::DeleteFileW(tmp.c_str());
  // MOVEFILE_WRITE_THROUGH has flushed the folder's entry with the move.
  if (!error && (e = injected("fsync folder"))) error = os_failure("MoveFileExW", program_text(path_), e);
  return error;
}

std::optional<Error> Folder::remove_file(const std::string& name) const {
  const std::filesystem::path path = path_ / to_utf16(name).value_or(L"?");
  std::error_code ec;
  if (std::filesystem::symlink_status(path, ec).type() == std::filesystem::file_type::directory) {
    return plain_error({}, {}, program_text(path) + " is a folder; not removed");
  }
  std::filesystem::remove(path, ec);  // a link goes as a link
  if (!ec) return std::nullopt;
  return plain_error("cannot remove", program_text(path), ec.message());
}

Folder::Entries Folder::entries() const {
  Entries out;
  std::error_code ec;
  for (auto it = std::filesystem::directory_iterator(path_, ec); !ec && it != std::filesystem::directory_iterator();
       it.increment(ec)) {
    std::error_code entry_ec;
    Entry e{to_utf8(it->path().filename().native())};
    e.folder = it->symlink_status(entry_ec).type() == std::filesystem::file_type::directory;
    e.regular = it->is_regular_file(entry_ec);
    out.found.push_back(std::move(e));
  }
  if (ec) out.error = plain_error("cannot read", program_text(path_), ec.message());
  return out;
}

Result<Folder::Claim> Folder::claim(const std::string& name) {
  std::uint64_t holder = 0;
  const std::filesystem::path path = path_ / to_utf16(name).value_or(L"?");
  const HANDLE file = ::CreateFileW(path.c_str(), GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                                    OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
  if (file == INVALID_HANDLE_VALUE) return os_failure("CreateFileW", program_text(path), ::GetLastError());
  // The lock covers a byte far past the recorded pid, so others can read it;
  // the system drops the lock when the holder's handle closes or it dies.
  OVERLAPPED at{};
  at.Offset = 0x7FFFFFFF;
  if (!::LockFileEx(file, LOCKFILE_EXCLUSIVE_LOCK | LOCKFILE_FAIL_IMMEDIATELY, 0, 1, 0, &at)) {
    const DWORD e = ::GetLastError();
    if (e != ERROR_LOCK_VIOLATION && e != ERROR_IO_PENDING) {
      ::CloseHandle(file);
      return os_failure("LockFileEx", program_text(path), e);
    }
    for (int attempt = 0; attempt < 50 && holder == 0; ++attempt) {
      char buf[32] = {};
      DWORD got = 0;
      OVERLAPPED start{};
      if (::ReadFile(file, buf, sizeof buf - 1, &got, &start) && got > 0 && buf[got - 1] == '\n')
        holder = std::strtoull(buf, nullptr, 10);
      if (holder == 0) ::Sleep(2);
    }
    ::CloseHandle(file);
    return Claim{false, holder};
  }
  // A lock file with other links is also another's (a snapshot's hard
  // link): writing our pid would change that one too. While it is open (by
  // us, and by anyone waiting for it) Windows cannot put another file in its
  // place, so it is refused; removing it frees the id.
  BY_HANDLE_FILE_INFORMATION info{};
  if (::GetFileInformationByHandle(file, &info) && info.nNumberOfLinks > 1) {
    ::CloseHandle(file);
    return plain_error({}, {}, program_text(path) + " has other hard links; not writing through it (remove it to free the id)");
  }
  const std::string pid = std::to_string(::GetCurrentProcessId()) + "\n";
  DWORD written = 0;
  OVERLAPPED start{};
  ::WriteFile(file, pid.data(), static_cast<DWORD>(pid.size()), &written, &start);
  ::SetFilePointer(file, static_cast<LONG>(pid.size()), nullptr, FILE_BEGIN);
  ::SetEndOfFile(file);
  close_handle(claim_handle_);
  claim_handle_ = reinterpret_cast<std::intptr_t>(file);
  return Claim{true, 0};
}

void inject_write_failures(std::function<int(std::string_view step)> hook) { write_failure_hook() = std::move(hook); }

}  // namespace platform
