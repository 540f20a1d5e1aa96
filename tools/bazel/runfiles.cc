/*
 * Turns a runfile's name into an absolute path: it refuses names that could leave the tree,
 * settles on one tree, then requires a regular file in it. The one-argument overload only supplies
 * the real environment and program path, so both follow the same rules.
 */
#include "tools/bazel/runfiles.h"

#include <cstdlib>
#include <system_error>

#include "platform/process_facts.h"

namespace runfiles {

namespace fs = std::filesystem;

platform::Result<fs::path> locate(std::string_view name, const Environment& environment, const fs::path& program) {
  const std::string operation = "find runfile";
  const fs::path relative(name);
  // Joining an absolute path with operator/ would discard the root, so such names are refused
  // first.
  if (relative.empty() || relative.is_absolute() || relative.has_root_name())
    return platform::plain_error(operation, std::string(name), "is not a path below the runfiles tree");
  for (const fs::path& part : relative)
    if (part == "..") return platform::plain_error(operation, std::string(name), "is not a path below the runfiles tree");

  fs::path root;
  std::string from;
  for (const char* variable : {"RUNFILES_DIR", "TEST_SRCDIR"}) {
    // The directory is not checked here: a variable naming a missing one still wins, and the file
    // check below then fails.
    if (auto value = environment(variable); value && !value->empty()) {
      root = *value;
      from = std::string("named by ") + variable;
      break;
    }
  }
  std::error_code error;
  if (root.empty()) {
    fs::path beside = program;
    // += adds no separator, so bin/harness becomes bin/harness.runfiles.
    beside += ".runfiles";
    if (program.empty() || !fs::is_directory(beside, error))
      return platform::plain_error(operation, std::string(name),
                                   "no runfiles tree (RUNFILES_DIR and TEST_SRCDIR are unset, and " + beside.string() +
                                       " is not a directory)");
    root = beside;
    from = "beside the program";
  }

  // Resolves a relative root against the current directory but follows no links, so a linked
  // runfile keeps its own name.
  const fs::path found = fs::absolute(root / relative, error);
  if (error) return platform::os_error("absolute", (root / relative).string(), error.value());
  if (!fs::is_regular_file(found, error))
    return platform::plain_error(operation, std::string(name),
                                 "no file at " + found.string() + " (the runfiles tree " + from + ")");
  return found;
}

platform::Result<fs::path> locate(std::string_view name) {
  return locate(
      name,
      [](const char* variable) -> std::optional<std::string> {
        const char* value = std::getenv(variable);
        if (!value) return std::nullopt;
        return std::string(value);
      },
      platform::running_program());
}

}  // namespace runfiles
