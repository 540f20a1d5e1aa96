#include <string.h>

#include "checks/signal_name_parts.h"

namespace checks::parts {

// glibc's own table: every signal Linux has, the ones outside POSIX too.
const char* signal_abbreviation(int signal_number) { return ::sigabbrev_np(signal_number); }

}  // namespace checks::parts
