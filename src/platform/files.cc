// The parts of file access that are the same on every platform, built on the
// platform's RegularFileReader, make_unique_directory and remove_tree.
#include <algorithm>
#include <utility>

#include "platform/files.h"

namespace platform {

std::size_t RegularFileReader::count_read(std::size_t got, std::size_t asked) {
  used_ += got;
  if (used_ > max_bytes_) {
    status_ = ReadStatus::too_large;
    return 0;
  }
  if (got < asked && used_ >= size_) ended_ = true;
  return got;
}

Result<OwnedDirectory> OwnedDirectory::create_unique(const std::filesystem::path& base, std::string_view prefix) {
  Result<std::filesystem::path> made = make_unique_directory(base, prefix);
  if (!made) return std::move(made).error();
  return OwnedDirectory(std::move(made).value());
}

std::optional<Error> OwnedDirectory::remove() noexcept {
  if (path_.empty()) return std::nullopt;
  const std::filesystem::path path = std::exchange(path_, {});
  return remove_tree(path);
}

ReadStatus read_regular_file(const std::filesystem::path& path, std::size_t max_bytes, std::string& out) {
  RegularFileReader file;
  if (const ReadStatus status = file.open(path, max_bytes); status != ReadStatus::ok) return status;
  out.clear();
  out.resize(file.size() + 1);
  std::size_t used = 0;
  for (;;) {
    // The file grew while we read it: room up to one byte past the limit,
    // so that the reader notices.
    if (used == out.size()) out.resize(std::min(out.size() * 2, max_bytes + 1));
    const std::size_t n = file.read(out.data() + used, out.size() - used);
    if (n == 0) break;
    used += n;
  }
  if (file.status() != ReadStatus::ok) return file.status();
  out.resize(used);
  return ReadStatus::ok;
}

}  // namespace platform
