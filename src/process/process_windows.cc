// The child-process runner on Windows. Each child starts suspended in a job
// object of its own (kill-on-close), inherits exactly its three standard
// handles (an explicit handle list, so pipes made by another thread never
// leak into it), and writes into overlapped named pipes that one loop drains
// together with the wait for the child's exit.
#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <windows.h>

#include <algorithm>
#include <atomic>
#include <cwchar>
#include <iterator>
#include <limits>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string_view>

#include "platform/printable.h"
#include "platform/win32.h"
#include "process/process.h"
#include "process/shared.h"

namespace process {

void detail::end_tree(ChildTree tree) { ::TerminateJobObject(reinterpret_cast<HANDLE>(tree), 1); }

namespace {

using Clock = std::chrono::steady_clock;

using platform::Handle;
using platform::to_utf8;

// Windows has no symbolic error names in its messages: `kind` stays empty.
platform::Error os_error(std::string operation, std::string object, DWORD code) {
  return platform::os_error(std::move(operation), std::move(object), static_cast<int>(code));
}

std::string program_text(const Command& c) { return to_utf8(c.program().native()); }

// ---- command line -------------------------------------------------------------

// The program name is read differently (quotes delimit, backslashes are
// literal), and a path cannot hold a quote: it is always quoted as it is.
std::optional<platform::Error> command_line(const Command& c, std::wstring& line) {
  line = L"\"" + c.program().native() + L"\"";
  const auto& args = c.arguments();
  for (std::size_t i = 0; i < args.size(); ++i) {
    const std::optional<std::wstring> wide = platform::to_utf16(args[i]);
    if (!wide)
      return os_error("convert argument " + std::to_string(i + 1) + " of " + program_text(c) + " to UTF-16", "",
                      ERROR_NO_UNICODE_TRANSLATION);
    platform::append_quoted_argument(line, *wide);
  }
  return std::nullopt;
}

// ---- environment --------------------------------------------------------------

using platform::compare_variable_names;
using platform::variable_name;

// One variable the command adds, as "NAME=value", and its place among them.
struct Addition {
  std::wstring entry;
  std::size_t name_size;
  std::size_t order;
  std::wstring_view name() const { return std::wstring_view(entry).substr(0, name_size); }
};

// The command's additions in UTF-16, sorted by name, one of each name: the
// later of equal names (compared as the system compares them) wins.
platform::Result<std::vector<Addition>> sorted_additions(const Command& c) {
  std::vector<Addition> additions;
  for (const auto& [n, v] : c.environment_additions()) {
    const std::optional<std::wstring> name = platform::to_utf16(n), value = platform::to_utf16(v);
    if (!name || !value)
      return os_error("convert environment variable " + n + " for " + program_text(c) + " to UTF-16", "",
                      ERROR_NO_UNICODE_TRANSLATION);
    additions.push_back({*name + L"=" + *value, name->size(), additions.size()});
  }
  // By name, the latest of equal names first; then keep that one of each name.
  std::sort(additions.begin(), additions.end(), [](const Addition& a, const Addition& b) {
    const int order = compare_variable_names(a.name(), b.name());
    return order != 0 ? order < 0 : a.order > b.order;
  });
  additions.erase(std::unique(additions.begin(), additions.end(),
                              [](const Addition& a, const Addition& b) {
                                return compare_variable_names(a.name(), b.name()) == 0;
                              }),
                  additions.end());
  return additions;
}

// Our environment with the additions applied (an addition replaces a variable
// whose name differs only in letter case; among additions the later wins),
// sorted by name as the system expects, as a double-NUL-terminated block.
// Additions are sorted once and looked up by binary search: n log n however
// many there are.
std::optional<platform::Error> environment_block(const Command& c, std::wstring& block) {
  platform::Result<std::vector<Addition>> sorted = sorted_additions(c);
  if (!sorted) return std::move(sorted).error();
  std::vector<Addition>& additions = *sorted;
  std::vector<std::wstring> entries;
  if (wchar_t* inherited = ::GetEnvironmentStringsW()) {
    for (const wchar_t* e = inherited; *e; e += std::wcslen(e) + 1) {
      const std::wstring_view entry(e);
      const std::wstring_view entry_name = variable_name(entry);
      const auto at = std::lower_bound(additions.begin(), additions.end(), entry_name,
                                       [](const Addition& a, std::wstring_view n) {
                                         return compare_variable_names(a.name(), n) < 0;
                                       });
      const bool replaced = at != additions.end() && compare_variable_names(at->name(), entry_name) == 0;
      if (!replaced) entries.emplace_back(entry);
    }
    ::FreeEnvironmentStringsW(inherited);
  }
  for (auto& a : additions) entries.push_back(std::move(a.entry));
  // Hidden entries first, as the system keeps them; then by name.
  std::stable_sort(entries.begin(), entries.end(), [](const std::wstring& a, const std::wstring& b) {
    const bool hidden_a = a.starts_with(L'='), hidden_b = b.starts_with(L'=');
    if (hidden_a != hidden_b) return hidden_a;
    return compare_variable_names(variable_name(a), variable_name(b)) < 0;
  });
  block.clear();
  for (const auto& e : entries) {
    block += e;
    block += L'\0';
  }
  if (entries.empty()) block += L'\0';
  block += L'\0';
  return std::nullopt;
}

// ---- pipes --------------------------------------------------------------------

// An output pipe: our end reads with overlapped I/O, the child's end is an
// ordinary inheritable handle. Anonymous pipes cannot do overlapped I/O, so
// this is a named pipe with a name unique to this process and call.
std::optional<platform::Error> make_output_pipe(Handle& read_end, Handle& write_end) {
  static std::atomic<unsigned long long> counter{0};
  const std::wstring name = L"\\\\.\\pipe\\handoff-process-" + std::to_wstring(::GetCurrentProcessId()) + L"-" +
                            std::to_wstring(counter.fetch_add(1));
  read_end = Handle(::CreateNamedPipeW(name.c_str(), PIPE_ACCESS_INBOUND | FILE_FLAG_OVERLAPPED |
                                                         FILE_FLAG_FIRST_PIPE_INSTANCE,
                                       PIPE_TYPE_BYTE | PIPE_READMODE_BYTE | PIPE_WAIT | PIPE_REJECT_REMOTE_CLIENTS, 1,
                                       0, 1 << 20, 0, nullptr));
  if (!read_end) return os_error("CreateNamedPipeW", to_utf8(name), ::GetLastError());
  SECURITY_ATTRIBUTES inheritable{sizeof(SECURITY_ATTRIBUTES), nullptr, TRUE};
  write_end = Handle(::CreateFileW(name.c_str(), GENERIC_WRITE, 0, &inheritable, OPEN_EXISTING,
                                   FILE_ATTRIBUTE_NORMAL, nullptr));
  if (!write_end) return os_error("CreateFileW", to_utf8(name), ::GetLastError());
  return std::nullopt;
}

// Reads one output pipe (which it owns), one overlapped read at a time: into
// `sink` up to the output limit, then into nothing (the rest is dropped).
// `sink` never reserves more than the limit. A read that fails, other than
// at the pipe's end, empties `sink` and closes the pipe: nothing reads it
// any more, and a child that writes on is told so instead of blocking.
class Reader {
 public:
  Reader(Handle pipe, OutputStream stream, std::optional<std::size_t> limit, std::string& sink)
      : pipe_(std::move(pipe)),
        stream_(stream),
        limit_(limit.value_or(std::numeric_limits<std::size_t>::max())),
        sink_(sink),
        event_(::CreateEventW(nullptr, TRUE, FALSE, nullptr)) {
    open_ = static_cast<bool>(event_);
    if (open_) start();
  }
  ~Reader() {
    if (pending_) {
      ::CancelIoEx(pipe_.get(), &overlapped_);
      DWORD n = 0;
      ::GetOverlappedResult(pipe_.get(), &overlapped_, &n, TRUE);  // the buffer must outlive the read
    }
  }
  Reader(const Reader&) = delete;
  Reader& operator=(const Reader&) = delete;

