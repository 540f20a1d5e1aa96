// A fuzz target's private directory: made once, below the system's temporary
// directory, and removed with everything in it when the process ends (the
// targets keep it in a function-local static).
#pragma once

#include <filesystem>
#include <string>
#include <utility>

#include "fuzz/require.h"
#include "platform/files.h"

namespace fuzz {

class SandboxDir {
 public:
  // A new directory named `name` plus a unique suffix; a failure aborts.
  explicit SandboxDir(const std::string& name) {
    auto made = platform::OwnedDirectory::create_unique(std::filesystem::temp_directory_path(), name + ".");
    FUZZ_REQUIRE(made.ok());
    dir_ = std::move(made).value();
  }
  SandboxDir(const SandboxDir&) = delete;
  SandboxDir& operator=(const SandboxDir&) = delete;

  const std::filesystem::path& root() const { return dir_.path(); }

 private:
  platform::OwnedDirectory dir_;
};

}  // namespace fuzz
