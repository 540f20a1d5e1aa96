#include <pthread.h>
#include <signal.h>

#include "runner/interrupt.h"
#include "runner/interrupt_parts.h"

namespace runner {

// The signals that end a run: SIGINT (Ctrl+C), SIGTERM (a CI's cancel),
// SIGHUP (a closed terminal, a dropped SSH session) and SIGQUIT.
void parts::add_ending_signals(sigset_t& set) {
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  sigaddset(&set, SIGHUP);
  sigaddset(&set, SIGQUIT);
}

void block_ending_signals() {
  sigset_t set;
  sigemptyset(&set);
  parts::add_ending_signals(set);
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
}

// Every thread blocks the interrupt signals; only the watch takes them.
bool watching_thread_may_run_cases() { return true; }

void ignore_broken_pipe_signal() { ::signal(SIGPIPE, SIG_IGN); }

}  // namespace runner
