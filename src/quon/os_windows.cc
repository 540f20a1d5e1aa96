#include <windows.h>
#include <shellapi.h>
#include <fcntl.h>
#include <io.h>

#include <algorithm>
#include <atomic>
#include <csignal>
#include <cstdio>
#include <cstdlib>

#include "handoff/file_access.h"
#include "platform/signals.h"
#include "platform/win32.h"
#include "quon/os.h"

namespace quon::os {
namespace {

// While a child runs on our console it gets Ctrl+C / Ctrl+Break itself; we
// stay alive to relay its exit code.
BOOL WINAPI relay_handler(DWORD) { return TRUE; }

std::string program_text(const std::filesystem::path& program) { return platform::to_utf8(program.native()); }

// Starts `program` with `args`, our standard handles and our environment plus
// `additions`, in a job that ends it when we end, and waits for its exit.
ChildExit start_and_wait(const std::filesystem::path& program, const std::vector<std::string>& args,
                         const EnvAdditions& additions) {
  ChildExit exit;
  std::wstring line;
  platform::append_quoted_argument(line, program.native());
  for (const std::string& arg : args) {
    auto wide = platform::to_utf16(arg);
    if (!wide) {
      exit.error = "CreateProcessW " + program_text(program) + ": argument is not valid UTF-8";
      return exit;
    }
    platform::append_quoted_argument(line, *wide);
  }
  // The child inherits our environment block; this is the CLI's own process,
  // which ends once the child has, so changing its environment is harmless.
  for (const auto& [name, value] : additions) {
    auto wide_name = platform::to_utf16(name);
    auto wide_value = platform::to_utf16(value);
    if (!wide_name || !wide_value || !::SetEnvironmentVariableW(wide_name->c_str(), wide_value->c_str())) {
      exit.error = "SetEnvironmentVariableW " + name + ": " + platform::error_text(::GetLastError());
      return exit;
    }
  }

  platform::Handle job(::CreateJobObjectW(nullptr, nullptr));
  if (job) {
    JOBOBJECT_EXTENDED_LIMIT_INFORMATION limits{};
    limits.BasicLimitInformation.LimitFlags = JOB_OBJECT_LIMIT_KILL_ON_JOB_CLOSE;
    ::SetInformationJobObject(job.get(), JobObjectExtendedLimitInformation, &limits, sizeof limits);
  }

  STARTUPINFOW startup{};
  startup.cb = sizeof startup;
  startup.dwFlags = STARTF_USESTDHANDLES;
  startup.hStdInput = ::GetStdHandle(STD_INPUT_HANDLE);
  startup.hStdOutput = ::GetStdHandle(STD_OUTPUT_HANDLE);
  startup.hStdError = ::GetStdHandle(STD_ERROR_HANDLE);
  for (HANDLE h : {startup.hStdInput, startup.hStdOutput, startup.hStdError})
    if (h && h != INVALID_HANDLE_VALUE) ::SetHandleInformation(h, HANDLE_FLAG_INHERIT, HANDLE_FLAG_INHERIT);

  ::SetConsoleCtrlHandler(relay_handler, TRUE);
  PROCESS_INFORMATION info{};
  if (const DWORD error =
          platform::start_process(program.c_str(), line, true, CREATE_SUSPENDED, nullptr, &startup, &info)) {
    ::SetConsoleCtrlHandler(relay_handler, FALSE);
    exit.error = platform::describe("CreateProcessW", program_text(program), error);
    return exit;
  }
  platform::Handle process(info.hProcess);
  platform::Handle thread(info.hThread);
  // Without a job (or inside a job that allows no nesting) the child still
  // runs; it then only ends with us when an enclosing job ends us both.
  if (job) ::AssignProcessToJobObject(job.get(), process.get());
  ::ResumeThread(thread.get());
  if (::WaitForSingleObject(process.get(), INFINITE) != WAIT_OBJECT_0) {
    exit.error = "WaitForSingleObject " + program_text(program) + ": " + platform::error_text(::GetLastError());
  } else {
    DWORD code = 0;
    ::GetExitCodeProcess(process.get(), &code);
    exit.code = static_cast<int>(code);
  }
  ::SetConsoleCtrlHandler(relay_handler, FALSE);
  return exit;
}

}  // namespace

// Windows maps a program's pages as it reaches them; nothing to do ahead.
void map_program_code() {}

void use_binary_standard_streams() {
  _setmode(_fileno(stdout), _O_BINARY);
  _setmode(_fileno(stderr), _O_BINARY);
}

std::vector<std::string> command_line_arguments(int argc, char** argv) {
  // argv is in the ANSI code page; the wide command line holds every character.
  int count = 0;
  LPWSTR* wide = ::CommandLineToArgvW(::GetCommandLineW(), &count);
  if (!wide) return std::vector<std::string>(argv + 1, argv + argc);
  std::vector<std::string> out;
  for (int i = 1; i < count; ++i) out.push_back(platform::to_utf8(wide[i]));
  ::LocalFree(wide);
  return out;
}

std::optional<std::string> environment_variable(const std::string& name) {
  auto wide_name = platform::to_utf16(name);
  if (!wide_name) return std::nullopt;
  std::wstring value(64, L'\0');
  for (;;) {
    ::SetLastError(ERROR_SUCCESS);
    const DWORD n = ::GetEnvironmentVariableW(wide_name->c_str(), value.data(), static_cast<DWORD>(value.size()));
    if (n == 0) {
      if (::GetLastError() == ERROR_ENVVAR_NOT_FOUND) return std::nullopt;
      return std::string();
    }
    if (n < value.size()) {
      value.resize(n);
      return platform::to_utf8(value);
    }
    value.resize(n);
  }
}

std::filesystem::path running_program() {
  std::wstring buffer(MAX_PATH, L'\0');
  for (;;) {
    const DWORD n = ::GetModuleFileNameW(nullptr, buffer.data(), static_cast<DWORD>(buffer.size()));
    if (n == 0) return std::filesystem::path();
    if (n < buffer.size()) {
      buffer.resize(n);
      return std::filesystem::path(buffer);
    }
    buffer.resize(buffer.size() * 2);
  }
}

std::string replace_process(const std::filesystem::path& program, const std::vector<std::string>& args,
                            const EnvAdditions& additions) {
  // Windows cannot replace a process: run the copy in our place, then leave
  // with its exit code, as if it had been us.
  ChildExit child = start_and_wait(program, args, additions);
  if (!child.error.empty()) return child.error;
  std::fflush(nullptr);
  ::ExitProcess(static_cast<UINT>(child.code));
}

ChildExit run_child(const std::filesystem::path& program, const std::vector<std::string>& args,
                    const EnvAdditions& additions) {
  return start_and_wait(program, args, additions);
}

std::uint64_t current_pid() { return ::GetCurrentProcessId(); }

bool process_alive(std::uint64_t pid) {
  if (pid == 0 || pid > 0xFFFFFFFFu) return false;
  platform::Handle process(::OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION | SYNCHRONIZE, FALSE, static_cast<DWORD>(pid)));
  if (!process) return ::GetLastError() == ERROR_ACCESS_DENIED;  // exists, but not ours to query
  DWORD code = 0;
  if (!::GetExitCodeProcess(process.get(), &code)) return true;
  // STILL_ACTIVE is also a possible exit code; the wait tells them apart.
  return code == STILL_ACTIVE && ::WaitForSingleObject(process.get(), 0) == WAIT_TIMEOUT;
}

