#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <windows.h>
#include <tlhelp32.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cwchar>
#include <fstream>
#include <map>
#include <sstream>
#include <thread>

#include "cases/harness_os.h"
#include "helpers/windows_child.h"
#include "platform/win32.h"

namespace fs = std::filesystem;

namespace harness_os {
namespace {

BOOL WINAPI ignore_console_event(DWORD) { return TRUE; }

// Gives this test a console of its own, once, so that a Ctrl+C sent to it
// reaches the harness and its CLIs (as a user's Ctrl+C reaches every program
// of a console window) and nothing else; the test swallows its own copy. The
// standard handles the test was started with are kept.
void use_own_console() {
  static const bool done = [] {
    const HANDLE in = ::GetStdHandle(STD_INPUT_HANDLE), out = ::GetStdHandle(STD_OUTPUT_HANDLE),
                 err = ::GetStdHandle(STD_ERROR_HANDLE);
    ::FreeConsole();
    ::AllocConsole();
    ::SetStdHandle(STD_INPUT_HANDLE, in);
    ::SetStdHandle(STD_OUTPUT_HANDLE, out);
    ::SetStdHandle(STD_ERROR_HANDLE, err);
    // A handler, not SetConsoleCtrlHandler(nullptr, TRUE): that would be
    // inherited by the harness, which would then ignore Ctrl+C too.
    ::SetConsoleCtrlHandler(ignore_console_event, TRUE);
    return true;
  }();
  (void)done;
}

HANDLE inheritable_file(const fs::path& path, DWORD access, DWORD disposition) {
  SECURITY_ATTRIBUTES inheritable{sizeof inheritable, nullptr, TRUE};
  return ::CreateFileW(path.c_str(), access, FILE_SHARE_READ | FILE_SHARE_WRITE, &inheritable, disposition,
                       FILE_ATTRIBUTE_NORMAL, nullptr);
}

std::uint64_t creation_time(HANDLE process) {
  FILETIME created{}, exited{}, kernel{}, user{};
  if (!::GetProcessTimes(process, &created, &exited, &kernel, &user)) return 0;
  return (static_cast<std::uint64_t>(created.dwHighDateTime) << 32) | created.dwLowDateTime;
}

// A whole note: named by a process id alone (one being written has a suffix).
bool is_note(const fs::path& file) {
  const std::string name = file.filename().string();
  return !name.empty() && name.find_first_not_of("0123456789") == std::string::npos;
}

// The process a note names, open, when it is still the one that wrote the
// note (a reused id names another) and has not ended.
platform::Handle live_process(const fs::path& note) {
  const DWORD pid = static_cast<DWORD>(std::stoul(note.filename().string()));
  std::ifstream in(note);
  std::uint64_t created = 0;
  in >> created;
  platform::Handle process(
      ::OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION | SYNCHRONIZE | PROCESS_TERMINATE, FALSE, pid));
  if (!process || creation_time(process.get()) != created || ::WaitForSingleObject(process.get(), 0) != WAIT_TIMEOUT)
    return platform::Handle();
  return process;
}

}  // namespace

std::vector<std::string> temp_dir_variables(const std::string& dir) { return {"TMP=" + dir, "TEMP=" + dir}; }

struct Harness::State {
  fs::path stdout_file;
  platform::Handle process;
  DWORD pid = 0;
  std::uint64_t created = 0;
  platform::Handle reader;
  bool terminated = false;
  bool ended = false;
  std::string error;
};

std::vector<std::string> RunMarker::variables() const { return {"QUON_FAULT_PROCESS_DIR=" + notes_.string()}; }

std::vector<int> RunMarker::alive_now(const Harness& harness) const {
  // The run's processes by creation time: the harness, the live noted ones,
  // then every live process whose parent is one of them and that was created
  // after it (a parent id alone may name an earlier process that had the id).
  std::map<DWORD, std::uint64_t> run{{harness.state_->pid, harness.state_->created}};
  std::error_code ec;
  for (auto it = fs::directory_iterator(notes_, ec); !ec && it != fs::directory_iterator(); it.increment(ec))
    if (is_note(it->path()))
      if (auto process = live_process(it->path())) run[::GetProcessId(process.get())] = creation_time(process.get());
  struct Live {
    DWORD pid, parent;
    std::uint64_t created;
  };
  std::vector<Live> live;
  platform::Handle snapshot(::CreateToolhelp32Snapshot(TH32CS_SNAPPROCESS, 0));
  PROCESSENTRY32W entry{};
  entry.dwSize = sizeof entry;
  for (BOOL more = snapshot && ::Process32FirstW(snapshot.get(), &entry); more;
       more = ::Process32NextW(snapshot.get(), &entry)) {
    platform::Handle process(::OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION | SYNCHRONIZE, FALSE, entry.th32ProcessID));
    if (process && ::WaitForSingleObject(process.get(), 0) == WAIT_TIMEOUT)
      live.push_back({entry.th32ProcessID, entry.th32ParentProcessID, creation_time(process.get())});
  }
  for (bool grew = true; grew;) {
    grew = false;
    for (const Live& p : live) {
      const auto parent = run.find(p.parent);
      if (!run.contains(p.pid) && parent != run.end() && p.created >= parent->second) {
        run[p.pid] = p.created;
        grew = true;
      }
    }
  }
  std::vector<int> alive;
  for (const Live& p : live)
    if (p.pid != harness.state_->pid && run.contains(p.pid) && run[p.pid] == p.created)
      alive.push_back(static_cast<int>(p.pid));
  return alive;
}

