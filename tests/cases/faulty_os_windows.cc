#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <windows.h>

#include <cstdint>
#include <fstream>
#include <iterator>
#include <string>

#include "cases/faulty_os.h"
#include "helpers/windows_child.h"
#include "platform/win32.h"

namespace faulty_os {
namespace {

// A leftover is this program again, told by this variable to only sleep.
constexpr wchar_t leftover_variable[] = L"QUON_FAULT_LEFTOVER";

// The statuses that stand for the POSIX signals the fault table uses, by
// their POSIX numbers (SIGKILL 9, SIGTERM 15). SIGKILL
// has no status of its own on Windows: the table's forced end is a crash, and
// an access violation is the commonest. SIGTERM, a request to stop that the
// program did not handle, is STATUS_CONTROL_C_EXIT, what a console program
// ends with when Ctrl+C or a console close is not handled. The two texts are
// what the harness must show for them, written out here rather than derived.
struct Crash {
  int signal_number;
  DWORD status;
  const char* exit_code;    // the status as the signed exit code the harness shows
  const char* description;  // the harness's forced-end description
};
constexpr Crash crashes[] = {
    {9, 0xC0000005, "-1073741819", "exception 0xC0000005"},
    {15, 0xC000013A, "-1073741510", "exception 0xC000013A"},
};

const Crash* crash_for(int signal_number) {
  if (signal_number == 0) signal_number = 9;
  for (const Crash& c : crashes)
    if (c.signal_number == signal_number) return &c;
  return nullptr;
}

// Notes `process` (its id and creation time) in QUON_FAULT_PROCESS_DIR.
void note(HANDLE process) {
  wchar_t dir[MAX_PATH * 4];
  const DWORD size = ::GetEnvironmentVariableW(L"QUON_FAULT_PROCESS_DIR", dir, static_cast<DWORD>(std::size(dir)));
  if (size == 0 || size >= std::size(dir)) return;
  FILETIME created{}, exited{}, kernel{}, user{};
  if (!::GetProcessTimes(process, &created, &exited, &kernel, &user)) return;
  const std::string text =
      std::to_string((static_cast<std::uint64_t>(created.dwHighDateTime) << 32) | created.dwLowDateTime);
  // Written beside and renamed, so that a reader never sees half a note.
  const std::wstring path = std::wstring(dir, size) + L"\\" + std::to_wstring(::GetProcessId(process));
  const std::wstring partial = path + L"." + std::to_wstring(::GetCurrentProcessId()) + L".partial";
  {
    platform::Handle file(::CreateFileW(partial.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS,
                                        FILE_ATTRIBUTE_NORMAL, nullptr));
    DWORD written = 0;
    if (!file || !::WriteFile(file.get(), text.data(), static_cast<DWORD>(text.size()), &written, nullptr)) return;
  }
  if (!::MoveFileExW(partial.c_str(), path.c_str(), MOVEFILE_REPLACE_EXISTING)) ::DeleteFileW(partial.c_str());
}

}  // namespace

void leave_behind(Leftover kind) {
  wchar_t self[MAX_PATH * 4];
  const DWORD size = ::GetModuleFileNameW(nullptr, self, static_cast<DWORD>(std::size(self)));
  if (size == 0 || size == std::size(self)) return;
  std::wstring line = L"\"" + std::wstring(self, size) + L"\"";
  const bool holds_streams = kind == Leftover::hold || kind == Leftover::escape;
  STARTUPINFOW info{};
  info.cb = sizeof info;
  info.dwFlags = STARTF_USESTDHANDLES;  // none at all for an orphan
  if (holds_streams) {
    info.hStdOutput = ::GetStdHandle(STD_OUTPUT_HANDLE);
    info.hStdError = ::GetStdHandle(STD_ERROR_HANDLE);
  }
  DWORD flags = kind == Leftover::orphan || kind == Leftover::daemon ? DETACHED_PROCESS : 0;
  ::SetEnvironmentVariableW(leftover_variable, L"1");
  PROCESS_INFORMATION pi{};
  auto start = [&](DWORD start_flags) {
    return platform::start_process(self, line, holds_streams, start_flags, nullptr, &info, &pi) == ERROR_SUCCESS;
  };
  bool started = false;
  if (kind == Leftover::escape || kind == Leftover::daemon) {
    // Trying to leave the job the run put us in. The runner's jobs do not
    // allow it, so this fails (access denied) and the leftover below starts
    // inside the job all the same: a runner whose jobs let a descendant
    // break away would leave it running, and the tests would see it alive.
    started = start(flags | CREATE_BREAKAWAY_FROM_JOB);
  }
  if (!started) started = start(flags);
  ::SetEnvironmentVariableW(leftover_variable, nullptr);
  if (!started) return;
  // Noted here too: it may be ended before it could note itself.
  note(pi.hProcess);
  ::CloseHandle(pi.hThread);
  ::CloseHandle(pi.hProcess);
}

void sleep_if_left_behind() {
  if (::GetEnvironmentVariableW(leftover_variable, nullptr, 0) == 0) return;
  ::Sleep(60 * 1000);
  ::ExitProcess(0);
}

void note_process() { note(::GetCurrentProcess()); }

std::optional<std::chrono::system_clock::time_point> noted_creation(const std::filesystem::path& dir, int pid) {
  std::ifstream in(dir / std::to_string(pid));
  std::uint64_t created = 0;
  if (!(in >> created)) return std::nullopt;
  return test_support::from_filetime(created);
}

// TerminateProcess with the status, rather than a real fault: an unhandled
// exception under Wine starts its debugger, slow and noisy, and either way
// the parent sees the same exit code.
void end_forcibly(int signal_number) {
  const Crash* crash = crash_for(signal_number);
  const DWORD status = crash ? crash->status : 0xC0000005;
  ::TerminateProcess(::GetCurrentProcess(), status);
  ::ExitProcess(status);  // not reached
}

std::string forced_exit_code(int signal_number) {
  const Crash* crash = crash_for(signal_number);
  return crash ? crash->exit_code : "";
}

std::string forced_end_description(int signal_number) {
  const Crash* crash = crash_for(signal_number);
  return crash ? crash->description : "";
}

// The time limit ends the child's job with exit code 1.

// A read-only file goes with the read-only attribute cleared, and a file
// held open goes once its holder has been ended: no lasting way here.
bool make_undeletable(const std::filesystem::path&) { return false; }

void make_deletable(const std::filesystem::path&) {}

}  // namespace faulty_os
