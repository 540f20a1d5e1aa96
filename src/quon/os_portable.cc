/*
 * Gives callers a no-op, so they need no platform check.
 */
#include "quon/os_parts.h"

namespace quon::os::parts {

void map_program_code() {}

}  // namespace quon::os::parts
