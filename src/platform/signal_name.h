// How the system, rather than the program, ended a child: for messages.
#pragma once

#include <cstdint>
#include <string>

namespace platform {

// "signal 11 (SIGSEGV)"; "signal N" alone for a number the system has no
// name for.
std::string signal_description(int signal_number);

// How an exit code says the system ended the program (a crash), or "" when it
// is an ordinary exit code. POSIX: always "" (a crash is a signal). Windows:
// exception_status_description of the exit code.
std::string abnormal_exit_description(int exit_code);

// "exception 0xC0000005" when `status` is a Windows exception status (an
// error of the system's facility 0: 0xC000xxxx, such as an access violation,
// a stack overflow, a failed stack check or the console's Ctrl+C), else "".
// Any other exit code, 0xFFFFFFFF from exit(-1) included, is the program's.
std::string exception_status_description(std::uint32_t status);

}  // namespace platform
