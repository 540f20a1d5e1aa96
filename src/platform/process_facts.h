// Facts about processes: this one's id, whether another lives and when it
// started, and the running program's file. None of them fails: a fact that
// cannot be had is an absent answer.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>

namespace platform {

// The id of the running process.
std::uint64_t current_process_id();

// Whether a process with this id exists (also one we may not signal). An id
// the system cannot have (0, or beyond its range) is no process.
bool process_alive(std::uint64_t pid);

// When process `pid` started, as a number that differs between two processes
// given the same id one after the other (Linux: clock ticks after boot, field
// 22 of /proc/<pid>/stat; macOS: microseconds since the epoch,
// kp_proc.p_starttime; Windows: its creation time). Nothing when it is not
// running or its start cannot be read.
std::optional<std::uint64_t> process_start_time(std::uint64_t pid);

// The running program's file as the operating system knows it (not argv[0]),
// absolute and with links resolved on POSIX systems; empty when it cannot be
// found.
std::filesystem::path running_program();

}  // namespace platform
