// Writes, copies, directories and temporary directories on Windows.
#include <windows.h>

#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

#include "platform/files.h"
#include "platform/win32.h"

namespace fs = std::filesystem;

namespace platform {
namespace {

std::string text_of(const fs::path& path) { return to_utf8(path.native()); }

Error last_error(std::string operation, const fs::path& path) {
  return os_error(std::move(operation), text_of(path), static_cast<int>(::GetLastError()));
}

// Creates (or truncates) `path` for writing; never inheritable, so no child
// started meanwhile by another thread holds it open.
Handle create_for_writing(const fs::path& path, DWORD disposition) {
  return Handle(::CreateFileW(path.c_str(), GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_DELETE, nullptr,
                                        disposition, FILE_ATTRIBUTE_NORMAL, nullptr));
}

bool write_all(HANDLE file, const char* data, std::size_t size) {
  while (size > 0) {
    const DWORD chunk = static_cast<DWORD>(std::min<std::size_t>(size, 1u << 20));
    DWORD written = 0;
    if (!::WriteFile(file, data, chunk, &written, nullptr)) return false;
    data += written;
    size -= written;
  }
  return true;
}

std::atomic<unsigned> counter{0};

}  // namespace

std::optional<Error> write_file(const fs::path& path, std::string_view bytes) {
  Handle file = create_for_writing(path, CREATE_ALWAYS);
  if (!file) return last_error("CreateFileW", path);
  if (!write_all(file.get(), bytes.data(), bytes.size())) return last_error("WriteFile", path);
  return std::nullopt;
}

std::optional<Error> copy_file_atomically(const fs::path& from, const fs::path& to) {
  Handle source(::CreateFileW(from.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_DELETE, nullptr,
                                        OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr));
  if (!source) return last_error("CreateFileW", from);
  fs::path partial = to;
  partial += L".partial-" + std::to_wstring(::GetCurrentProcessId()) + L"-" + std::to_wstring(counter++);
  Handle target = create_for_writing(partial, CREATE_NEW);
  if (!target) return last_error("CreateFileW", partial);
  auto fail = [&](const char* operation, const fs::path& path) {
    const DWORD error = ::GetLastError();
    target = Handle();
    ::DeleteFileW(partial.c_str());
    return os_error(operation, text_of(path), static_cast<int>(error));
  };
  std::vector<char> buffer(1 << 16);
  for (;;) {
    DWORD got = 0;
    if (!::ReadFile(source.get(), buffer.data(), static_cast<DWORD>(buffer.size()), &got, nullptr))
      return fail("ReadFile", from);
    if (got == 0) break;
    if (!write_all(target.get(), buffer.data(), got)) return fail("WriteFile", partial);
  }
  target = Handle();  // closed before the move: a program being written cannot run
  if (!::MoveFileExW(partial.c_str(), to.c_str(), MOVEFILE_REPLACE_EXISTING)) {
    const DWORD error = ::GetLastError();
    ::DeleteFileW(partial.c_str());
    return os_error("MoveFileExW", text_of(to), static_cast<int>(error));
  }
  return std::nullopt;
}

Result<fs::path> system_temp_directory() {
  std::wstring text(MAX_PATH + 1, L'\0');
  const DWORD n = ::GetTempPathW(static_cast<DWORD>(text.size()), text.data());
  if (n == 0 || n > text.size()) return os_error("GetTempPathW", {}, static_cast<int>(::GetLastError()));
  text.resize(n);
  // Without the separator GetTempPathW ends with, so that a file there reads
  // as a file; a drive's root keeps it.
  while (text.size() > 3 && (text.back() == L'\\' || text.back() == L'/')) text.pop_back();
  fs::path base = fs::path(text);
  const DWORD attributes = ::GetFileAttributesW(base.c_str());
  if (attributes == INVALID_FILE_ATTRIBUTES)
    return os_error("the temporary directory " + text_of(base) + " cannot be found", {}, static_cast<int>(::GetLastError()));
  if (!(attributes & FILE_ATTRIBUTE_DIRECTORY))
    return plain_error({}, {}, "the temporary directory " + text_of(base) + " is not a directory");
  return base;
}

Result<fs::path> make_unique_directory(const fs::path& base, std::string_view prefix) {
  auto wide_prefix = to_utf16(prefix);
  if (!wide_prefix) return plain_error("make_unique_temp_dir", {}, "prefix is not valid UTF-8");
  // Names mix the process id, a counter and the clock; CreateDirectoryW fails
  // on an existing name, so a clash is retried, never shared.
  for (int attempt = 0; attempt < 100; ++attempt) {
    LARGE_INTEGER now{};
    ::QueryPerformanceCounter(&now);
    const unsigned long long mix = (static_cast<unsigned long long>(now.QuadPart) * 0x9E3779B97F4A7C15ull) ^
                                   (static_cast<unsigned long long>(::GetCurrentProcessId()) << 32) ^ counter++;
    wchar_t suffix[17];
    for (int i = 0; i < 16; ++i) suffix[i] = L"0123456789abcdef"[(mix >> (4 * i)) & 0xF];
    suffix[16] = L'\0';
    fs::path candidate = fs::path(base) / (*wide_prefix + suffix);
    if (::CreateDirectoryW(candidate.c_str(), nullptr)) return candidate;
    if (::GetLastError() != ERROR_ALREADY_EXISTS) return last_error("CreateDirectoryW", candidate);
  }
  return plain_error("CreateDirectoryW", text_of(fs::path(base)), "no unused name found");
}

// Windows has no mount option that keeps programs from running.
std::optional<Error> check_executable(const fs::path&) { return std::nullopt; }

std::optional<Error> make_directories(const fs::path& path) {
  std::error_code ec;
  fs::create_directories(path, ec);
  if (ec) return Error{"create_directories", text_of(path), ec.value(), {}, ec.message()};
  return std::nullopt;
}

std::optional<Error> remove_tree(const fs::path& path) noexcept {
  // Windows refuses to delete a read-only file: clear the attribute first.
  // Links to directories are removed, never followed. A file another process
  // has open without sharing its deletion, or descriptors running out, may
  // pass: retried.
  try {
    std::error_code ec;
    for (int attempt = 0;; ++attempt) {
      for (auto it = fs::recursive_directory_iterator(path, fs::directory_options::skip_permission_denied, ec);
           !ec && it != fs::recursive_directory_iterator(); it.increment(ec)) {
        const DWORD attributes = ::GetFileAttributesW(it->path().c_str());
        if (attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_READONLY))
          ::SetFileAttributesW(it->path().c_str(), attributes & ~DWORD{FILE_ATTRIBUTE_READONLY});
      }
      fs::remove_all(path, ec);
      if (!ec) return std::nullopt;
      if (attempt == 8) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(5 << attempt));
    }
    return Error{{}, {}, ec.value(), {}, ec.message()};
  } catch (const std::exception& e) {
    return plain_error({}, {}, e.what());
  }
}

bool is_own_directory(const fs::path& path) {
  const DWORD attributes = ::GetFileAttributesW(path.c_str());
  return attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY) &&
         !(attributes & FILE_ATTRIBUTE_REPARSE_POINT);
}

bool is_unique_suffix(std::string_view suffix) {
  if (suffix.size() != 16) return false;
  for (const char c : suffix)
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  return true;
}

}  // namespace platform