  bool open() const { return open_; }
  // Whether the stream delivered more than the limit.
  bool over() const { return over_; }
  HANDLE event() const { return event_.get(); }

  // Takes a completed read, if any, and starts the next; false once the
  // stream has ended or failed.
  bool collect() {
    while (open_ && pending_ && HasOverlappedIoCompleted(&overlapped_)) {
      DWORD n = 0;
      pending_ = false;
      if (!::GetOverlappedResult(pipe_.get(), &overlapped_, &n, FALSE)) {
        end(::GetLastError());
        break;
      }
      keep(n);
      start();
    }
    return open_;
  }

 private:
  void start() {
    if (const int injected = detail::injected_read_failure(stream_, received_)) {
      end(static_cast<DWORD>(injected));
      return;
    }
    overlapped_ = OVERLAPPED{};
    overlapped_.hEvent = event_.get();
    if (::ReadFile(pipe_.get(), buffer_.get(), kSize, nullptr, &overlapped_) || ::GetLastError() == ERROR_IO_PENDING)
      pending_ = true;  // completion (even an immediate one) is reported through the event
    else
      end(::GetLastError());
  }

  // The first bytes up to the limit; the sink grows by doubling, but never
  // past the limit.
  void keep(DWORD n) {
    received_ += n;
    const std::size_t room = limit_ - std::min(limit_, sink_.size());
    const std::size_t taken = std::min<std::size_t>(n, room);
    if (sink_.size() + taken > sink_.capacity())
      sink_.reserve(std::min(limit_, std::max(sink_.size() + taken, sink_.capacity() * 2)));
    sink_.append(buffer_.get(), taken);
    if (n > room) over_ = true;
  }

