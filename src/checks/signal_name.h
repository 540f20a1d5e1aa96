// How the system, rather than the program, ended a child: for messages. The
// platform layer names them (platform/signal_name.h); the checks use them
// under their own names.
#pragma once

#include "platform/signal_name.h"

namespace checks {

using platform::abnormal_exit_description;
using platform::exception_status_description;
using platform::signal_description;

}  // namespace checks
