// What the POSIX test helpers ask of the system's process table and devices,
// in system_facts_<system>.cc (Linux: /proc; macOS: sysctl).
#pragma once

#include <sys/types.h>

#include <string>
#include <vector>

namespace test_support::system_facts {

// Whether process `pid` has ended and waits to be reaped (a zombie); false
// when it runs or cannot be looked at.
bool is_zombie(int pid);

// The ids of this user's processes, this one excepted, whose environment
// holds `entry` ("NAME=value") exactly. A zombie has no environment left, so
// an ended process that waits to be reaped is not found.
std::vector<int> processes_with_environment_entry(const std::string& entry);

// Swaps entries `a` and `b` of folder `dir` in one step (Linux renameat2
// RENAME_EXCHANGE, macOS renameatx_np RENAME_SWAP). Returns 0 or the errno.
int swap_entries(int dir, const char* a, const char* b);

// The device number of the null device (/dev/null), for mknod.
dev_t null_device();

}  // namespace test_support::system_facts