  // ERROR_BROKEN_PIPE: every writer has closed its end. Anything else is a
  // failed read.
  void end(DWORD code) {
    open_ = false;
    if (code == ERROR_BROKEN_PIPE) return;
    sink_ = std::string();
    pipe_.reset();
  }

  static constexpr DWORD kSize = 1 << 16;
  Handle pipe_;
  OutputStream stream_;
  std::size_t limit_;  // the size type's maximum without a limit
  std::string& sink_;
  Handle event_;
  OVERLAPPED overlapped_{};
  std::unique_ptr<char[]> buffer_ = std::make_unique<char[]>(kSize);
  std::size_t received_ = 0;
  bool open_ = false;
  bool pending_ = false;
  bool over_ = false;
};

// ---- jobs ---------------------------------------------------------------------

// Processes alive in `job` other than `child`, each as "pid (image name)".
std::vector<std::string> job_members(HANDLE job, DWORD child) {
  std::vector<std::string> found;
  // Room for a generous number of ids; a larger job is reported in part.
  constexpr DWORD kMax = 256;
  std::vector<char> storage(sizeof(JOBOBJECT_BASIC_PROCESS_ID_LIST) + kMax * sizeof(ULONG_PTR));
  auto* list = reinterpret_cast<JOBOBJECT_BASIC_PROCESS_ID_LIST*>(storage.data());
  if (!::QueryInformationJobObject(job, JobObjectBasicProcessIdList, list, static_cast<DWORD>(storage.size()),
                                   nullptr) &&
      ::GetLastError() != ERROR_MORE_DATA)
    return found;
  for (DWORD i = 0; i < list->NumberOfProcessIdsInList && i < kMax; ++i) {
    const auto pid = static_cast<DWORD>(list->ProcessIdList[i]);
    if (pid == child) continue;
    std::string name = "?";
    if (Handle p{::OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, pid)}) {
      wchar_t path[MAX_PATH * 4];
      DWORD size = static_cast<DWORD>(std::size(path));
      if (::QueryFullProcessImageNameW(p.get(), 0, path, &size)) {
        std::wstring_view image(path, size);
        name = to_utf8(image.substr(image.find_last_of(L"\\/") + 1));
      }
    }
    // Escaped: the name is the process's own choice (its file name), and
    // must not break or forge a line of the report.
    found.push_back(std::to_string(pid) + " (" + platform::printable(name) + ")");
  }
  return found;
}

// Ends every process in the job. With `report`, first notes there who other
// than the child was still in it.
void end_job(HANDLE job, DWORD child, std::string* report) {
  if (report)
    for (const auto& member : job_members(job, child)) detail::append_leftover(*report, member);
  ::TerminateJobObject(job, 1);
}

struct Started {
  Handle job;
  Handle process;
  DWORD pid = 0;
};

// A job that ends whatever is left in it when it is closed, and ends a
// crashing child instead of leaving it waiting on an error dialog.
std::optional<platform::Error> make_job(Handle& job) {
  job = Handle(::CreateJobObjectW(nullptr, nullptr));
  if (!job) return os_error("CreateJobObjectW", "", ::GetLastError());
  JOBOBJECT_EXTENDED_LIMIT_INFORMATION limits{};
  limits.BasicLimitInformation.LimitFlags =
      JOB_OBJECT_LIMIT_KILL_ON_JOB_CLOSE | JOB_OBJECT_LIMIT_DIE_ON_UNHANDLED_EXCEPTION;
  if (!::SetInformationJobObject(job.get(), JobObjectExtendedLimitInformation, &limits, sizeof limits))
    return os_error("SetInformationJobObject", "", ::GetLastError());
  return std::nullopt;
}

// The attributes of one start: only the three standard handles are
// inherited, and the child is created inside its job where the system can
// (Windows 10 and later): if this process dies between the creation and the
// assignment, kill-on-close still ends it. Without that a child created
// suspended but never assigned would outlive us, suspended and in no job;
// older systems refuse it, and the assignment is then the only one. The
// list points into this object, so it stays where it is made.
class StartAttributes {
 public:
  StartAttributes(HANDLE in, HANDLE out, HANDLE err, HANDLE job) : inherited_{in, out, err}, jobs_{job} {}
  StartAttributes(const StartAttributes&) = delete;
  StartAttributes& operator=(const StartAttributes&) = delete;
  ~StartAttributes() {
    if (list_) ::DeleteProcThreadAttributeList(list_);
  }

