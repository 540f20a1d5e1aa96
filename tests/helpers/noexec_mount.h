// A file system on which no program can run (a tmpfs mounted noexec), on a
// directory of a test's own, unmounted when it goes. Mounting needs root and
// a system whose mount(8) knows tmpfs (Linux); elsewhere problem() says why
// there is none.
#pragma once

#include <filesystem>
#include <string>

#include "process/process.h"

namespace test_support {

class NoexecMount {
 public:
  explicit NoexecMount(std::filesystem::path dir) : dir_(std::move(dir)) {
    problem_ = run({"/bin/mount", "-t", "tmpfs", "-o", "noexec,size=64m", "tmpfs", dir_.string()});
    mounted_ = problem_.empty();
  }
  ~NoexecMount() {
    if (mounted_) run({"/bin/umount", dir_.string()});
  }
  NoexecMount(const NoexecMount&) = delete;
  NoexecMount& operator=(const NoexecMount&) = delete;

  // Why nothing is mounted; empty when it is.
  const std::string& problem() const { return problem_; }

 private:
  // Runs `command`; "" when it exited with 0, else what went wrong.
  static std::string run(const std::vector<std::string>& command) {
    process::Command c{std::filesystem::path(command[0])};
    c.args(std::vector<std::string>(command.begin() + 1, command.end()));
    const auto outcome = process::run(c);
    if (!outcome) return outcome.error().describe();
    const auto& result = outcome.value();
    if (result.exit_code == 0) return "";
    return command[0] + " failed: " + result.stderr_bytes;
  }

  std::filesystem::path dir_;
  std::string problem_;
  bool mounted_ = false;
};

}  // namespace test_support
