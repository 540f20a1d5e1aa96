// What the terminal behind standard output can show.
#pragma once

namespace platform {

// True when standard output is a terminal that shows ANSI colour sequences
// and the user has not asked for none (NO_COLOR). On Windows this turns on
// the console's virtual-terminal processing; a console without it gets none.
bool terminal_supports_color();

}  // namespace platform
