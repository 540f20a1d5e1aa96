// What Linux's start shares with its test (inside the process component
// only): the rules for code that runs in a child sharing our memory, and the
// close_range fallback.
#pragma once

#include <sys/types.h>

#include <cstdint>

// The C library's own name for clone. ThreadSanitizer intercepts `clone`
// and treats the new process as a fork: it would reset its bookkeeping in the
// memory a child shares with us, and lose track of our threads.
extern "C" int __clone(int (*fn)(void*), void* stack, int flags, void* argument, ...);

// Code that runs in a child sharing our memory must not touch the
// sanitizers' shadow memory or their interceptors, nor anything else of ours
// (no allocation, no lock, no C++ library): it is left uninstrumented and
// calls the kernel only.
#define CHILD_CODE [[gnu::noinline, gnu::no_sanitize("address", "undefined", "thread")]]

namespace process::detail {

// One entry of getdents64, which the C library does not declare.
struct LinuxDirent64 {
  std::uint64_t ino;
  std::int64_t off;
  unsigned short reclen;
  unsigned char type;
  char name[1];
};

// Marks every open descriptor from `lowest` up close-on-exec, by listing
// /proc/self/fd; the child's way on kernels without close_range (before
// 5.9). Uses system calls only, so it is safe in the vfork-like child.
// Returns 0, or the error number of the listing.
int mark_close_on_exec_by_listing(int lowest);

}  // namespace process::detail
