#include <signal.h>

#include "checks/signal_name_parts.h"

namespace checks::parts {

// The signals POSIX names, by the numbers this system gives them; a signal
// outside the list (SIGPWR, the real-time ones) is described by number alone.
const char* signal_abbreviation(int signal_number) {
  struct Name {
    int number;
    const char* abbreviation;
  };
  static constexpr Name names[] = {
      {SIGABRT, "ABRT"}, {SIGALRM, "ALRM"}, {SIGBUS, "BUS"},     {SIGCHLD, "CHLD"},     {SIGCONT, "CONT"},
      {SIGFPE, "FPE"},   {SIGHUP, "HUP"},   {SIGILL, "ILL"},     {SIGINT, "INT"},       {SIGKILL, "KILL"},
      {SIGPIPE, "PIPE"}, {SIGQUIT, "QUIT"}, {SIGSEGV, "SEGV"},   {SIGSTOP, "STOP"},     {SIGTERM, "TERM"},
      {SIGTSTP, "TSTP"}, {SIGTTIN, "TTIN"}, {SIGTTOU, "TTOU"},   {SIGUSR1, "USR1"},     {SIGUSR2, "USR2"},
      {SIGPROF, "PROF"}, {SIGSYS, "SYS"},   {SIGTRAP, "TRAP"},   {SIGURG, "URG"},       {SIGVTALRM, "VTALRM"},
      {SIGXCPU, "XCPU"}, {SIGXFSZ, "XFSZ"},
  };
  for (const Name& name : names)
    if (name.number == signal_number) return name.abbreviation;
  return nullptr;
}

}  // namespace checks::parts
