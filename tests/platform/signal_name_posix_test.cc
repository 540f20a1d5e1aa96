// How a signal is named in messages, on every POSIX build: each signal
// POSIX defines carries its name (by this system's number for it), and a
// number the system has no signal for is shown alone.
#include <gtest/gtest.h>

#include <signal.h>

#include "platform/signal_name.h"

namespace {

TEST(SignalDescription, NamesEveryPosixSignalByItsNumber) {
  struct Row {
    int number;
    const char* name;
  };
  const Row rows[] = {
      {SIGABRT, "SIGABRT"}, {SIGALRM, "SIGALRM"}, {SIGBUS, "SIGBUS"},   {SIGCHLD, "SIGCHLD"},     {SIGCONT, "SIGCONT"},
      {SIGFPE, "SIGFPE"},   {SIGHUP, "SIGHUP"},   {SIGILL, "SIGILL"},   {SIGINT, "SIGINT"},       {SIGKILL, "SIGKILL"},
      {SIGPIPE, "SIGPIPE"}, {SIGQUIT, "SIGQUIT"}, {SIGSEGV, "SIGSEGV"}, {SIGSTOP, "SIGSTOP"},     {SIGTERM, "SIGTERM"},
      {SIGTSTP, "SIGTSTP"}, {SIGTTIN, "SIGTTIN"}, {SIGTTOU, "SIGTTOU"}, {SIGUSR1, "SIGUSR1"},     {SIGUSR2, "SIGUSR2"},
      {SIGPROF, "SIGPROF"}, {SIGSYS, "SIGSYS"},   {SIGTRAP, "SIGTRAP"}, {SIGURG, "SIGURG"},       {SIGVTALRM, "SIGVTALRM"},
      {SIGXCPU, "SIGXCPU"}, {SIGXFSZ, "SIGXFSZ"},
  };
  for (const Row& row : rows)
    EXPECT_EQ(platform::signal_description(row.number), "signal " + std::to_string(row.number) + " (" + row.name + ")");
}

TEST(SignalDescription, NumberWithoutASignalStandsAlone) {
  for (const int number : {0, -1, 1000})
    EXPECT_EQ(platform::signal_description(number), "signal " + std::to_string(number)) << number;
}

}  // namespace
