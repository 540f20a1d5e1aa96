/*
 * Carries out the helpers with Win32 calls and MSXML. The Child constructor builds the standard
 * handles, a job and an environment, starts the program suspended, and lets it run only once it is
 * in the job. State then holds the handles: wait and the destructor watch the process but end the
 * whole job, while interrupt goes through a separate helper program. The id is stored last, so an
 * id of -1 tells the other methods that no child was started. parse_xml loads the bytes into a COM
 * document and copies its nodes into XmlElement values.
 */
#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <windows.h>
#include <msxml2.h>

#include <algorithm>
#include <cstdlib>
#include <cwchar>

#include "helpers/test_support.h"
#include "helpers/windows_child.h"
#include "platform/win32.h"
#include "process/process.h"

namespace test_support {

bool has_ended(int pid, std::chrono::system_clock::time_point alive_at) {
  // SYNCHRONIZE is needed for the wait below, the query right for the creation time.
  platform::Handle process(::OpenProcess(SYNCHRONIZE | PROCESS_QUERY_LIMITED_INFORMATION, FALSE, static_cast<DWORD>(pid)));
  if (!process) return true;  // no such process (any more)
  FILETIME created{}, exited{}, kernel{}, user{};
  // With alive_at 12:00:05, a process created at 12:00:09 cannot be the one meant. max(), which
  // the one-argument wait_until_gone passes, leaves this test out, and so do times that cannot be
  // read; then the wait below decides.
  if (alive_at != std::chrono::system_clock::time_point::max() &&
      ::GetProcessTimes(process.get(), &created, &exited, &kernel, &user) && from_filetime(created) > alive_at)
    return true;  // the id was given to a later process: ours has ended
  // An ended process can still be opened while someone holds a handle to it, but its object is
  // signalled. The limit of 0 only looks and does not wait.
  return ::WaitForSingleObject(process.get(), 0) == WAIT_OBJECT_0;
}

// Drops a "\r" only when "\n" comes right after it, so "a\r\r\nb" becomes "a\r\nb": just the one
// added character goes, and a "\r" the program wrote itself stays, also at the end of the text.
std::string with_plain_line_ends(std::string text) {
  std::string plain;
  plain.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i)
    if (!(text[i] == '\r' && i + 1 < text.size() && text[i + 1] == '\n')) plain += text[i];
  return plain;
}

namespace {

// TRUE tells the system that the event is dealt with, so the default handler, which would end the
// process, is not reached. Other events, such as closing the console, give FALSE and go on to it.
BOOL WINAPI ignore_event(DWORD ctrl_type) { return ctrl_type == CTRL_C_EVENT || ctrl_type == CTRL_BREAK_EVENT; }

}  // namespace

void set_variable(const std::string& name, const char* value) { ::_putenv_s(name.c_str(), value ? value : ""); }

void ignore_interrupts() { ::SetConsoleCtrlHandler(ignore_event, TRUE); }

// ---- Child --------------------------------------------------------------------

struct Child::State {
  platform::Handle job, process, reader;
  int pid = -1;
  // Set by wait, whichever way it finishes. After that interrupt and wait refuse, and the
  // destructor has nothing left to end.
  bool ended = false;
  std::string error;
};

namespace {

using platform::Handle;

// The handle must be inheritable to be listed for the child. The wide sharing lets a test read or
// delete the file while the child still has it open; writing starts from an empty file.
Handle open_for_child(const std::filesystem::path& path, bool write) {
  SECURITY_ATTRIBUTES inheritable{sizeof(SECURITY_ATTRIBUTES), nullptr, TRUE};
  return Handle(::CreateFileW(path.c_str(), write ? GENERIC_WRITE : GENERIC_READ,
                              FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, &inheritable,
                              write ? CREATE_ALWAYS : OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr));
}

}  // namespace

