// Reading the small files the CLI consults (the plugin registry, listener
// states) without ever blocking on a FIFO or reading an unbounded file.
#pragma once

#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>

namespace handoff {

enum class ReadStatus { ok, missing, not_regular, too_large, unreadable };

// Reads the whole regular file at `path` into `out` when it is at most
// `max_bytes` long. Opening never blocks (a FIFO is refused, not waited on)
// and the descriptor is never inherited by a child.
ReadStatus read_regular_file(const std::filesystem::path& path, std::size_t max_bytes, std::string& out);

// The absolute path of the existing file or directory at `path`, every link
// resolved, as the operating system reports it; nothing when it does not exist
// or cannot be opened. Never throws for file-system errors.
std::optional<std::filesystem::path> canonical_path(const std::filesystem::path& path);

// True when `a` and `b` are one file by its identity (device and inode; volume
// serial number and file index on Windows), as hard links are. False when
// either cannot be opened.
bool same_file_identity(const std::filesystem::path& a, const std::filesystem::path& b);

// True when `path` is a regular file that the caller may execute.
bool is_executable_file(const std::filesystem::path& path);

}  // namespace handoff
