// Reading the small files the CLI consults (the plugin registry, listener
// states) without ever blocking on a FIFO or reading an unbounded file.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

namespace platform {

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

}  // namespace platform
