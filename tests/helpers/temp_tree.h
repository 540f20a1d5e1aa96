// A temporary directory tree for tests, removed with everything in it on
// destruction (however the test ends).
#pragma once

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>

namespace test_support {

class TempTree {
 public:
  // A new directory (never one that existed before) below `parent`, named
  // `prefix` and a suffix unique to this process; a relative `parent` is
  // taken from the working directory. Throws std::filesystem::filesystem_error
  // when it cannot be made.
  explicit TempTree(const std::string& prefix = "handoff-test-",
                    const std::filesystem::path& parent = std::filesystem::temp_directory_path()) {
    static std::atomic<unsigned> counter{0};
    const auto stamp = std::chrono::steady_clock::now().time_since_epoch().count();
    for (;;) {
      root_ = parent / (prefix + std::to_string(stamp) + "-" + std::to_string(counter++));
      if (std::filesystem::create_directory(root_)) break;  // new, never shared
    }
  }
  ~TempTree() {
    std::error_code ec;
    std::filesystem::remove_all(root_, ec);
  }
  TempTree(const TempTree&) = delete;
  TempTree& operator=(const TempTree&) = delete;

  const std::filesystem::path& root() const { return root_; }

  // Writes `text` to root()/rel, creating its directories, with `perms`.
  std::filesystem::path file(const std::string& rel, const std::string& text = "x",
                             std::filesystem::perms perms = std::filesystem::perms::owner_all) {
    std::filesystem::path p = root_ / rel;
    std::filesystem::create_directories(p.parent_path());
    std::ofstream(p, std::ios::binary) << text;
    std::filesystem::permissions(p, perms);
    return p;
  }

 private:
  std::filesystem::path root_;
};

}  // namespace test_support
