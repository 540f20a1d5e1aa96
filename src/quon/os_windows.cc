#include <windows.h>
#include <shellapi.h>
#include <fcntl.h>
#include <io.h>

#include <cstdio>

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
      exit.error = platform::plain_error("CreateProcessW", program_text(program), "argument is not valid UTF-8");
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
      exit.error = platform::os_error("SetEnvironmentVariableW", name, static_cast<int>(::GetLastError()));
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
    exit.error = platform::os_error("CreateProcessW", program_text(program), static_cast<int>(error));
    return exit;
  }
  platform::Handle process(info.hProcess);
  platform::Handle thread(info.hThread);
  // Without a job (or inside a job that allows no nesting) the child still
  // runs; it then only ends with us when an enclosing job ends us both.
  if (job) ::AssignProcessToJobObject(job.get(), process.get());
  ::ResumeThread(thread.get());
  if (::WaitForSingleObject(process.get(), INFINITE) != WAIT_OBJECT_0) {
    exit.error = platform::os_error("WaitForSingleObject", program_text(program), static_cast<int>(::GetLastError()));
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

platform::Error replace_process(const std::filesystem::path& program, const std::vector<std::string>& args,
                                const EnvAdditions& additions) {
  // Windows cannot replace a process: run the copy in our place, then leave
  // with its exit code, as if it had been us.
  ChildExit child = start_and_wait(program, args, additions);
  if (child.error) return std::move(*child.error);
  std::fflush(nullptr);
  ::ExitProcess(static_cast<UINT>(child.code));
}

ChildExit run_child(const std::filesystem::path& program, const std::vector<std::string>& args,
                    const EnvAdditions& additions) {
  return start_and_wait(program, args, additions);
}

}  // namespace quon::os
