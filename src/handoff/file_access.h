// Reading the small files the CLI consults (the plugin registry, listener
// states) without ever blocking on a FIFO or reading an unbounded file.
#pragma once

#include <cstddef>
#include <filesystem>
#include <string>

namespace handoff {

enum class ReadStatus { ok, missing, not_regular, too_large, unreadable };

// Reads the whole regular file at `path` into `out` when it is at most
// `max_bytes` long. Opening never blocks (a FIFO is refused, not waited on)
// and the descriptor is never inherited by a child.
ReadStatus read_regular_file(const std::filesystem::path& path, std::size_t max_bytes, std::string& out);

// True when `path` is a regular file that the caller may execute.
bool is_executable_file(const std::filesystem::path& path);

}  // namespace handoff
