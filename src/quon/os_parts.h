// What the POSIX core of quon::os (os_posix.cc) needs beside it: the wait
// for a stop signal (Linux: sigtimedwait in os_linux.cc; macOS and the
// portable build: a self-pipe in os_signal_pipe_posix.cc).
#pragma once

#include <signal.h>

namespace quon::os::parts {

// Waits up to `seconds` (0: not at all) for one of `stops`, which the calling
// thread holds blocked, and takes it. A signal of `stops` already pending is
// taken at once, even with 0 seconds. Returns its number; 0 when the time
// passed; -1 when the handler of another signal ended the wait early (the
// caller waits again for what is left).
int wait_for_stop_signal(const sigset_t& stops, double seconds);

}  // namespace quon::os::parts
