// What the process runner's platforms share.
#include "platform/os_error.h"
#include "process/process.h"

namespace process {

std::string RunError::describe() const { return platform::os_error_text(operation, message, code, kind); }

}  // namespace process
