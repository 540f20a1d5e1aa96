// The operating-system side of the "nothing left behind" table: starting the
// harness as a user would, interrupting or ending it, and finding the
// processes of its run still alive. One file per platform.
#pragma once

#include <chrono>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace harness_os {

// "NAME=value" entries that make a program's temporary directories come from
// `dir`: TMPDIR on POSIX; TMP and TEMP on Windows (GetTempPathW reads them).
std::vector<std::string> temp_dir_variables(const std::string& dir);

class Harness;

// Marks the processes of one run, so that those still alive can be found.
// `notes` is an empty directory of the test's own. POSIX: its name is the
// mark every descendant inherits in its environment. Windows: every faulty
// CLI notes itself there (and a leftover is noted by its parent too), and
// the descendants of the harness are found through their parent process ids,
// so that a child that never ran a single instruction is found as well.
class RunMarker {
 public:
  explicit RunMarker(std::filesystem::path notes) : notes_(std::move(notes)) {}

  // The entries to give the harness's environment.
  std::vector<std::string> variables() const;

  // The process ids of `harness`'s run still alive, after giving those being
  // ended up to three seconds. The harness itself is not counted on Windows
  // (the test waits for it); an ended process waiting to be reaped is not
  // alive.
  std::vector<int> survivors(const Harness& harness) const;

  // Kills whatever survivors() would return, so a failed test leaves nothing.
  void end_survivors(const Harness& harness) const;

 private:
  std::vector<int> alive_now(const Harness& harness) const;
  std::filesystem::path notes_;
};

// How a harness ended.
struct Ending {
  std::optional<int> exit_code;  // when it exited by itself
  bool forced = false;           // POSIX: by a signal; Windows: by TerminateProcess
                                 // or the default Ctrl+C action (0xC000013A)
  std::string text;              // "exit code 101", "signal 2", ... for messages
};

// The harness, started with standard input empty, standard output into the
// file `stdout_file` or, when it is empty, into a pipe whose reading end the
// test holds, and standard error into `stderr_file`.
class Harness {
 public:
  Harness(const std::filesystem::path& program, const std::vector<std::string>& args,
          const std::vector<std::string>& variables, const std::filesystem::path& stdout_file,
          const std::filesystem::path& stderr_file);
  ~Harness();  // kills the harness (POSIX: its process group) if still running
  Harness(const Harness&) = delete;
  Harness& operator=(const Harness&) = delete;

  // Why it could not be started; empty when it runs.
  const std::string& start_error() const;

  // What a user's Ctrl+C does: POSIX SIGINT to the harness; Windows a
  // CTRL_C_EVENT to every process on the console the harness shares with
  // this test (a console of the test's own, whose Ctrl+C the test ignores),
  // not before the harness has begun its report (under Wine an earlier one
  // can be lost).
  void interrupt();

  // Ends it from outside: POSIX SIGTERM, which it handles as an interrupt;
  // Windows TerminateProcess, which no program can handle.
  void terminate();

  // Ends it as the system ends a program it kills (POSIX SIGKILL to the
  // harness alone, as the OOM killer does; Windows TerminateProcess): no
  // clean-up at all.
  void kill();

  // Sends the POSIX signal named `name` ("SIGHUP", "SIGQUIT") to the harness;
  // empty when sent, else the reason (always on Windows, which has none).
  std::string send_posix_signal(const std::string& name);
  static bool has_posix_signals();

  // Whether terminate() lets the harness clean up after itself.
  static bool terminate_is_handled();

  // Closes the test's end of the output pipe: the report's reader is gone.
  void close_output_reader();

  // How it ended; nothing (and it is killed) when it still ran after `limit`.
  std::optional<Ending> wait(std::chrono::seconds limit);

 private:
  friend class RunMarker;
  struct State;
  std::unique_ptr<State> state_;
};

}  // namespace harness_os
