// Files and directories by path: bounded reads of regular files that never
// block on a FIFO, writes and atomic copies, directories and their removal,
// the system's temporary directory, a file's identity, canonical paths and
// whether a program can run. No descriptor or handle opened here is ever
// inherited by a child that another thread starts meanwhile (a leaked write
// descriptor on a program file makes starting it fail with ETXTBSY).
// Errors are platform::Error with the system's code and no symbolic name:
// "open /x: No such file or directory (os error 2)".
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "platform/error.h"

namespace platform {

// How a bounded read of a regular file ended. A status rather than an Error:
// the callers act on which outcome it was (a missing file is no failure, one
// that is not regular or too large gets its own sentence) and never show the
// system's reason. Folder::read_file (folder.h) answers with it too.
enum class ReadStatus { ok, missing, not_regular, too_large, unreadable };

// Reads the whole regular file at `path` into `out` when it is at most
// `max_bytes` long. Opening never blocks (a FIFO is refused, not waited on)
// and the descriptor is never inherited by a child.
ReadStatus read_regular_file(const std::filesystem::path& path, std::size_t max_bytes, std::string& out);

// The same file read piece by piece into a buffer of the caller's, for text
// that need not be held whole (a fresh buffer's pages cost more than reading
// them). open() refuses what read_regular_file refuses, with the same status.
class RegularFileReader {
 public:
  RegularFileReader() = default;
  ~RegularFileReader();
  RegularFileReader(const RegularFileReader&) = delete;
  RegularFileReader& operator=(const RegularFileReader&) = delete;

  ReadStatus open(const std::filesystem::path& path, std::size_t max_bytes);
  // The size the file had when it was opened.
  std::size_t size() const { return size_; }
  // Reads up to `capacity` bytes into `into`; 0 at the end of the file or
  // after a failure, which status() then names: unreadable, or too_large once
  // more than max_bytes were read (the file grew). A read that comes back
  // short once size() bytes are in is the end of the file: later reads
  // return 0 without asking the system again (a system call that would only
  // confirm it). A short read before that point is read past, so a file
  // system that returns short pieces still yields the whole file.
  std::size_t read(char* into, std::size_t capacity);
  // ok until a read fails or the file is not open.
  ReadStatus status() const { return status_; }

 private:
  // Counts `got` bytes read of `asked`, the same on every platform: sets
  // too_large past max_bytes (then returns 0), notes the end of the file.
  std::size_t count_read(std::size_t got, std::size_t asked);

