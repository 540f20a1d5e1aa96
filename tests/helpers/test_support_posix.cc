/*
 * Carries out the helpers with POSIX calls. The Child constructor opens the outputs and starts the
 * program, and State keeps what the other methods need: the id, our end of the pipe and whether
 * the child was reaped. Each method that signals or waits checks that state first. A failed open
 * or pipe throws nothing but leaves its text for error(). parse_xml instead hands the document to
 * a python3 process and rebuilds the tree from the JSON it prints.
 */
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>

#include <nlohmann/json.hpp>

#include "helpers/posix_child.h"
#include "helpers/system_facts.h"
#include "helpers/test_support.h"
#include "process/process.h"

namespace test_support {

// Signal 0 sends nothing and only asks about the id. A zombie still holds its id, so it is looked
// for separately.
bool has_ended(int pid, std::chrono::system_clock::time_point) {
  return ::kill(pid, 0) != 0 || system_facts::is_zombie(pid);
}

std::string with_plain_line_ends(std::string text) { return text; }

void set_variable(const std::string& name, const char* value) {
  if (value) ::setenv(name.c_str(), value, 1);
  else ::unsetenv(name.c_str());
}

void ignore_interrupts() {
  ::signal(SIGINT, SIG_IGN);
  ::signal(SIGTERM, SIG_IGN);
}

// ---- Child --------------------------------------------------------------------

struct Child::State {
  pid_t pid = -1;
  int reader = -1;  // the reading end of its output pipe, while we hold it
  // Set once waitpid has collected the child. From then on the system may give the id to another
  // process, so nothing may signal it.
  bool reaped = false;
  std::string error;
};

namespace {

std::string errno_text(const std::string& operation, int code) { return operation + ": " + std::strerror(code); }

}  // namespace

Child::Child(const std::filesystem::path& program, const std::vector<std::string>& args,
             const std::vector<std::string>& env_additions, const std::optional<std::filesystem::path>& out_file,
             const std::filesystem::path& err_file, bool reader_gone_at_start)
    : state_(std::make_unique<State>()) {
  int out_fd = -1;
  if (out_file) {
    out_fd = ::open(out_file->c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (out_fd < 0) {
      state_->error = errno_text("open " + out_file->string(), errno);
      return;
    }
  } else {
    int ends[2];
    if (std::string error = close_on_exec_pipe(ends); !error.empty()) {
      state_->error = error;
      return;
    }
    // Nothing reads this end, so a child that writes more than the pipe can hold blocks until the
    // end is closed or the child is killed.
    state_->reader = ends[0];
    out_fd = ends[1];
  }
  const int err_fd = ::open(err_file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (err_fd < 0) {
    // The text is built before close, which may change errno. The destructor closes the reading
    // end, if there is one.
    state_->error = errno_text("open " + err_file.string(), errno);
    ::close(out_fd);
    return;
  }

  // Done before the start, so that even the child's first write finds no reader.
  if (reader_gone_at_start) close_output_reader();
  state_->pid = spawn_child(program.string(), args, env_additions, out_fd, err_fd, state_->error);
  ::close(out_fd);
  ::close(err_fd);
}

Child::~Child() {
  // The negative id names the child's process group, so descendants in it get SIGKILL too; waitpid
  // then clears the child's zombie.
  if (state_->pid > 0 && !state_->reaped) {
    ::kill(-state_->pid, SIGKILL);
    ::waitpid(state_->pid, nullptr, 0);
  }
  close_output_reader();
}

int Child::pid() const { return state_->pid; }

const std::string& Child::error() const { return state_->error; }

void Child::close_output_reader() {
  if (state_->reader >= 0) ::close(state_->reader);
  state_->reader = -1;
}

std::string Child::interrupt() {
  if (state_->pid <= 0 || state_->reaped) return "no child to interrupt";
  if (::kill(state_->pid, SIGINT) != 0) return errno_text("kill " + std::to_string(state_->pid) + " SIGINT", errno);
  return "";
}

std::string Child::send_signal(const std::string& name) {
  if (state_->pid <= 0 || state_->reaped) return "no child to signal";
  const int number = name == "SIGINT" ? SIGINT : name == "SIGTERM" ? SIGTERM : name == "SIGHUP" ? SIGHUP
                     : name == "SIGQUIT" ? SIGQUIT : 0;
  // Unknown names stop here: kill with 0 would send nothing and still report success.
  if (number == 0) return "no signal named " + name;
  if (::kill(state_->pid, number) != 0) return errno_text("kill " + std::to_string(state_->pid) + " " + name, errno);
  return "";
}

bool has_posix_signals() { return true; }

std::string make_fifo_for_reading(const std::filesystem::path& path, int& fd) {
  fd = -1;
  if (::mkfifo(path.c_str(), 0600) != 0) return errno_text("mkfifo " + path.string(), errno);
  // O_NONBLOCK lets the open return at once; a plain read-only open would wait for a writer.
  fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return errno_text("open " + path.string(), errno);
  return "";
}

std::string take_fifo_text(int fd) {
  std::string text;
  char buffer[4096];
  // Ends at 0, when no writer has the FIFO open, but also at -1 when one does and has written
  // nothing more yet. That is why the writers must have finished first.
  for (ssize_t n; (n = ::read(fd, buffer, sizeof buffer)) > 0;) text.append(buffer, static_cast<std::size_t>(n));
  ::close(fd);
  return text;
}

std::string make_null_device(const std::filesystem::path& path) {
  if (::mknod(path.c_str(), S_IFCHR | 0666, system_facts::null_device()) != 0) return errno_text("mknod " + path.string(), errno);
  return "";
}

// Looks at the child before the clock, so even a limit of 0 gives one look. With 25 ms the looks
// come near 0, 10, 20 and 30 ms, and the kill follows the last.
std::optional<Ending> Child::wait(std::chrono::milliseconds limit) {
  if (state_->pid <= 0 || state_->reaped) return std::nullopt;
  const auto deadline = std::chrono::steady_clock::now() + limit;
  for (;;) {
    int status = 0;
    if (::waitpid(state_->pid, &status, WNOHANG) == state_->pid) {
      state_->reaped = true;
      Ending ending;
      if (WIFEXITED(status)) ending.exit_code = WEXITSTATUS(status);
      if (WIFSIGNALED(status)) ending.signal = WTERMSIG(status);
      return ending;
    }
    if (std::chrono::steady_clock::now() > deadline) {
      ::kill(-state_->pid, SIGKILL);
      ::waitpid(state_->pid, nullptr, 0);
      state_->reaped = true;
      return std::nullopt;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

// ---- XML ----------------------------------------------------------------------

namespace {

XmlElement element_of(const nlohmann::json& j) {
  XmlElement e;
  e.tag = j.at("tag").get<std::string>();
  // Each attribute comes as a [name, value] array: in a JSON object nlohmann would sort the names
  // and lose the document's order.
  for (const auto& pair : j.at("attributes")) e.attributes.emplace_back(pair.at(0), pair.at(1));
  e.text = j.at("text").get<std::string>();
  for (const auto& child : j.at("children")) e.children.push_back(element_of(child));
  return e;
}

}  // namespace

std::optional<XmlElement> parse_xml(const std::string& xml, std::string& error) {
  // The document goes through a file: python reads it as bytes, as a file
  // reader would, and prints the tree as JSON (ASCII only, so no encoding
  // question on the way back).
  static std::atomic<unsigned> counter{0};
  const auto file = std::filesystem::temp_directory_path() /
                    ("test-support-xml-" + std::to_string(::getpid()) + "-" + std::to_string(counter++) + ".xml");
  // The unnamed stream is closed at the end of this statement, so the bytes are in the file before
  // python opens it.
  std::ofstream(file, std::ios::binary) << xml;
  const char* const script = R"(
import json, sys, xml.etree.ElementTree as ET
def tree(e):
    return {'tag': e.tag, 'attributes': list(e.attrib.items()), 'text': e.text or '',
            'children': [tree(c) for c in e]}
try:
    print(json.dumps(tree(ET.parse(sys.argv[1]).getroot())))
except ET.ParseError as e:
    print(e, file=sys.stderr)
    sys.exit(1)
)";
  auto outcome = process::run(process::Command("/usr/bin/python3").args({"-c", script, file.string()}));
  std::error_code ec;
  // Removed before the outcome is looked at, so the error returns below leave no file behind
  // either.
  std::filesystem::remove(file, ec);
  if (!outcome) {
    error = "the XML reader needs python3: " + outcome.error().describe();
    return std::nullopt;
  }
  const auto& r = outcome.value();
  // With false, bad JSON gives a discarded value instead of an exception; the empty output of a
  // failed script is such a case.
  const auto parsed = nlohmann::json::parse(r.stdout_bytes, nullptr, false);
  if (r.exit_code != 0 || parsed.is_discarded()) {
    error = "not well-formed XML: " + r.stderr_bytes;
    return std::nullopt;
  }
  return element_of(parsed);
}

}  // namespace test_support