Child::Child(const std::filesystem::path& program, const std::vector<std::string>& args,
             const std::vector<std::string>& env_additions, const std::optional<std::filesystem::path>& out_file,
             const std::filesystem::path& err_file, bool reader_gone_at_start)
    : state_(std::make_unique<State>()) {
  // Every failure names its step; a half-started child is ended.
  state_->error = [&]() -> std::string {
    // Reads GetLastError when called, so it must come right after the failed call, before another
    // one can change the code.
    auto fail = [](std::string_view operation, const std::string& object) {
      return platform::describe(operation, object, ::GetLastError());
    };
    Handle in = open_for_child(L"NUL", false);
    if (!in) return fail("CreateFileW", "NUL");
    Handle out;
    if (out_file) {
      out = open_for_child(*out_file, true);
      if (!out) return fail("CreateFileW", out_file->string());
    } else {
      SECURITY_ATTRIBUTES inheritable{sizeof(SECURITY_ATTRIBUTES), nullptr, TRUE};
      HANDLE r = nullptr, w = nullptr;
      if (!::CreatePipe(&r, &w, &inheritable, 0)) return fail("CreatePipe", "for standard output");
      state_->reader = Handle(r);
      // Local to this function on purpose: our copy of the writing end closes on return, while the
      // reading end lives on in State.
      out = Handle(w);
      ::SetHandleInformation(r, HANDLE_FLAG_INHERIT, 0);  // the child holds the writing end only
      if (reader_gone_at_start) state_->reader = Handle();
    }
    Handle err = open_for_child(err_file, true);
    if (!err) return fail("CreateFileW", err_file.string());

    state_->job = Handle(::CreateJobObjectW(nullptr, nullptr));
    if (!state_->job) return fail("CreateJobObjectW", "");
    JOBOBJECT_EXTENDED_LIMIT_INFORMATION limits{};
    // Closing the last handle to the job ends whatever is still in it, so descendants that outlive
    // the child go when State does.
    limits.BasicLimitInformation.LimitFlags = JOB_OBJECT_LIMIT_KILL_ON_JOB_CLOSE;
    if (!::SetInformationJobObject(state_->job.get(), JobObjectExtendedLimitInformation, &limits, sizeof limits))
      return fail("SetInformationJobObject", "");

    // The program's path is quoted because it may hold spaces, at which the child would otherwise
    // split its first argument.
    std::wstring line = L"\"" + program.native() + L"\"";
    for (const auto& a : args) platform::append_quoted_argument(line, platform::to_utf16(a).value_or(L""));
    std::wstring block = environment_block(env_additions);

    // The first call only asks for the size: it fails as expected and fills in `size` for the
    // storage.
    SIZE_T size = 0;
    ::InitializeProcThreadAttributeList(nullptr, 1, 0, &size);
    auto storage = std::make_unique<char[]>(size);
    auto* attributes = reinterpret_cast<LPPROC_THREAD_ATTRIBUTE_LIST>(storage.get());
    if (!::InitializeProcThreadAttributeList(attributes, 1, 0, &size))
      return fail("InitializeProcThreadAttributeList", "");
    // Declared after `storage`, so it is destroyed first and the list is deleted while its memory
    // still exists.
    struct Cleanup {
      LPPROC_THREAD_ATTRIBUTE_LIST list;
      ~Cleanup() { ::DeleteProcThreadAttributeList(list); }
    } cleanup{attributes};
    // Only these three handles are passed on, though the start asks for inheritance; other
    // inheritable handles of the test process stay out of the child.
    HANDLE inherited[] = {in.get(), out.get(), err.get()};
    if (!::UpdateProcThreadAttribute(attributes, 0, PROC_THREAD_ATTRIBUTE_HANDLE_LIST, inherited, sizeof inherited,
                                     nullptr, nullptr))
      return fail("UpdateProcThreadAttribute", "");
    STARTUPINFOEXW info{};
    // The size of the extended structure, which goes with EXTENDED_STARTUPINFO_PRESENT below;
    // together they make the system look at the attribute list.
    info.StartupInfo.cb = sizeof info;
    info.StartupInfo.dwFlags = STARTF_USESTDHANDLES | STARTF_USESHOWWINDOW;
    info.StartupInfo.wShowWindow = SW_HIDE;
    info.StartupInfo.hStdInput = in.get();
    info.StartupInfo.hStdOutput = out.get();
    info.StartupInfo.hStdError = err.get();
    info.lpAttributeList = attributes;
    PROCESS_INFORMATION pi{};
    // A console of its own: a Ctrl+C event raised there reaches it and its
    // descendants, never us.
    if (const DWORD code = platform::start_process(
            program.c_str(), line, true,
            CREATE_SUSPENDED | CREATE_NEW_CONSOLE | CREATE_UNICODE_ENVIRONMENT | EXTENDED_STARTUPINFO_PRESENT,
            block.data(), &info.StartupInfo, &pi))
      return platform::describe("CreateProcessW", program.string(), code);
    state_->process = Handle(pi.hProcess);
    Handle thread(pi.hThread);
    // The child is still suspended here, so it cannot start a descendant before it belongs to the
    // job.
    if (!::AssignProcessToJobObject(state_->job.get(), pi.hProcess) || ::ResumeThread(thread.get()) == DWORD(-1)) {
      // The text is taken before the calls that follow can change the last error. The process may
      // not be in the job yet, so it is ended directly.
      std::string error = fail("start", program.string());
      ::TerminateProcess(pi.hProcess, 1);
      ::WaitForSingleObject(pi.hProcess, INFINITE);
      return error;
    }
    state_->pid = static_cast<int>(pi.dwProcessId);
    return "";
  }();
}

