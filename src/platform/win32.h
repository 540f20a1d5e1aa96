// Helpers shared by the *_windows.cc files: UTF-8 <-> UTF-16 text, the
// wording of Windows errors, environment names, process starts, handles.
// Header-only; included by Windows sources alone.
#pragma once

#include <windows.h>

#include <algorithm>
#include <optional>
#include <string>
#include <string_view>

#include "platform/os_error.h"

namespace platform {

// The UTF-16 form of UTF-8 `text`; nothing when `text` is not valid UTF-8.
inline std::optional<std::wstring> to_utf16(std::string_view text) {
  if (text.empty()) return std::wstring();
  const int size = ::MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, text.data(), static_cast<int>(text.size()),
                                         nullptr, 0);
  if (size <= 0) return std::nullopt;
  std::wstring out(static_cast<std::size_t>(size), L'\0');
  ::MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, text.data(), static_cast<int>(text.size()), out.data(), size);
  return out;
}

// The UTF-8 form of UTF-16 `text`; unpaired surrogates become U+FFFD.
inline std::string to_utf8(std::wstring_view text) {
  if (text.empty()) return std::string();
  const int size =
      ::WideCharToMultiByte(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), nullptr, 0, nullptr, nullptr);
  if (size <= 0) return std::string();
  std::string out(static_cast<std::size_t>(size), '\0');
  ::WideCharToMultiByte(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), out.data(), size, nullptr, nullptr);
  return out;
}

// The system's text for error `code` without its trailing line end, e.g.
// "The system cannot find the file specified." for 2; "Unknown error" when
// the system has none.
inline std::string system_message(DWORD code) {
  wchar_t* buffer = nullptr;
  const DWORD length = ::FormatMessageW(
      FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS, nullptr, code, 0,
      reinterpret_cast<wchar_t*>(&buffer), 0, nullptr);
  std::string message = length > 0 ? to_utf8(std::wstring_view(buffer, length)) : "Unknown error";
  if (buffer) ::LocalFree(buffer);
  while (!message.empty() && (message.back() == '\n' || message.back() == '\r' || message.back() == ' '))
    message.pop_back();
  return message;
}

// "The system cannot find the file specified. (os error 2)" for error 2.
inline std::string error_text(DWORD code) { return os_error_reason(system_message(code), code); }

// "operation object: message (os error N)".
inline std::string describe(std::string_view operation, std::string_view object, DWORD code) {
  return os_error_text(std::string(operation) + " " + std::string(object), system_message(code), code);
}

// Environment variable names compare as Windows compares them: ordinal,
// ignoring case. Negative, zero or positive, as a and b sort.
inline int compare_variable_names(std::wstring_view a, std::wstring_view b) {
  return ::CompareStringOrdinal(a.data(), static_cast<int>(a.size()), b.data(), static_cast<int>(b.size()), TRUE) -
         CSTR_EQUAL;
}

// An environment entry's name ("NAME=value"); the hidden per-drive entries
// ("=C:=C:\x") start with '='.
inline std::wstring_view variable_name(std::wstring_view entry) { return entry.substr(0, entry.find(L'=', 1)); }

// CreateProcessW(application, a copy of command_line, no security
// attributes, inherit_handles, flags, environment, the current directory,
// startup, process); 0, or the error of the last try. A lost start is tried
// again, up to five times with a growing pause: ERROR_INTERNAL_ERROR means
// the new process ended before the system had finished starting it, so the
// program's own code never ran (Wine, under heavy load, now and then loses a
// process that way; seen about once in a few thousand starts). Each try gets
// its own copy of the command line, which CreateProcessW may write into.
inline DWORD start_process(const wchar_t* application, const std::wstring& command_line, bool inherit_handles,
                           DWORD flags, void* environment, STARTUPINFOW* startup, PROCESS_INFORMATION* process) {
  DWORD pause_ms = 10;
  for (int attempt = 1;; ++attempt) {
    std::wstring line = command_line;
    const DWORD code = ::CreateProcessW(application, line.data(), nullptr, nullptr, inherit_handles ? TRUE : FALSE,
                                        flags, environment, nullptr, startup, process)
                           ? ERROR_SUCCESS
                           : ::GetLastError();
    if (code != ERROR_INTERNAL_ERROR || attempt == 5) return code;
    ::Sleep(pause_ms);
    pause_ms = std::min<DWORD>(pause_ms * 2, 200);
  }
}

// A handle closed when it goes out of scope.
class Handle {
 public:
  Handle() = default;
  explicit Handle(HANDLE h) : h_(h == INVALID_HANDLE_VALUE ? nullptr : h) {}
  ~Handle() {
    if (h_) ::CloseHandle(h_);
  }
  Handle(Handle&& other) noexcept : h_(other.h_) { other.h_ = nullptr; }
  Handle& operator=(Handle&& other) noexcept {
    if (this != &other) {
      if (h_) ::CloseHandle(h_);
      h_ = other.h_;
      other.h_ = nullptr;
    }
    return *this;
  }
  Handle(const Handle&) = delete;
  Handle& operator=(const Handle&) = delete;
  HANDLE get() const { return h_; }
  explicit operator bool() const { return h_ != nullptr; }
  // Closes the handle now; the object then holds none.
  void reset() {
    if (h_) ::CloseHandle(h_);
    h_ = nullptr;
  }

 private:
  HANDLE h_ = nullptr;
};

}  // namespace platform

namespace platform {

// Appends `arg` to a command line so that the C runtime's parser (and
// CommandLineToArgvW) yields it unchanged: quoted when empty or holding a
// blank, tab or quote; backslashes doubled only where a quote follows them.
inline void append_quoted_argument(std::wstring& line, std::wstring_view arg) {
  if (!line.empty()) line += L' ';
  if (!arg.empty() && arg.find_first_of(L" \t\n\v\"") == std::wstring_view::npos) {
    line += arg;
    return;
  }
  line += L'"';
  std::size_t backslashes = 0;
  for (wchar_t c : arg) {
    if (c == L'\\') {
      ++backslashes;
      continue;
    }
    if (c == L'"') line.append(backslashes * 2 + 1, L'\\');
    else line.append(backslashes, L'\\');
    backslashes = 0;
    line += c;
  }
  line.append(backslashes * 2, L'\\');  // before the closing quote
  line += L'"';
}

}  // namespace platform
