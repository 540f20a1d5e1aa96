#include <signal.h>
#include <string.h>

#include <array>
#include <cctype>

#include "platform/build.h"
#include "platform/signal_name.h"

namespace platform {
namespace {

// The signal's abbreviation without "SIG" ("SEGV" for SIGSEGV), or nullptr
// when the system has no name for `signal_number` (out of range, a real-time
// signal). The text is static: it lives as long as the program.
const char* signal_abbreviation(int signal_number) {
#if HANDOFF_LINUX_WAYS
  // glibc's own table: every signal Linux has, the ones outside POSIX too.
  return ::sigabbrev_np(signal_number);
#elif defined(__APPLE__)
  // The system's own table (sys_signame: "segv" for SIGSEGV), in capitals,
  // made once; slot 0 is no signal.
  static const std::array<std::string, NSIG> names = [] {
    std::array<std::string, NSIG> upper;
    for (int n = 1; n < NSIG; ++n)
      for (const char* c = sys_signame[n]; c && *c; ++c)
        upper[n] += static_cast<char>(std::toupper(static_cast<unsigned char>(*c)));
    return upper;
  }();
  if (signal_number <= 0 || signal_number >= NSIG || names[signal_number].empty()) return nullptr;
  return names[signal_number].c_str();
#else
  // The signals POSIX names, by the numbers this system gives them; a signal
  // outside the list (SIGPWR, the real-time ones) is described by number alone.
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
#endif
}

}  // namespace

std::string signal_description(int signal_number) {
  std::string text = "signal " + std::to_string(signal_number);
  if (const char* abbreviation = signal_abbreviation(signal_number)) text += std::string(" (SIG") + abbreviation + ")";
  return text;
}

std::string abnormal_exit_description(int) { return ""; }

}  // namespace platform
