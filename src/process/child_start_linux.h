// What the Linux process code shares inside the process component only: the
// rules for code that runs in a child sharing our memory, the close_range
// fallback, and the watchdog that outlives the harness.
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

// A started watchdog: its pid (a child of ours) and our end of its pipe,
// whose closing (our exit, however it comes) sets it to work.
struct Watchdog {
  pid_t pid = -1;
  int pipe_write = -1;
};

// Starts the watchdog: a process in a session of its own, with every signal
// it can block blocked, that waits until no copy of our end of its pipe is
// open, then ends every process in the sessions registered in the session
// slots at that moment (below), in rounds until a look at /proc finds none
// alive; and with a harness cgroup (`parent_dir` >= 0: the cgroup `name`
// below that directory) ends whatever is in it (cgroup.kill, or each member
// of each cgroup below it where the kernel lacks that file), removes it with
// the cgroups below it, and exits. It shares our memory instead of copying
// it (no page table copied at its start, no page copied when we write one
// afterwards), so it uses only memory of its own, the slots and system calls;
// we keep nothing of it but the returned pid and descriptor. Call it once,
// before any other thread starts. Returns pid -1 and no descriptor when the
// system refuses a pipe or a process; nothing is started then.
Watchdog start_watchdog(int parent_dir, const char* name);

// The session slots: each holds 0 (free), session_slot_reserved, or the pid
// of a running child of ours, which leads its own session. The watchdog ends
// the sessions named there when we are gone; a slot is emptied before its
// child is reaped, so it never names a pid that may be another process's.
inline constexpr pid_t session_slot_reserved = -1;

// A free slot, now reserved; null when all are taken (that many runs at
// once: this one is then not covered). A few atomic operations.
pid_t* reserve_session_slot();

// Gives back a reserved or filled slot.
void release_session_slot(pid_t* slot);

}  // namespace process::detail
