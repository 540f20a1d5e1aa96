// Path text and file identity for the handoff decision: paths compared by
// component, absoluteness, and whether two paths name the same file.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

namespace handoff {

// True when `a` and `b` name the same file: first by comparing the paths as
// given (see paths_equal; no file-system access), then by comparing their
// canonical forms. Any error while resolving either path answers false.
bool is_same_file(const std::filesystem::path& a, const std::filesystem::path& b) noexcept;

// The second step of is_same_file alone: true when `a` and `b` both resolve
// and their canonical forms are equal by paths_equal. Any error while
// resolving either path answers false.
bool same_canonical_path(const std::filesystem::path& a, const std::filesystem::path& b) noexcept;

// Path equality by component sequence: an optional prefix, a root, then the
// names. Empty components and every "." except a leading one are dropped;
// ".." is kept as a name; names compare byte for byte. So "/a//b/" and
// "/a/./b" equal "/a/b", but "/a/../b" does not equal "/b". Uses the running
// platform's path syntax.
bool paths_equal(const std::filesystem::path& a, const std::filesystem::path& b);

// True when `p` needs no working directory to name a place in a file system.
// POSIX: a root first. Windows: a drive with its root ("C:\x"; not "C:x" or
// "\x"), or a share or a volume, which are roots by themselves
// ("\\server\share", "\\server\share\x", "\\?\UNC\server\share",
// "\\?\Volume{...}"); in the verbatim and device namespaces ("\\?\",
// "\\.\") only a drive with its root, a share or a volume count, never a
// device such as "\\.\pipe\x" or "\\.\COM1".
bool is_absolute_path(const std::filesystem::path& p);

// The two path syntaxes. posix: "/" separates, no prefix. windows: "/" and
// "\" both separate; a prefix is one component: a drive ("C:"), a share
// ("\\server\share") or a verbatim form ("\\?\C:", "\\?\UNC\server\share"),
// its separators written as "\", its letters unchanged.
enum class PathSyntax { posix, windows };

// The component sequence of `path` (as text) under the rule above: the prefix,
// then "\" (windows) or "/" (posix) for a root, then the names.
std::vector<std::string> path_components(std::string_view path, PathSyntax syntax);

// paths_equal for path texts of either syntax, whatever the running platform.
bool paths_equal(std::string_view a, std::string_view b, PathSyntax syntax);

// is_absolute_path for path texts of either syntax, whatever the running platform.
bool is_absolute_path(std::string_view path, PathSyntax syntax);

}  // namespace handoff
