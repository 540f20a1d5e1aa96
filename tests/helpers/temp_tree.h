// A temporary directory tree for tests, removed with everything in it on
// destruction (however the test ends).
#pragma once

#include <filesystem>
#include <fstream>
#include <string>
#include <system_error>

#include "platform/files.h"

namespace test_support {

class TempTree {
 public:
  // A new directory (never one that existed before) below `parent`, named
  // `prefix` and a unique suffix (platform::make_unique_directory), readable
  // only by the user; a relative `parent` is taken from the working
  // directory. Throws std::filesystem::filesystem_error when it cannot be
  // made.
  explicit TempTree(const std::string& prefix = "handoff-test-",
                    const std::filesystem::path& parent = std::filesystem::temp_directory_path()) {
    auto made = platform::OwnedDirectory::create_unique(parent, prefix);
    if (!made)
      throw std::filesystem::filesystem_error(made.error().describe(), parent,
                                              std::error_code(made.error().code, std::system_category()));
    dir_ = std::move(made).value();
  }
  TempTree(const TempTree&) = delete;
  TempTree& operator=(const TempTree&) = delete;

  const std::filesystem::path& root() const { return dir_.path(); }

  // Writes `text` to root()/rel, creating its directories, with `perms`.
  std::filesystem::path file(const std::string& rel, const std::string& text = "x",
                             std::filesystem::perms perms = std::filesystem::perms::owner_all) {
    std::filesystem::path p = root() / rel;
    std::filesystem::create_directories(p.parent_path());
    std::ofstream(p, std::ios::binary) << text;
    std::filesystem::permissions(p, perms);
    return p;
  }

 private:
  platform::OwnedDirectory dir_;
};

}  // namespace test_support
