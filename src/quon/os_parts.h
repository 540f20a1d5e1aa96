// What the POSIX core of quon::os (os_posix.cc) needs from the system it runs
// on. Facts only the system can give live in os_system_<system>.cc; the wait
// for a stop signal is the platform's (platform/signals.h).
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>

namespace quon::os::parts {

// os::map_program_code: Linux maps the pages ahead; the portable core
// leaves them to fault in.
void map_program_code();

// The running program's file, absolute and with links resolved; empty when
// the system cannot say.
std::filesystem::path running_program_path();

// When process `pid` started, in the system's own unit (see
// os::process_start_time); nothing when it is not running or cannot be read.
std::optional<std::uint64_t> process_start(std::uint64_t pid);

// Flushes open file (or folder) `fd` to the storage itself, so that it
// survives a power loss. Returns 0, or the errno of the failed call; `call`
// is set to that call's name ("fsync", "fcntl F_FULLFSYNC") for the message.
int flush_to_storage(int fd, const char*& call);

}  // namespace quon::os::parts
