// The wording of an Error, the same on every platform.
#include "platform/error.h"

namespace platform {
namespace {

std::string subject(const Error& e) {
  // With both parts empty this returns an empty string, which describe() takes as the sign to give
  // the reason alone, without a leading ": ".
  if (e.object.empty()) return e.operation;
  if (e.operation.empty()) return e.object;
  return e.operation + " " + e.object;
}

}  // namespace

// With code 0 the message passes through unchanged and kind is ignored.
std::string Error::reason() const { return code == 0 ? message : os_error_reason(message, code, kind); }

std::string Error::describe() const {
  std::string head = subject(*this);
  if (head.empty()) return reason();
  return head + ": " + reason();
}

Error plain_error(std::string operation, std::string object, std::string reason) {
  return Error{std::move(operation), std::move(object), 0, {}, std::move(reason)};
}

}  // namespace platform
