// Shared by the stand-in CLI's tests: running it and reading what it left.
#pragma once

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include <gtest/gtest.h>

#include "checks/cli_output.h"
#include "fixtures/fixtures.h"
#include "platform/folder.h"
#include "runner/case.h"

namespace quon_test {

using namespace std::chrono_literals;
namespace fs = std::filesystem;
using fixtures::cli_command_for_home;
using fixtures::make_isolated_home;

// Runs the CLI; a run that cannot start, or takes more than 30 s, fails the test.
inline checks::CliOutput run_quon(process::Command command) {
  command.time_limit(30s);
  try {
    return checks::run_cli(command, "run quon");
  } catch (const runner::CheckFailure& f) {
    ADD_FAILURE() << f.message();
    return {};
  }
}

inline void write_executable(const fs::path& path, const std::string& text) {
  std::ofstream(path) << text;
  fs::permissions(path, fs::perms::owner_all);
}

inline std::string read(const fs::path& path) {
  std::ifstream in(path);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

inline fs::path registry_file(const fixtures::IsolatedHome& home) {
  return home.path() / ".claude" / "plugins" / "installed_plugins.json";
}

// The existing folder at `path`, opened; a closed folder (and the reason as
// a failure of the test) when it cannot be.
inline platform::Folder open_folder(const fs::path& path) {
  auto opened = platform::Folder::open(path, false);
  if (!opened) {
    ADD_FAILURE() << opened.error().describe();
    return {};
  }
  return std::move(opened).value();
}

// What a step that gives nothing reported: "" when it succeeded.
inline std::string failure_text(const std::optional<platform::Error>& error) {
  return error ? error->describe() : std::string();
}

}  // namespace quon_test
