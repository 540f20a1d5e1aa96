// The Linux start's fallback for kernels without close_range (inside the
// process component only).
#pragma once

namespace process::detail {

// Marks every open descriptor from `lowest` up close-on-exec, by listing
// /proc/self/fd; the child's way on kernels without close_range (before
// 5.9). Uses system calls only, so it is safe in the vfork-like child.
// Returns 0, or the error number of the listing.
int mark_close_on_exec_by_listing(int lowest);

}  // namespace process::detail
