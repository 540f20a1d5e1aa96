// A fuzz target's private directory: made once, below the system's temporary
// directory, and removed with everything in it when the process ends (the
// targets keep it in a function-local static).
#pragma once

#include <stdlib.h>
#include <unistd.h>  // mkdtemp on macOS

#include <filesystem>
#include <string>
#include <system_error>

#include "fuzz/require.h"

namespace fuzz {

class SandboxDir {
 public:
  // A new directory named `name` plus a unique suffix; a failure aborts.
  explicit SandboxDir(const std::string& name) {
    std::string pattern = (std::filesystem::temp_directory_path() / (name + ".XXXXXX")).string();
    FUZZ_REQUIRE(::mkdtemp(pattern.data()) != nullptr);
    root_ = pattern;
  }
  ~SandboxDir() {
    std::error_code ec;
    std::filesystem::remove_all(root_, ec);
  }
  SandboxDir(const SandboxDir&) = delete;
  SandboxDir& operator=(const SandboxDir&) = delete;

  const std::filesystem::path& root() const { return root_; }

 private:
  std::filesystem::path root_;
};

}  // namespace fuzz