void RunMarker::end_survivors(const Harness& harness) const {
  for (int pid : alive_now(harness))
    if (platform::Handle process{::OpenProcess(PROCESS_TERMINATE, FALSE, static_cast<DWORD>(pid))})
      ::TerminateProcess(process.get(), 1);
}

Harness::Harness(const fs::path& program, const std::vector<std::string>& args,
                 const std::vector<std::string>& variables, const fs::path& stdout_file, const fs::path& stderr_file)
    : state_(std::make_unique<State>()) {
  state_->stdout_file = stdout_file;
  use_own_console();
  platform::Handle in(inheritable_file(L"NUL", GENERIC_READ, OPEN_EXISTING));
  platform::Handle err(inheritable_file(stderr_file, GENERIC_WRITE, CREATE_ALWAYS));
  platform::Handle out;
  if (stdout_file.empty()) {
    SECURITY_ATTRIBUTES inheritable{sizeof inheritable, nullptr, TRUE};
    HANDLE r = nullptr, w = nullptr;
    if (::CreatePipe(&r, &w, &inheritable, 0)) {
      state_->reader = platform::Handle(r);
      out = platform::Handle(w);
      ::SetHandleInformation(r, HANDLE_FLAG_INHERIT, 0);
    }
  } else {
    out = platform::Handle(inheritable_file(stdout_file, GENERIC_WRITE, CREATE_ALWAYS));
  }
  if (!in || !out || !err) {
    state_->error = platform::describe("open", "the harness's standard handles", ::GetLastError());
    return;
  }
  std::wstring line = L"\"" + program.native() + L"\"";
  for (const auto& a : args) platform::append_quoted_argument(line, platform::to_utf16(a).value_or(L""));
  std::wstring block = test_support::environment_block(variables);
  STARTUPINFOW info{};
  info.cb = sizeof info;
  info.dwFlags = STARTF_USESTDHANDLES;
  info.hStdInput = in.get();
  info.hStdOutput = out.get();
  info.hStdError = err.get();
  PROCESS_INFORMATION pi{};
  // This test starts nothing else meanwhile: the inheritable handles made
  // above are the only ones it can pass on.
  if (const DWORD code =
          platform::start_process(program.c_str(), line, true, CREATE_UNICODE_ENVIRONMENT, block.data(), &info, &pi)) {
    state_->error = platform::describe("CreateProcessW", platform::to_utf8(program.native()), code);
    return;
  }
  ::CloseHandle(pi.hThread);
  state_->process = platform::Handle(pi.hProcess);
  state_->pid = pi.dwProcessId;
  state_->created = creation_time(pi.hProcess);
}

Harness::~Harness() {
  if (state_->process && !state_->ended) {
    ::TerminateProcess(state_->process.get(), 1);
    ::WaitForSingleObject(state_->process.get(), INFINITE);
  }
}

const std::string& Harness::start_error() const { return state_->error; }

// Wine drops a console event that reaches a program still starting up: sent
// in the harness's first 100 ms or so, neither its handler nor the default
// action ran, and the run went on. So the event waits until the harness runs
// its own code, which its report's first line shows (at most 10 s).
void Harness::interrupt() {
  std::error_code ec;
  for (int i = 0; i < 1000 && !state_->stdout_file.empty() && fs::file_size(state_->stdout_file, ec) == 0; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  ::GenerateConsoleCtrlEvent(CTRL_C_EVENT, 0);
}

void Harness::terminate() {
  state_->terminated = true;
  ::TerminateProcess(state_->process.get(), 1);
}

void Harness::kill() { terminate(); }

bool Harness::terminate_is_handled() { return false; }

std::string Harness::send_posix_signal(const std::string& name) { return "no POSIX signal " + name + " on Windows"; }

bool Harness::has_posix_signals() { return false; }

void Harness::close_output_reader() { state_->reader = platform::Handle(); }

std::optional<Ending> Harness::wait(std::chrono::seconds limit) {
  if (!state_->process) return std::nullopt;
  if (::WaitForSingleObject(state_->process.get(), static_cast<DWORD>(limit.count() * 1000)) != WAIT_OBJECT_0)
    return std::nullopt;  // the destructor ends it
  state_->ended = true;
  DWORD code = 0;
  ::GetExitCodeProcess(state_->process.get(), &code);
  Ending ending;
  char text[40];
  std::snprintf(text, sizeof text, "exit code %lu (0x%08lX)", static_cast<unsigned long>(code),
                static_cast<unsigned long>(code));
  ending.text = text;
  // Ctrl+C before the harness watches for it ends it with STATUS_CONTROL_C_EXIT.
  if (state_->terminated || (code & 0xC0000000u) == 0xC0000000u) ending.forced = true;
  else ending.exit_code = static_cast<int>(code);
  return ending;
}

}  // namespace harness_os
