/*
 * Carries out the child helper's system work through Win32 calls, converting the system's UTF-16
 * text to UTF-8 on the way in. Output goes straight to the standard handles with WriteFile, so
 * bytes arrive untranslated. Both ways of starting another process go through
 * platform::start_process, which returns zero on success and otherwise an error code; one leaves
 * its child running, the other waits for it.
 */
#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <windows.h>
#include <shellapi.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cwchar>
#include <iterator>

#include "helpers/child_os.h"
#include "platform/win32.h"

namespace child_os {
namespace {

std::string to_utf8(const wchar_t* wide) {
  // The length of -1 makes n count the terminator: "abc" gives n = 4 and a string of 3. The second
  // call writes its final null onto the string's own terminator. A failed conversion (n = 0)
  // yields an empty string.
  const int n = ::WideCharToMultiByte(CP_UTF8, 0, wide, -1, nullptr, 0, nullptr, nullptr);
  std::string out(static_cast<std::size_t>(n > 0 ? n - 1 : 0), '\0');
  if (n > 1) ::WideCharToMultiByte(CP_UTF8, 0, wide, -1, out.data(), n, nullptr, nullptr);
  return out;
}

HANDLE standard(int stream) { return ::GetStdHandle(stream == 2 ? STD_ERROR_HANDLE : STD_OUTPUT_HANDLE); }

}  // namespace

// Read through CommandLineToArgvW (for text beyond the code page); the C
// runtime's own reading must agree wherever it can hold the argument.
std::vector<std::string> arguments(int argc, char** argv) {
  int count = 0;
  wchar_t** wide = ::CommandLineToArgvW(::GetCommandLineW(), &count);
  if (!wide) std::exit(5);
  std::vector<std::string> out;
  for (int i = 0; i < count; ++i) out.push_back(to_utf8(wide[i]));
  ::LocalFree(wide);
  bool agree = count == argc;
  // Starts at 1 because the program name is not compared. Arguments with non-ASCII characters are
  // skipped, since argv holds them in the code page and out in UTF-8.
  for (int i = 1; agree && i < argc; ++i) {
    const bool ascii = std::all_of(out[i].begin(), out[i].end(), [](char c) { return (c & 0x80) == 0; });
    if (ascii && out[i] != argv[i]) agree = false;
  }
  if (!agree) {
    std::fprintf(stderr, "child_helper: the C runtime read the command line differently\n");
    std::exit(5);
  }
  return out;
}

void write_all(int stream, const char* data, std::size_t size) {
  // Pushes out text still buffered by stdio first, so it keeps its place before these direct
  // writes.
  std::fflush(nullptr);
  while (size > 0) {
    DWORD written = 0;
    // WriteFile takes a 32-bit count, so a larger size goes out in pieces of at most 1 MiB.
    const DWORD chunk = static_cast<DWORD>(std::min<std::size_t>(size, 1 << 20));
    if (!::WriteFile(standard(stream), data, chunk, &written, nullptr) || written == 0) std::exit(3);
    data += written;
    size -= written;
  }
}

std::size_t read_all_input() {
  char buf[4096];
  std::size_t total = 0;
  DWORD n = 0;
  while (::ReadFile(::GetStdHandle(STD_INPUT_HANDLE), buf, sizeof buf, &n, nullptr) && n > 0) total += n;
  return total;
}

int start_sleeper() {
  wchar_t self[MAX_PATH * 4];
  const DWORD size = ::GetModuleFileNameW(nullptr, self, static_cast<DWORD>(std::size(self)));
  // A result equal to the buffer size means the path was cut short.
  if (size == 0 || size == std::size(self)) return -1;
  std::wstring line = L"\"" + std::wstring(self, size) + L"\" sleep 60";
  STARTUPINFOW info{};
  info.cb = sizeof info;
  info.dwFlags = STARTF_USESTDHANDLES;
  info.hStdInput = ::GetStdHandle(STD_INPUT_HANDLE);
  info.hStdOutput = standard(1);
  info.hStdError = standard(2);
  PROCESS_INFORMATION pi{};
  if (platform::start_process(self, line, true, 0, nullptr, &info, &pi)) return -1;
  ::CloseHandle(pi.hThread);
  ::CloseHandle(pi.hProcess);
  return static_cast<int>(pi.dwProcessId);
}

std::vector<std::string> environment_entries() {
  std::vector<std::string> entries;
  if (wchar_t* block = ::GetEnvironmentStringsW()) {
    // Entries lie end to end, and an empty one closes the block: after "A=1" the pointer moves 4
    // characters.
    for (const wchar_t* e = block; *e; e += std::wcslen(e) + 1) entries.push_back(to_utf8(e));
    ::FreeEnvironmentStringsW(block);
  }
  return entries;
}

void end_abruptly() {
  ::TerminateProcess(::GetCurrentProcess(), 1);
  std::abort();
}

void print_inherited(const std::vector<std::string>& candidates) {
  for (const auto& c : candidates) {
    const auto value = static_cast<std::uintptr_t>(std::strtoull(c.c_str(), nullptr, 10));
    // SetEvent fails for a value that is no event handle in this process, so that candidate is not
    // printed.
    if (::SetEvent(reinterpret_cast<HANDLE>(value))) write_all(1, (c + "\n").data(), c.size() + 1);
  }
}

int run_platform_mode(const std::string& mode, int, char**) {
  if (mode == "exec") {
    // No exec on Windows: runs argv[2] with the remaining arguments on our
    // standard handles, waits, and passes its exit code on.
    int argc = 0;
    wchar_t** argv = ::CommandLineToArgvW(::GetCommandLineW(), &argc);
    if (!argv || argc < 3) return 70;
    std::wstring line;
    // Starts at 2 so that the program's own path becomes the new process's first argument.
    for (int i = 2; i < argc; ++i) platform::append_quoted_argument(line, argv[i]);
    STARTUPINFOW info{};
    info.cb = sizeof info;
    PROCESS_INFORMATION pi{};
    if (const DWORD code = platform::start_process(argv[2], line, true, 0, nullptr, &info, &pi)) {
      const std::string text = "CreateProcessW: os error " + std::to_string(code) + "\n";
      write_all(2, text.data(), text.size());
      return 70;
    }
    ::WaitForSingleObject(pi.hProcess, INFINITE);
    // Stays 70 if the exit code cannot be read.
    DWORD code = 70;
    ::GetExitCodeProcess(pi.hProcess, &code);
    ::CloseHandle(pi.hThread);
    ::CloseHandle(pi.hProcess);
    return static_cast<int>(code);
  }
  return -1;
}

}  // namespace child_os
