// The POSIX interrupt watch is a portable core (interrupt_posix.cc: which
// signals end a run, blocking them) plus one file that defines
// InterruptWatch's constructor and destructor for the flavour:
// interrupt_linux.cc (sigtimedwait on a thread of its own) or
// interrupt_portable.cc (a handler writing to a pipe that the thread polls;
// macOS uses it too). Both keep the contract of runner/interrupt.h.
#pragma once

#include <signal.h>

namespace runner::parts {

// Adds SIGINT, SIGTERM, SIGHUP and SIGQUIT to `set`.
void add_ending_signals(sigset_t& set);

}  // namespace runner::parts
