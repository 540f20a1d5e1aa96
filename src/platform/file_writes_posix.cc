// Writes, copies, directories and temporary directories on POSIX systems.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#if defined(__APPLE__)
#include <copyfile.h>
#endif

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <thread>
#include <utility>
#include <vector>

#include "platform/build.h"
#include "platform/descriptor_posix.h"
#include "platform/files.h"

namespace fs = std::filesystem;

namespace platform {
namespace {

using posix::Fd;
using posix::open_path;
using posix::write_all;

// Copies all `size` bytes of regular file `from` into the empty file `to`
// (both just opened, offsets at 0) the quickest way the system has. True
// when it did; false when this way cannot (another file system, an old
// kernel, no such way at all): the offsets then stand after what was copied,
// and the caller copies the rest with read and write, where a real error
// shows. An error when the way exists and failed.
Result<bool> copy_quickly([[maybe_unused]] int from, [[maybe_unused]] int to, [[maybe_unused]] off_t size,
                          [[maybe_unused]] const fs::path& to_path) {
#if HANDOFF_LINUX_WAYS
  // copy_file_range spares the user-space buffer and, on file systems that
  // can, the data copy; the start of a child waits while a copy is open, so
  // it should be quick. Where the kernel stops early the caller goes on.
  while (size > 0) {
    const ssize_t n = ::copy_file_range(from, nullptr, to, nullptr, static_cast<std::size_t>(size), 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    size -= n;
  }
  return true;
#elif defined(__APPLE__)
  // fcopyfile copies the data inside the kernel (on APFS a clone of the
  // blocks). The permission bits are set by the caller.
  int rc;
  do rc = ::fcopyfile(from, to, nullptr, COPYFILE_DATA);
  while (rc != 0 && errno == EINTR);
  if (rc != 0) return os_error("fcopyfile", to_path.string(), errno);
  return true;
#else
  // The plain POSIX way has no quicker way than read and write.
  return false;
#endif
}

}  // namespace

std::optional<Error> write_file(const fs::path& path, std::string_view bytes) {
  Fd f(open_path(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644));
  if (f.get() < 0) return os_error("open", path.string(), errno);
  if (const int e = write_all(f.get(), bytes)) return os_error("write", path.string(), e);
  if (::close(f.take()) != 0) return os_error("close", path.string(), errno);
  return std::nullopt;
}

std::optional<Error> copy_file_atomically(const fs::path& from, const fs::path& to) {
  Fd src(open_path(from.c_str(), O_RDONLY));
  if (src.get() < 0) return os_error("open", from.string(), errno);
  struct stat st {};
  if (::fstat(src.get(), &st) != 0) return os_error("stat", from.string(), errno);
  static std::atomic<unsigned> counter{0};
  fs::path partial = to;
  partial += ".partial-" + std::to_string(::getpid()) + "-" + std::to_string(counter++);
  Fd dst(open_path(partial.c_str(), O_WRONLY | O_CREAT | O_EXCL, 0600));
  if (dst.get() < 0) return os_error("create", partial.string(), errno);
  auto fail = [&](const char* operation, const fs::path& path, int err) {
    ::unlink(partial.c_str());
    return os_error(operation, path.string(), err);
  };
  Result<bool> quick = copy_quickly(src.get(), dst.get(), st.st_size, partial);
  if (!quick) {
    ::unlink(partial.c_str());
    return std::move(quick).error();
  }
  if (!*quick) {
    std::vector<char> buffer(1 << 16);
    for (;;) {
      ssize_t n = ::read(src.get(), buffer.data(), buffer.size());
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) return fail("read", from, errno);
      if (n == 0) break;
      if (const int e = write_all(dst.get(), std::string_view(buffer.data(), static_cast<std::size_t>(n))))
        return fail("write", partial, e);
    }
  }
  if (::fchmod(dst.get(), st.st_mode & 07777) != 0) return fail("chmod", partial, errno);
  if (::close(dst.take()) != 0) return fail("close", partial, errno);
  if (::rename(partial.c_str(), to.c_str()) != 0) return fail("rename", to, errno);
  return std::nullopt;
}

Result<fs::path> system_temp_directory() {
  // The variables std::filesystem::temp_directory_path reads, in its order.
  fs::path base = "/tmp";
  for (const char* name : {"TMPDIR", "TMP", "TEMP", "TEMPDIR"}) {
    if (const char* value = std::getenv(name); value && *value) {
      base = value;
      break;
    }
  }
  // A relative TMPDIR would give relative homes and install paths, which the
  // CLI rightly refuses; anchor it at the working directory now.
  std::error_code ec;
  fs::path absolute_base = fs::absolute(base, ec);
  if (ec) return Error{"absolute", base.string(), ec.value(), {}, ec.message()};
  base = std::move(absolute_base);
  struct stat st {};
  if (::stat(base.c_str(), &st) != 0)
    return os_error("the temporary directory " + base.string() + " cannot be found", {}, errno);
  if (!S_ISDIR(st.st_mode)) return plain_error({}, {}, "the temporary directory " + base.string() + " is not a directory");
  return base;
}

Result<fs::path> make_unique_directory(const fs::path& base, std::string_view prefix) {
  std::string pattern = (base / (std::string(prefix) + "XXXXXX")).string();
  if (::mkdtemp(pattern.data()) == nullptr) return os_error("mkdtemp", pattern, errno);
  return fs::path(pattern);
}

std::optional<Error> check_executable(const fs::path& path) {
  if (::access(path.c_str(), X_OK) != 0) return os_error("access", path.string(), errno);
  return std::nullopt;
}

std::optional<Error> make_directories(const fs::path& path) {
  std::error_code ec;
  fs::create_directories(path, ec);
  if (ec) return Error{"create_directories", path.string(), ec.value(), {}, ec.message()};
  return std::nullopt;
}

std::optional<Error> remove_tree(const fs::path& path) noexcept {
  // Removing an entry needs write access to its directory only, so read-only
  // files go as they are.
  try {
    std::error_code ec;
    for (int attempt = 0;; ++attempt) {
      fs::remove_all(path, ec);
      if (!ec) return std::nullopt;
      const int err = ec.value();
      const bool may_pass = err == EMFILE || err == ENFILE || err == ENOMEM || err == EBUSY || err == ENOTEMPTY ||
                            err == EINTR || err == EAGAIN;
      if (!may_pass || attempt == 8) return os_error({}, {}, err);
      std::this_thread::sleep_for(std::chrono::milliseconds(5 << attempt));
    }
  } catch (const std::exception& e) {
    return plain_error({}, {}, e.what());
  }
}

bool is_own_directory(const fs::path& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode) && st.st_uid == ::geteuid();
}

bool is_unique_suffix(std::string_view suffix) {
  if (suffix.size() != 6) return false;
  for (const char c : suffix)
    if (!((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'))) return false;
  return true;
}

}  // namespace platform
