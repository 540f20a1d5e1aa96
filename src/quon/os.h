// What the quon CLI needs from the operating system, behind one neutral face.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace quon::os {

using EnvAdditions = std::vector<std::pair<std::string, std::string>>;

// Maps the program's own code and read-only data into this process in one
// call, so that a short run takes no page fault for each part of the program
// it reaches (where a fault is dear, as on some virtual machines, those
// faults are most of a start). Best effort: does nothing where the system
// offers no such call.
void map_program_code();

// Makes standard output and error write bytes unchanged ("\n" stays "\n" on
// Windows, where the C runtime's text mode would write "\r\n").
void use_binary_standard_streams();

// The command-line arguments after the program name, as UTF-8.
std::vector<std::string> command_line_arguments(int argc, char** argv);

// The value of environment variable `name` (UTF-8), or nothing when unset.
std::optional<std::string> environment_variable(const std::string& name);

// The running program's file as the operating system knows it (not argv[0]);
// empty when it cannot be found.
std::filesystem::path running_program();

// Replaces this process with `program`, passing `args` (without argv[0]) and
// this environment plus `additions`. A program file that is busy (still open
// for writing somewhere, as right after a copy) is tried again with a growing
// pause, about 1.6 s in all. Returns only on failure, with the reason.
// Where processes cannot be replaced (Windows), `program` runs as a child with
// our standard handles, ending with us, and we exit with its exit code.
std::string replace_process(const std::filesystem::path& program, const std::vector<std::string>& args,
                            const EnvAdditions& additions);

struct ChildExit {
  int code = 0;       // the child's exit code; 128 + signal number when a signal ended it
  std::string error;  // set when the child could not be started or waited for
};

// Runs `program` as a child sharing our standard streams, with this
// environment plus `additions`, and waits for it. SIGINT and SIGTERM that
// reach us meanwhile are passed on to it (on Windows the child, on our
// console, gets Ctrl+C and Ctrl+Break itself while we wait; it ends with us).
ChildExit run_child(const std::filesystem::path& program, const std::vector<std::string>& args,
                    const EnvAdditions& additions);

// An open folder of the listener's state. It is opened once and every step
// names its files relative to the open folder, never by path, so a folder
// swapped for a link (or another folder) after it was opened cannot send a
// step elsewhere. (Windows: the folder is held open without delete sharing,
// so nothing can rename or replace it while it is in use.) Move-only; closing
// it ends the claim it holds.
class Folder {
 public:
  Folder() = default;
  Folder(Folder&& other) noexcept
      : handle_(std::exchange(other.handle_, -1)),
        claim_handle_(std::exchange(other.claim_handle_, -1)),
        path_(std::move(other.path_)) {}
  // The folder it held before is closed (by the moved-from temporary).
  Folder& operator=(Folder&& other) noexcept {
    Folder taken(std::move(other));
    std::swap(handle_, taken.handle_);
    std::swap(claim_handle_, taken.claim_handle_);
    std::swap(path_, taken.path_);
    return *this;
  }
  Folder(const Folder&) = delete;
  Folder& operator=(const Folder&) = delete;
  ~Folder();

  // Opens the folder at `path`, creating it and its parents first when
  // `create`; links on the way are followed (it is the user's own path).
  // An invalid folder and an `error` naming the operation, the folder and the
  // reason on failure.
  static Folder open(const std::filesystem::path& path, bool create, std::string& error);

  // Opens folder `name` inside this one, creating it first when `create`. A
  // symbolic link (Windows: any reparse point) is refused, never followed:
  // the error then is "<path> is a symbolic link; refusing to use it". When
  // `create` is false and there is no such entry, returns an invalid folder
  // with `error` empty.
  Folder open_folder(const std::string& name, bool create, std::string& error) const;

  explicit operator bool() const { return handle_ != -1; }
  // The folder's path when it was opened, for messages only.
  const std::filesystem::path& path() const { return path_; }

  enum class Read { ok, missing, not_regular, too_large, failed };
  // Reads file `name` whole when it is a regular file of at most `max_bytes`;
  // a link is not followed (not_regular) and a FIFO never blocks.
  Read read_file(const std::string& name, std::size_t max_bytes, std::string& text) const;

  // Replaces file `name` with `text` so that after a crash or power loss it
  // holds the old or the new text, whole: writes a temporary file in this
  // folder, flushes it to disk, renames it over `name`, flushes the folder.
  // Returns "" on success, else the failed operation, the file and the
  // system's reason; when a step before the rename fails, `name` is untouched
  // and no temporary file is left behind.
  std::string write_file_durably(const std::string& name, std::string_view text) const;

  // Removes entry `name` (a link as a link, never what it points at; not a
  // folder). Returns "" when it is gone or was never there, else the reason.
  std::string remove_file(const std::string& name) const;

  struct Entry {
    std::string name;
    bool folder = false;   // a folder itself, not a link to one
    bool regular = false;  // a regular file, or a link to one
  };
  // The entries of this folder but "." and ".."; `error` set when it cannot
  // be read (the entries read so far are returned).
  std::vector<Entry> entries(std::string& error) const;

  enum class Claim { taken, held, failed };
  // Takes the exclusive claim on file `name` (created when missing) for as
  // long as this folder stays open or this process lives, whichever ends
  // first: of the processes that try at once exactly one gets `taken`, the
  // others `held` with `holder` set to the taker's pid when it recorded it
  // (0 when unknown). A claim left by a process that died is free again. On
  // `failed`, `error` says why.
  Claim claim(const std::string& name, std::uint64_t& holder, std::string& error);

 private:
  std::intptr_t handle_ = -1;        // a descriptor on POSIX, a HANDLE on Windows
  std::intptr_t claim_handle_ = -1;  // the claimed file, while held
  std::filesystem::path path_;
};

// For tests: before each step of Folder::write_file_durably ("open", "write",
// "fsync", "close", "rename", "fsync folder"), `hook` (when set) is asked with
// the step's name; a non-zero answer makes that step fail with that system
// error code (POSIX errno, Windows error code) as if the system had refused
// it. An empty hook turns the injection off.
void inject_write_failures(std::function<int(std::string_view step)> hook);

std::uint64_t current_pid();

// Whether a process with this id exists (also one we may not signal).
bool process_alive(std::uint64_t pid);

// When process `pid` started, as a number that differs between two processes
// given the same id one after the other (Linux: clock ticks after boot, field
// 22 of /proc/<pid>/stat; Windows: its creation time). Nothing when it is not
// running or its start cannot be read.
std::optional<std::uint64_t> process_start_time(std::uint64_t pid);

// Sleeps for the whole of `milliseconds`, resuming when a signal handler
// interrupts the sleep.
void pause_ms(long milliseconds);

// Makes SIGINT and SIGTERM (Windows: Ctrl+C, Ctrl+Break, console close) wait
// for sleep_or_signal instead of killing us.
void hold_stop_signals();

// Sleeps for `seconds`, or less when SIGINT/SIGTERM arrives (after
// hold_stop_signals); a stop signal that is already pending is taken however
// short the time, even 0. Other signals' handlers do not end the sleep early.
// Returns the signal's number, or 0 when the time passed.
int sleep_or_signal(double seconds);

}  // namespace quon::os
