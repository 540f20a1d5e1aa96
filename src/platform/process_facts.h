// Facts about processes: this one's id, whether another lives and when it
// started, and the running program's file.
#pragma once

#include <cstdint>

namespace platform {

// The id of the running process.
std::uint64_t current_process_id();

}  // namespace platform