  std::optional<platform::Error> init() {
    SIZE_T size = 0;
    ::InitializeProcThreadAttributeList(nullptr, 2, 0, &size);
    storage_ = std::make_unique<char[]>(size);
    auto* list = reinterpret_cast<LPPROC_THREAD_ATTRIBUTE_LIST>(storage_.get());
    if (!::InitializeProcThreadAttributeList(list, 2, 0, &size))
      return os_error("InitializeProcThreadAttributeList", "", ::GetLastError());
    list_ = list;
    if (!::UpdateProcThreadAttribute(list_, 0, PROC_THREAD_ATTRIBUTE_HANDLE_LIST, inherited_, sizeof inherited_,
                                     nullptr, nullptr))
      return os_error("UpdateProcThreadAttribute", "", ::GetLastError());
    created_in_job_ =
        ::UpdateProcThreadAttribute(list_, 0, PROC_THREAD_ATTRIBUTE_JOB_LIST, jobs_, sizeof jobs_, nullptr, nullptr);
    return std::nullopt;
  }

  LPPROC_THREAD_ATTRIBUTE_LIST list() const { return list_; }
  bool created_in_job() const { return created_in_job_; }

 private:
  HANDLE inherited_[3];
  HANDLE jobs_[1];
  std::unique_ptr<char[]> storage_;
  LPPROC_THREAD_ATTRIBUTE_LIST list_ = nullptr;
  bool created_in_job_ = false;
};

// Lets the suspended child run, in its job before it runs a single
// instruction (so nothing it starts can escape the job). On failure the
// child is ended and waited for.
std::optional<platform::Error> release_into_job(const Command& c, Started& started, HANDLE thread,
                                                bool created_in_job) {
  if (!created_in_job && !::AssignProcessToJobObject(started.job.get(), started.process.get())) {
    const DWORD code = ::GetLastError();
    ::TerminateProcess(started.process.get(), 1);
    ::WaitForSingleObject(started.process.get(), INFINITE);
    return os_error("AssignProcessToJobObject", program_text(c), code);
  }
  if (::ResumeThread(thread) == static_cast<DWORD>(-1)) {
    const DWORD code = ::GetLastError();
    ::TerminateJobObject(started.job.get(), 1);
    ::WaitForSingleObject(started.process.get(), INFINITE);
    return os_error("ResumeThread", program_text(c), code);
  }
  return std::nullopt;
}

std::optional<platform::Error> start(const Command& c, HANDLE in, HANDLE out, HANDLE err, Started& started) {
  std::wstring line, block;
  if (auto e = command_line(c, line)) return e;
  if (auto e = environment_block(c, block)) return e;
  if (auto e = make_job(started.job)) return e;
  StartAttributes attributes(in, out, err, started.job.get());
  if (auto e = attributes.init()) return e;

  STARTUPINFOEXW info{};
  info.StartupInfo.cb = sizeof info;
  info.StartupInfo.dwFlags = STARTF_USESTDHANDLES;
  info.StartupInfo.hStdInput = in;
  info.StartupInfo.hStdOutput = out;
  info.StartupInfo.hStdError = err;
  info.lpAttributeList = attributes.list();
  PROCESS_INFORMATION pi{};
  // Starts wait while a program file is being written (ProgramWriteLock), as
  // on POSIX: a program is never started half-written. A start the system
  // lost is tried again (platform::start_process).
  std::shared_lock gate(detail::spawn_gate());
  const DWORD start_error =
      platform::start_process(c.program().c_str(), line, true,
                              CREATE_SUSPENDED | CREATE_UNICODE_ENVIRONMENT | EXTENDED_STARTUPINFO_PRESENT,
                              block.data(), &info.StartupInfo, &pi);
  gate.unlock();
  if (start_error != ERROR_SUCCESS) return os_error("CreateProcessW", program_text(c), start_error);
  started.process = Handle(pi.hProcess);
  started.pid = pi.dwProcessId;
  Handle thread(pi.hThread);
  return release_into_job(c, started, thread.get(), attributes.created_in_job());
}

// The wait for one started child: both pipes read to their end (or given up
// on after the grace) and the child's exit seen, with the time limit, the
// output limit and the grace acted on as they come due. Each round: act on
// what is due, wait until something happens or comes due, take what happened.
class Wait {
 public:
  Wait(const Command& command, Started& child, Handle out_r, Handle err_r)
      : child_(child),
        out_(std::move(out_r), OutputStream::standard_output, command.max_output(), result_.stdout_bytes),
        err_(std::move(err_r), OutputStream::standard_error, command.max_output(), result_.stderr_bytes) {
    if (command.limit()) deadline_ = Clock::now() + *command.limit();
  }

