// Finding a data file of a Bazel-built program among its runfiles, as the
// program runs: under `bazel test`, `bazel run`, started by hand, or on a
// remote executor, where nothing outside the runfiles tree exists.
#pragma once

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "platform/error.h"

namespace runfiles {

// Reads one environment variable; nullopt when it is unset.
using Environment = std::function<std::optional<std::string>(const char* name)>;

// The absolute path of runfile `name` ("<workspace>/<path below it>", e.g.
// "handoff_integration/src/quon/quon.exe") in the runfiles tree of the
// program at `program`. The tree is RUNFILES_DIR, else TEST_SRCDIR, else
// `<program>.runfiles` (an empty variable counts as unset); the first one
// found is the only one looked in. An error, never another path, when no
// tree is found, when `name` is absolute or climbs out with "..", and when
// the tree holds no file by that name.
platform::Result<std::filesystem::path> locate(std::string_view name, const Environment& environment,
                                               const std::filesystem::path& program);

// The same for the running program, with its own environment.
platform::Result<std::filesystem::path> locate(std::string_view name);

}  // namespace runfiles
