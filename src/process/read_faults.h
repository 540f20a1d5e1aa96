// For tests: read errors injected into the capture of a child's output, where
// no real pipe can be made to fail on demand. Shared by every platform.
#pragma once

#include <cstddef>
#include <functional>

#include "process/process.h"

namespace process::detail {

// Before each read of a captured stream, `hook` (when set) is asked with the
// stream and the bytes received on it so far; a non-zero answer makes that
// read fail with that system error code (POSIX errno, Windows error code) as
// if the system had refused it. An empty hook turns the injection off. Set it
// only while no run is going.
void inject_read_failures(std::function<int(OutputStream stream, std::size_t received)> hook);

// The injected error for the next read of `stream`, else 0.
int injected_read_failure(OutputStream stream, std::size_t received);

}  // namespace process::detail