  std::intptr_t handle_ = -1;  // a descriptor on POSIX, a HANDLE on Windows
  std::size_t size_ = 0, max_bytes_ = 0, used_ = 0;
  bool ended_ = false;
  ReadStatus status_ = ReadStatus::unreadable;
};

// The absolute path of the existing file or directory at `path`, every link
// resolved, as the operating system reports it; nothing when it does not exist
// or cannot be opened. Never throws for file-system errors.
std::optional<std::filesystem::path> canonical_path(const std::filesystem::path& path);

// Whether `a` and `b` are one file by its identity (device and inode; volume
// serial number and file index on Windows), as hard links are: same or
// different when both could be opened, unknown when either could not.
enum class FileIdentity { same, different, unknown };
FileIdentity compare_file_identity(const std::filesystem::path& a, const std::filesystem::path& b);

// True when `path` is a regular file that the caller may execute.
bool is_executable_file(const std::filesystem::path& path);

// Whether the program file `path` can be started where it lies: nothing when
// it can, else the reason. POSIX: access(X_OK), which also says no for a file
// on a file system mounted noexec ("access /x: Permission denied (os error
// 13)"); Windows: always nothing.
std::optional<Error> check_executable(const std::filesystem::path& path);

// Writes `bytes` to `path`, replacing any file there, mode 0644 before umask.
// The failed step on failure: "open", "write", "close" (Windows:
// "CreateFileW", "WriteFile").
std::optional<Error> write_file(const std::filesystem::path& path, std::string_view bytes);

// Copies `from` to `to` with all bytes and permission bits, replacing any file
// at `to` atomically: written beside it under a name of its own
// ("<to>.partial-<pid>-<n>"), then renamed over it; on failure that file is
// removed again and `to` is untouched. The copy goes the quickest way the
// system has (Linux: copy_file_range, falling back to reading and writing
// across file systems; macOS: fcopyfile; the portable build and Windows:
// reading and writing). A caller that starts children while it copies a
// program keeps them from starting meanwhile (process::ProgramWriteLock).
std::optional<Error> copy_file_atomically(const std::filesystem::path& from, const std::filesystem::path& to);

// Creates `path` and its missing parents; existing directories are accepted.
// Fails as "create_directories /x: <reason> (os error N)".
std::optional<Error> make_directories(const std::filesystem::path& path);

// Removes `path` with everything below it, read-only files included. A
// failure that may pass (descriptors or memory running out, an entry busy or
// added meanwhile) is retried for about a second and a half; when something
// still stays, an Error without operation and object, whose describe() is
// the reason alone: "Operation not permitted (os error 1)".
std::optional<Error> remove_tree(const std::filesystem::path& path) noexcept;

// Whether `path` is a directory of this user's own, and not a link to one
// (on Windows, no reparse point at all). Links are never followed.
bool is_own_directory(const std::filesystem::path& path);

// ---- temporary directories -------------------------------------------------

// The system's temporary directory, always an absolute path (a relative
// TMPDIR is taken from the working directory at the time of the call).
// POSIX: the first of TMPDIR, TMP, TEMP and TEMPDIR that is set and not
// empty, else /tmp; Windows: GetTempPathW, without its trailing separator.
// Fails when it cannot be found ("the temporary directory /x cannot be found:
// reason (os error N)") or is not a directory ("the temporary directory /x is
// not a directory").
Result<std::filesystem::path> system_temp_directory();

// Creates a new directory in `base` named `prefix` and a unique suffix (see
// is_unique_suffix), readable only by the user, and returns base/name. Never
// a directory that existed before. POSIX fails as "mkdtemp <pattern>:
// reason"; Windows as "CreateDirectoryW <candidate>: reason".
Result<std::filesystem::path> make_unique_directory(const std::filesystem::path& base, std::string_view prefix);

// Whether `suffix` is one that make_unique_directory gives a name: POSIX six
// letters or digits (mkdtemp), Windows sixteen lowercase hexadecimal digits.
bool is_unique_suffix(std::string_view suffix);

// A directory that this process made and owns, by its path: removed with
// everything below it (remove_tree) by remove() or when the handle goes.
// Move-only; a moved-from or default-made one owns nothing.
class OwnedDirectory {
 public:
  OwnedDirectory() = default;
  // Takes over the existing directory `path`.
  explicit OwnedDirectory(std::filesystem::path path) : path_(std::move(path)) {}
  OwnedDirectory(OwnedDirectory&& other) noexcept : path_(std::exchange(other.path_, {})) {}
  OwnedDirectory& operator=(OwnedDirectory&& other) noexcept {
    if (this != &other) {
      remove();
      path_ = std::exchange(other.path_, {});
    }
    return *this;
  }
  OwnedDirectory(const OwnedDirectory&) = delete;
  OwnedDirectory& operator=(const OwnedDirectory&) = delete;
  ~OwnedDirectory() { remove(); }

  // A new directory made by make_unique_directory(base, prefix), owned.
  static Result<OwnedDirectory> create_unique(const std::filesystem::path& base, std::string_view prefix);

  const std::filesystem::path& path() const { return path_; }
  explicit operator bool() const { return !path_.empty(); }

  // Removes the directory; it is owned no more, whatever the outcome. What
  // remove_tree gives when something stays; nothing when it went, or when
  // nothing was owned.
  std::optional<Error> remove() noexcept;

 private:
  std::filesystem::path path_;
};

}  // namespace platform