Child::~Child() {
  if (state_->pid > 0 && !state_->ended) {
    ::TerminateJobObject(state_->job.get(), 1);
    ::WaitForSingleObject(state_->process.get(), INFINITE);
  }
}

int Child::pid() const { return state_->pid; }

const std::string& Child::error() const { return state_->error; }

void Child::close_output_reader() { state_->reader = Handle(); }

std::string Child::interrupt() {
  if (state_->pid <= 0 || state_->ended) return "no child to interrupt";
  // Only a process attached to the child's console can raise Ctrl+C there,
  // and attaching would take ours away: a small helper does it.
  auto outcome = process::run(process::Command(CONSOLE_INTERRUPT).arg(std::to_string(state_->pid)));
  if (!outcome) return outcome.error().describe();
  const auto& r = outcome.value();
  if (r.exit_code != 0) return "console_interrupt " + std::to_string(state_->pid) + ": " + r.stderr_bytes;
  return "";
}

std::string Child::send_signal(const std::string& name) { return "no POSIX signal " + name + " on Windows"; }

bool has_posix_signals() { return false; }

std::string make_fifo_for_reading(const std::filesystem::path&, int& fd) {
  fd = -1;
  return "no FIFOs on Windows";
}

std::string take_fifo_text(int) { return ""; }

std::string make_null_device(const std::filesystem::path&) { return "no device nodes on Windows"; }

std::optional<Ending> Child::wait(std::chrono::milliseconds limit) {
  if (state_->pid <= 0 || state_->ended) return std::nullopt;
  // Set before waiting because both ways out leave the child ended. Only the child itself is
  // waited for; descendants may still run in the job.
  state_->ended = true;
  if (::WaitForSingleObject(state_->process.get(), static_cast<DWORD>(limit.count())) != WAIT_OBJECT_0) {
    ::TerminateJobObject(state_->job.get(), 1);
    ::WaitForSingleObject(state_->process.get(), INFINITE);
    return std::nullopt;
  }
  DWORD code = 0;
  ::GetExitCodeProcess(state_->process.get(), &code);
  // Codes above the range of int turn negative: 0xC000013A, the usual end by Ctrl+C, becomes
  // -1073741510.
  return Ending{static_cast<int>(code), std::nullopt};
}

// ---- XML ----------------------------------------------------------------------

