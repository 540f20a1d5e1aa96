// Bounded reads, identity, canonical paths and the executable test on POSIX
// systems.
#include <cerrno>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "platform/descriptor_posix.h"
#include "platform/files.h"

namespace platform {

// Opens without waiting on a FIFO, then judges the open descriptor rather than the path, so the
// file checked is the file read. status_ becomes ok only after every check, and read() returns 0
// unless it is ok. The descriptor is stored before the checks so that the destructor closes it
// after a refusal too. The path functions below keep no state and follow links.
ReadStatus RegularFileReader::open(const std::filesystem::path& path, std::size_t max_bytes) {
  const int fd = posix::open_path(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY);
  if (fd < 0) return errno == ENOENT || errno == ENOTDIR ? ReadStatus::missing : ReadStatus::unreadable;
  handle_ = fd;
  struct stat st {};
  if (::fstat(fd, &st) != 0) return ReadStatus::unreadable;
  if (!S_ISREG(st.st_mode)) return ReadStatus::not_regular;
  if (static_cast<std::size_t>(st.st_size) > max_bytes) return ReadStatus::too_large;
  size_ = static_cast<std::size_t>(st.st_size);
  max_bytes_ = max_bytes;
  status_ = ReadStatus::ok;
  return status_;
}

std::size_t RegularFileReader::read(char* into, std::size_t capacity) {
  if (status_ != ReadStatus::ok || ended_) return 0;
  for (;;) {
    const ssize_t n = ::read(static_cast<int>(handle_), into, capacity);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      // The failure sticks: later calls return 0 at once, so status_, not the 0, tells an error
      // from the end.
      status_ = ReadStatus::unreadable;
      return 0;
    }
    return count_read(static_cast<std::size_t>(n), capacity);
  }
}

RegularFileReader::~RegularFileReader() {
  if (handle_ >= 0) ::close(static_cast<int>(handle_));
}

std::optional<std::filesystem::path> canonical_path(const std::filesystem::path& path) {
  std::error_code ec;
  // Needs an existing target: a dangling link gives nullopt.
  std::filesystem::path resolved = std::filesystem::canonical(path, ec);
  if (ec) return std::nullopt;
  return resolved;
}

FileIdentity compare_file_identity(const std::filesystem::path& a, const std::filesystem::path& b) {
  struct stat sa {}, sb {};
  if (::stat(a.c_str(), &sa) != 0 || ::stat(b.c_str(), &sb) != 0) return FileIdentity::unknown;
  // Inode numbers are unique only within one device, so both must match; hard links to one file
  // compare as same.
  return sa.st_dev == sb.st_dev && sa.st_ino == sb.st_ino ? FileIdentity::same : FileIdentity::different;
}

bool is_executable_file(const std::filesystem::path& path) {
  struct stat st {};
  // Directories often carry the execute bit, meaning search, so the type is tested first.
  if (::stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return false;
  // Judges by the real user and group ids, not the effective ones.
  return ::access(path.c_str(), X_OK) == 0;
}

}  // namespace platform