void hold_stop_signals() { platform::hold_signals(platform::interrupt_signals()); }

int sleep_or_signal(double seconds) {
  return platform::wait_for_signal(platform::interrupt_signals(),
                                   std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::duration<double>(seconds)));
}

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

Folder Folder::open(const std::filesystem::path& path, bool create, std::string& error) {
  error.clear();
  Folder f;
  if (create) {
    std::error_code ec;
    std::filesystem::create_directories(path, ec);
    if (ec) {
      error = "cannot create " + program_text(path) + ": " + ec.message();
      return f;
    }
  }
  // The user's own path: links on the way, and the folder itself, followed.
  const HANDLE h = ::CreateFileW(path.c_str(), FILE_LIST_DIRECTORY | FILE_READ_ATTRIBUTES, FILE_SHARE_READ | FILE_SHARE_WRITE,
                                 nullptr, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
  if (h == INVALID_HANDLE_VALUE) {
    const DWORD e = ::GetLastError();
    if (!(is_missing(e) && !create)) error = platform::describe("CreateFileW", program_text(path), e);
    return f;
  }
  f.handle_ = reinterpret_cast<std::intptr_t>(h);
  f.path_ = path;
  return f;
}

Folder Folder::open_folder(const std::string& name, bool create, std::string& error) const {
  Folder f;
  if (handle_ == -1) return f;
  error.clear();
  const auto wide = platform::to_utf16(name);
  if (!wide) {
    error = "cannot open " + name + ": not valid UTF-8";
    return f;
  }
  const std::filesystem::path path = path_ / *wide;
  const std::string text = program_text(path);
  if (create && !::CreateDirectoryW(path.c_str(), nullptr) && ::GetLastError() != ERROR_ALREADY_EXISTS) {
    error = platform::describe("CreateDirectoryW", text, ::GetLastError());
    return f;
  }
  const HANDLE h = open_folder_handle(path);
  if (h == INVALID_HANDLE_VALUE) {
    const DWORD e = ::GetLastError();
    if (!(is_missing(e) && !create)) error = platform::describe("CreateFileW", text, e);
    return f;
  }
  BY_HANDLE_FILE_INFORMATION info{};
  const bool known = ::GetFileInformationByHandle(h, &info);
  if (!known || (info.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) || !(info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY)) {
    ::CloseHandle(h);
    if (known && (info.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT)) error = text + " is a symbolic link; refusing to use it";
    else error = platform::describe("CreateFileW", text, known ? ERROR_DIRECTORY : ::GetLastError());
    return f;
  }
  f.handle_ = reinterpret_cast<std::intptr_t>(h);
  f.path_ = path;
  return f;
}

Folder::Read Folder::read_file(const std::string& name, std::size_t max_bytes, std::string& text) const {
  text.clear();
  const auto wide = platform::to_utf16(name);
  if (handle_ == -1 || !wide) return Read::failed;
  const std::filesystem::path path = path_ / *wide;
  std::error_code ec;
  if (std::filesystem::is_symlink(std::filesystem::symlink_status(path, ec))) return Read::not_regular;
  switch (handoff::read_regular_file(path, max_bytes, text)) {
    case handoff::ReadStatus::ok: return Read::ok;
    case handoff::ReadStatus::missing: return Read::missing;
    case handoff::ReadStatus::not_regular: return Read::not_regular;
    case handoff::ReadStatus::too_large: return Read::too_large;
    case handoff::ReadStatus::unreadable: break;
  }
  return Read::failed;
}

std::string Folder::write_file_durably(const std::string& name, std::string_view text) const {
  const std::filesystem::path path = path_ / platform::to_utf16(name).value_or(L"?");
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
  if (file == INVALID_HANDLE_VALUE) return platform::describe("CreateFileW", tmp_text, e ? e : ::GetLastError());
  std::string error;
  if ((e = injected("write"))) error = platform::describe("WriteFile", tmp_text, e);
  while (error.empty() && !text.empty()) {
    DWORD written = 0;
    const DWORD chunk = static_cast<DWORD>(std::min<std::size_t>(text.size(), 1u << 30));
    if (!::WriteFile(file, text.data(), chunk, &written, nullptr) || written == 0)
      error = platform::describe("WriteFile", tmp_text, ::GetLastError());
    text.remove_prefix(written);
  }
  // The data reaches the disk before the name points to it.
  if (error.empty() && ((e = injected("fsync")) || !::FlushFileBuffers(file)))
    error = platform::describe("FlushFileBuffers", tmp_text, e ? e : ::GetLastError());
  e = injected("close");
  if ((!::CloseHandle(file) || e) && error.empty()) error = platform::describe("CloseHandle", tmp_text, e ? e : ::GetLastError());
  if (error.empty() && ((e = injected("rename")) ||
                        !::MoveFileExW(tmp.c_str(), path.c_str(), MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH)))
    error = platform::describe("MoveFileExW", tmp_text, e ? e : ::GetLastError());
  if (!error.empty()) ::DeleteFileW(tmp.c_str());
  // MOVEFILE_WRITE_THROUGH has flushed the folder's entry with the move.
  if (error.empty() && (e = injected("fsync folder"))) error = platform::describe("MoveFileExW", program_text(path_), e);
  return error;
}

std::string Folder::remove_file(const std::string& name) const {
  const std::filesystem::path path = path_ / platform::to_utf16(name).value_or(L"?");
  std::error_code ec;
  if (std::filesystem::symlink_status(path, ec).type() == std::filesystem::file_type::directory) {
    return program_text(path) + " is a folder; not removed";
  }
  std::filesystem::remove(path, ec);  // a link goes as a link
  if (!ec) return {};
  return "cannot remove " + program_text(path) + ": " + ec.message();
}

std::vector<Folder::Entry> Folder::entries(std::string& error) const {
  error.clear();
  std::vector<Entry> out;
  std::error_code ec;
  for (auto it = std::filesystem::directory_iterator(path_, ec); !ec && it != std::filesystem::directory_iterator();
       it.increment(ec)) {
    std::error_code entry_ec;
    Entry e{platform::to_utf8(it->path().filename().native())};
    e.folder = it->symlink_status(entry_ec).type() == std::filesystem::file_type::directory;
    e.regular = it->is_regular_file(entry_ec);
    out.push_back(std::move(e));
  }
  if (ec) error = "cannot read " + program_text(path_) + ": " + ec.message();
  return out;
}

Folder::Claim Folder::claim(const std::string& name, std::uint64_t& holder, std::string& error) {
  holder = 0;
  error.clear();
  const std::filesystem::path path = path_ / platform::to_utf16(name).value_or(L"?");
  const HANDLE file = ::CreateFileW(path.c_str(), GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                                    OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
  if (file == INVALID_HANDLE_VALUE) {
    error = platform::describe("CreateFileW", program_text(path), ::GetLastError());
    return Claim::failed;
  }
  // The lock covers a byte far past the recorded pid, so others can read it;
  // the system drops the lock when the holder's handle closes or it dies.
  OVERLAPPED at{};
  at.Offset = 0x7FFFFFFF;
  if (!::LockFileEx(file, LOCKFILE_EXCLUSIVE_LOCK | LOCKFILE_FAIL_IMMEDIATELY, 0, 1, 0, &at)) {
    const DWORD e = ::GetLastError();
    if (e != ERROR_LOCK_VIOLATION && e != ERROR_IO_PENDING) {
      ::CloseHandle(file);
      error = platform::describe("LockFileEx", program_text(path), e);
      return Claim::failed;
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
    return Claim::held;
  }
  // A lock file with other links is also another's (a snapshot's hard
  // link): writing our pid would change that one too. While it is open (by
  // us, and by anyone waiting for it) Windows cannot put another file in its
  // place, so it is refused; removing it frees the id.
  BY_HANDLE_FILE_INFORMATION info{};
  if (::GetFileInformationByHandle(file, &info) && info.nNumberOfLinks > 1) {
    ::CloseHandle(file);
    error = program_text(path) + " has other hard links; not writing through it (remove it to free the id)";
    return Claim::failed;
  }
  const std::string pid = std::to_string(::GetCurrentProcessId()) + "\n";
  DWORD written = 0;
  OVERLAPPED start{};
  ::WriteFile(file, pid.data(), static_cast<DWORD>(pid.size()), &written, &start);
  ::SetFilePointer(file, static_cast<LONG>(pid.size()), nullptr, FILE_BEGIN);
  ::SetEndOfFile(file);
  close_handle(claim_handle_);
  claim_handle_ = reinterpret_cast<std::intptr_t>(file);
  return Claim::taken;
}

void inject_write_failures(std::function<int(std::string_view step)> hook) { write_failure_hook() = std::move(hook); }

std::optional<std::uint64_t> process_start_time(std::uint64_t pid) {
  if (pid == 0 || pid > 0xFFFFFFFFu) return std::nullopt;
  platform::Handle process(::OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, static_cast<DWORD>(pid)));
  if (!process) return std::nullopt;
  FILETIME created{}, exited{}, kernel{}, user{};
  if (!::GetProcessTimes(process.get(), &created, &exited, &kernel, &user)) return std::nullopt;
  return (static_cast<std::uint64_t>(created.dwHighDateTime) << 32) | created.dwLowDateTime;
}

void pause_ms(long milliseconds) { platform::sleep_through_signals(std::chrono::milliseconds(milliseconds)); }

}  // namespace quon::os
