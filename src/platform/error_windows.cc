// Windows error texts: the system's message, no symbolic names.
#include <utility>

#include "platform/error.h"
#include "platform/win32.h"

namespace platform {

Error os_error(std::string operation, std::string object, int code) {
  return Error{std::move(operation), std::move(object), code, {}, system_message(static_cast<DWORD>(code))};
}

Error named_os_error(std::string operation, std::string object, int code) {
  return os_error(std::move(operation), std::move(object), code);
}

const char* error_name(int) { return ""; }

}  // namespace platform
