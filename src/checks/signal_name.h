// Names of the signals that can end a child process, for messages.
#pragma once

#include <string>

namespace checks {

// "signal 11 (SIGSEGV)"; "signal N" alone for a number the system has no
// name for.
std::string signal_description(int signal_number);

}  // namespace checks