namespace {

// Releases a COM interface when it goes out of scope.
template <typename T>
struct Com {
  T* p = nullptr;
  ~Com() {
    if (p) p->Release();
  }
  T* operator->() const { return p; }
  T** out() { return &p; }
};

struct Bstr {
  BSTR b = nullptr;
  ~Bstr() { ::SysFreeString(b); }
  // The length comes from the BSTR itself, not from a search for a NUL; a null one gives an empty
  // string.
  std::string utf8() const { return b ? platform::to_utf8(std::wstring_view(b, ::SysStringLen(b))) : std::string(); }
};

XmlElement element_of(IXMLDOMNode* node) {
  XmlElement e;
  Bstr name;
  node->get_nodeName(&name.b);
  e.tag = name.utf8();
  Com<IXMLDOMNamedNodeMap> attributes;
  long count = 0;
  if (node->get_attributes(attributes.out()) == S_OK && attributes.p) attributes->get_length(&count);
  for (long i = 0; i < count; ++i) {
    Com<IXMLDOMNode> a;
    if (attributes->get_item(i, a.out()) != S_OK) continue;
    Bstr n, v;
    a->get_nodeName(&n.b);
    a->get_text(&v.b);
    e.attributes.emplace_back(n.utf8(), v.utf8());
  }
  Com<IXMLDOMNodeList> children;
  count = 0;
  if (node->get_childNodes(children.out()) == S_OK) children->get_length(&count);
  for (long i = 0; i < count; ++i) {
    Com<IXMLDOMNode> c;
    if (children->get_item(i, c.out()) != S_OK) continue;
    DOMNodeType type = NODE_INVALID;
    c->get_nodeType(&type);
    if (type == NODE_ELEMENT) {
      e.children.push_back(element_of(c.p));
    } else if ((type == NODE_TEXT || type == NODE_CDATA_SECTION) && e.children.empty()) {
      Bstr t;
      c->get_text(&t.b);
      e.text += t.utf8();
    }
  }
  return e;
}

}  // namespace

std::optional<XmlElement> parse_xml(const std::string& xml, std::string& error) {
  const HRESULT init = ::CoInitializeEx(nullptr, COINIT_MULTITHREADED);
  // CoUninitialize must match each successful CoInitializeEx, also one that finds COM already
  // started, but not a failed one. Declared before the COM pointers, this runs after they are
  // released.
  struct Uninit {
    bool on;
    ~Uninit() {
      if (on) ::CoUninitialize();
    }
  } uninit{SUCCEEDED(init)};
  CLSID clsid;
  Com<IXMLDOMDocument> doc;
  if (FAILED(::CLSIDFromProgID(L"Msxml2.DOMDocument.6.0", &clsid)) ||
      FAILED(::CoCreateInstance(clsid, nullptr, CLSCTX_INPROC_SERVER, IID_IXMLDOMDocument,
                                reinterpret_cast<void**>(doc.out())))) {
    error = "MSXML 6 is not available";
    return std::nullopt;
  }
  // Makes load return only when the whole document has been read, so `loaded` and the tree are
  // final.
  doc->put_async(VARIANT_FALSE);
  // Without this, text made only of white space would be dropped from the tree.
  doc->put_preserveWhiteSpace(VARIANT_TRUE);
  // The bytes as they are, as a file reader gets them: the parser itself
  // reads the encoding declaration.
  SAFEARRAY* bytes = ::SafeArrayCreateVector(VT_UI1, 0, static_cast<ULONG>(xml.size()));
  void* data = nullptr;
  ::SafeArrayAccessData(bytes, &data);
  std::copy(xml.begin(), xml.end(), static_cast<char*>(data));
  ::SafeArrayUnaccessData(bytes);
  VARIANT source;
  ::VariantInit(&source);
  source.vt = VT_ARRAY | VT_UI1;
  // The variant owns the array from here on; VariantClear frees it.
  source.parray = bytes;
  VARIANT_BOOL loaded = VARIANT_FALSE;
  doc->load(source, &loaded);
  ::VariantClear(&source);
  if (loaded != VARIANT_TRUE) {
    Com<IXMLDOMParseError> parse_error;
    Bstr reason;
    if (doc->get_parseError(parse_error.out()) == S_OK) parse_error->get_reason(&reason.b);
    error = "not well-formed XML: " + reason.utf8();
    return std::nullopt;
  }
  Com<IXMLDOMElement> root;
  if (doc->get_documentElement(root.out()) != S_OK || !root.p) {
    error = "an XML document without a root element";
    return std::nullopt;
  }
  return element_of(root.p);
}

}  // namespace test_support