  // Until both pipes are done and the child has exited; the error of the
  // wait when it failed (the job is ended then and the child gone).
  DWORD until_done() {
    while (out_.open() || err_.open() || !exited_) {
      const auto now = Clock::now();
      if (!act_on_time(now)) break;
      if (const DWORD error = sleep(now)) return error;
      take();
    }
    return ERROR_SUCCESS;
  }

  // The result but the exit code, once the child has exited: whatever it
  // left in its job is ended and reported even when it does not hold the
  // pipes, so a run leaves no process behind.
  RunResult result() {
    if (!killed_) end_job(child_.job.get(), child_.pid, &result_.leftovers);
    return std::move(result_);
  }

 private:
  // The time limit and the grace after the exit. False once the grace has
  // passed for a job ended already: what it left is read, the rest given up.
  bool act_on_time(Clock::time_point now) {
    if (!exited_ && deadline_ && now >= *deadline_ && !killed_) {
      end(nullptr);
      result_.timed_out = true;
    }
    if (exited_ && (out_.open() || err_.open())) {
      if (!stop_reading_at_) stop_reading_at_ = now + output_grace;
      if (now >= *stop_reading_at_) {
        if (killed_) return false;
        // The child is gone; whoever still holds the pipes is in its job.
        result_.output_held_open = true;
        end(&result_.leftovers);
        stop_reading_at_ = now + output_grace;
      }
    }
    return true;
  }

