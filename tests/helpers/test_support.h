// Small helpers shared by the project's tests.
#pragma once

#include <chrono>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "platform/process_facts.h"
#include "runner/case.h"

namespace test_support {

// The message with which `f` ended the case, or "" when it returned.
template <typename F>
std::string failure_of(F&& f) {
  try {
    f();
  } catch (const runner::CheckFailure& failure) {
    return failure.message();
  }
  return "";
}

// Whether the process that had id `pid` at the moment `alive_at` has ended:
// no process has the id now, the one that has it was created after that
// moment, or (POSIX) it is a zombie waiting for its new parent to reap it.
// `alive_at` is a moment at which the process surely existed (seen alive,
// or its own creation time). Windows gives an ended process's id to a new
// one within moments (Wine's small ids above all), so the id alone may name
// some other test's process; POSIX ids come round only after the whole id
// space, and there the id alone is used. One definition per platform.
bool has_ended(int pid, std::chrono::system_clock::time_point alive_at);

// Waits up to five seconds for that process to end; true when it has.
inline bool wait_until_gone(int pid, std::chrono::system_clock::time_point alive_at) {
  for (int i = 0; i < 500; ++i) {
    if (has_ended(pid, alive_at)) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return false;
}

// The same by the id alone: for POSIX-only tests, where ids are not soon
// given again.
inline bool wait_until_gone(int pid) { return wait_until_gone(pid, std::chrono::system_clock::time_point::max()); }

// This process's id.
inline int current_pid() { return static_cast<int>(platform::current_process_id()); }

// Makes this process ignore interrupts (POSIX: SIGINT and SIGTERM; Windows:
// Ctrl+C and Ctrl+Break), so that only being ended by another process stops it.
void ignore_interrupts();

// Sets this process's environment variable `name` to `value`, or removes it
// when `value` is null (Windows: for the system's copy too, which children
// inherit).
void set_variable(const std::string& name, const char* value);

// Whether processes here have POSIX signals (Child::send_signal works).
bool has_posix_signals();

// POSIX file kinds for tests of what a program writes through, each giving
// the reason on failure (always on Windows). make_fifo_for_reading creates a
// FIFO at `path` and opens its reading end without waiting for a writer
// (`fd` set); take_fifo_text then reads what was written and closes it, once
// the writers have gone. make_null_device creates a node of the null device.
std::string make_fifo_for_reading(const std::filesystem::path& path, int& fd);
std::string take_fifo_text(int fd);
std::string make_null_device(const std::filesystem::path& path);

// `text` written through a standard stream, with the line ends the platform's
// text mode may have added taken out: on Windows the C runtime can write each
// "\n" as "\r\n", which becomes "\n" again; on POSIX `text` as it is.
std::string with_plain_line_ends(std::string text);

// How a child ended: by itself with an exit code, or (POSIX) by a signal. On
// Windows a process ended by another one has an exit code too.
struct Ending {
  std::optional<int> exit_code;
  std::optional<int> signal;
};

// A program started by hand, for tests that interrupt it or hand it a pipe
// they close. Standard input reads nothing; standard output goes to `out_file`
// or, without one, to a pipe whose reading end this object holds (and never
// reads), or has closed before the start with `reader_gone_at_start`;
// standard error goes to `err_file`. The environment is ours plus
// `env_additions` ("NAME=value", replacing inherited ones). It runs with
// default signal handling in an interrupt group of its own (POSIX: a process
// group; Windows: a hidden console of its own, with the child in a job), so
// an interrupt reaches it and its descendants only. Whatever still runs when
// the object goes is ended with its group (job).
class Child {
 public:
  Child(const std::filesystem::path& program, const std::vector<std::string>& args,
        const std::vector<std::string>& env_additions, const std::optional<std::filesystem::path>& out_file,
        const std::filesystem::path& err_file, bool reader_gone_at_start = false);
  ~Child();
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;

  // Its process id, or -1 when it could not be started (then error() says why).
  int pid() const;
  const std::string& error() const;

  // Closes the reading end of its output pipe: its reader has gone.
  void close_output_reader();

  // Interrupts it as a user's Ctrl+C would (POSIX: SIGINT to it alone;
  // Windows: a Ctrl+C event on its console). Empty when sent, else the reason.
  std::string interrupt();

  // Sends it the POSIX signal named `name` ("SIGHUP", "SIGQUIT", "SIGTERM",
  // "SIGINT"). Empty when sent, else the reason; on Windows, which has no
  // such signals, always a reason (see has_posix_signals()).
  std::string send_signal(const std::string& name);

  // How it ended, once it has; nothing when it still runs after `limit`
  // (then it is ended with its group or job, and waited for).
  std::optional<Ending> wait(std::chrono::milliseconds limit);

 private:
  struct State;
  std::unique_ptr<State> state_;
};

// One element of an XML document as an XML parser reads it: character
// references and entities resolved, line ends normalised as XML says.
struct XmlElement {
  std::string tag;
  std::vector<std::pair<std::string, std::string>> attributes;  // in document order
  std::string text;  // the text before its first child element
  std::vector<XmlElement> children;

  // The value of attribute `name`, or nothing when it has none.
  std::optional<std::string> attribute(const std::string& name) const {
    for (const auto& [n, v] : attributes)
      if (n == name) return v;
    return std::nullopt;
  }
};

// The root element of `xml` as read by an XML parser that is not ours
// (POSIX: python3's xml.etree; Windows: the system's MSXML); nothing when
// the text is not well-formed, with the parser's reason in `error`.
std::optional<XmlElement> parse_xml(const std::string& xml, std::string& error);

}  // namespace test_support
