// What signal_description needs from one POSIX system, behind its flavour's
// file (signal_name_<flavour>.cc).
#pragma once

namespace checks::parts {

// The signal's abbreviation without "SIG" ("SEGV" for SIGSEGV), or nullptr
// when the system has no name for `signal_number` (out of range, a real-time
// signal). The text is static: it lives as long as the program.
const char* signal_abbreviation(int signal_number);

}  // namespace checks::parts