  // Waits for a read, the child's exit, or the next moment something is due
  // (the limit or the grace's end); the error when the wait failed.
  DWORD sleep(Clock::time_point now) {
    DWORD timeout_ms = INFINITE;
    auto until = [&](Clock::time_point t) {
      const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(t - now).count() + 1;
      timeout_ms = std::min(timeout_ms, static_cast<DWORD>(std::max<long long>(ms, 0)));
    };
    if (!exited_ && deadline_ && !killed_) until(*deadline_);
    if (stop_reading_at_) until(*stop_reading_at_);
    HANDLE waits[3];
    DWORD n = 0;
    if (out_.open()) waits[n++] = out_.event();
    if (err_.open()) waits[n++] = err_.event();
    if (!exited_) waits[n++] = child_.process.get();
    if (::WaitForMultipleObjects(n, waits, FALSE, timeout_ms) != WAIT_FAILED) return ERROR_SUCCESS;
    const DWORD code = ::GetLastError();
    ::TerminateJobObject(child_.job.get(), 1);
    ::WaitForSingleObject(child_.process.get(), INFINITE);
    return code;
  }

  // Takes completed reads, acts on the output limit, and looks for the exit.
  void take() {
    out_.collect();
    err_.collect();
    if (!result_.output_over_limit && (out_.over() || err_.over())) {
      // As at the time limit; what still comes is read and dropped.
      result_.output_over_limit = out_.over() ? OutputStream::standard_output : OutputStream::standard_error;
      if (!killed_) end(nullptr);
    }
    if (!exited_) exited_ = ::WaitForSingleObject(child_.process.get(), 0) == WAIT_OBJECT_0;
  }

  void end(std::string* report) {
    end_job(child_.job.get(), child_.pid, report);
    killed_ = true;
  }

  Started& child_;
  RunResult result_;  // before the readers, which fill its streams
  Reader out_, err_;
  std::optional<Clock::time_point> deadline_, stop_reading_at_;
  bool exited_ = false, killed_ = false;
};

}  // namespace

platform::Result<RunResult> run(const Command& command) {
  Handle out_r, out_w, err_r, err_w, in_r, in_w;
  if (auto e = make_output_pipe(out_r, out_w)) return *e;
  if (auto e = make_output_pipe(err_r, err_w)) return *e;
  SECURITY_ATTRIBUTES inheritable{sizeof(SECURITY_ATTRIBUTES), nullptr, TRUE};
  {
    HANDLE r = nullptr, w = nullptr;
    if (!::CreatePipe(&r, &w, &inheritable, 0)) return os_error("CreatePipe", "", ::GetLastError());
    in_r = Handle(r);
    in_w = Handle(w);
    ::SetHandleInformation(w, HANDLE_FLAG_INHERIT, 0);  // only the read end is the child's
  }
  Started child;
  if (auto e = start(command, in_r.get(), out_w.get(), err_w.get(), child)) return *e;
  detail::Registration registered;
  registered.enter(detail::next_run_serial(), reinterpret_cast<detail::ChildTree>(child.job.get()));
  // Only the child holds these now; standard input reads end of file.
  in_r.reset();
  in_w.reset();
  out_w.reset();
  err_w.reset();
  Wait wait(command, child, std::move(out_r), std::move(err_r));
  if (const DWORD error = wait.until_done()) return os_error("WaitForMultipleObjects", "", error);
  RunResult result = wait.result();
  DWORD code = 0;
  if (!::GetExitCodeProcess(child.process.get(), &code))
    return os_error("GetExitCodeProcess", program_text(command), ::GetLastError());
  result.exit_code = static_cast<int>(code);
  return result;
}

// Every child runs in a job of its own, which holds its descendants whatever
// they do to their process tree: nothing to adopt, and nothing can escape.
std::optional<platform::Error> adopt_orphans(bool) { return std::nullopt; }

LeakControl leak_control() { return LeakControl::job; }

// A job holds exactly its run's processes: nothing is ever unattributed.
void end_remaining_orphans() {}

}  // namespace process
