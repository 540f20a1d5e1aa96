// How the system, rather than the program, ended a child: for messages.
#pragma once

#include <string>

namespace checks {

// "signal 11 (SIGSEGV)"; "signal N" alone for a number the system has no
// name for.
std::string signal_description(int signal_number);

// How an exit code says the system ended the program (a crash), or "" when it
// is an ordinary exit code. POSIX: always "" (a crash is a signal). Windows:
// "exception 0xC0000005" for an error status (0xC0000000 and above).
std::string abnormal_exit_description(int exit_code);

}  // namespace checks
