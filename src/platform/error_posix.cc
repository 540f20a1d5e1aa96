// POSIX error texts and names.
#include <cerrno>
#include <cstring>
#include <utility>

#include "platform/error.h"

namespace platform {

Error os_error(std::string operation, std::string object, int code) {
  // The text is copied into the Error's own string here, because a later strerror call may
  // overwrite the buffer it returns.
  return Error{std::move(operation), std::move(object), code, {}, std::strerror(code)};
}

Error named_os_error(std::string operation, std::string object, int code) {
  Error e = os_error(std::move(operation), std::move(object), code);
  // error_name answers an unknown number with "E?" and not null, so there is text to copy into the
  // string.
  e.kind = error_name(code);
  return e;
}

const char* error_name(int err) {
#if defined(__linux__)
  const char* name = strerrorname_np(err);
  // strerrorname_np gives null for a number it does not know.
  return name ? name : "E?";
#else
  // macOS's C library has no strerrorname_np: the names the project can meet.
#define NAMED(e) {e, #e}
  // The # operator quotes the argument before macro expansion, so NAMED(ENOENT) becomes {2,
  // "ENOENT"}, not {2, "2"}.
  static constexpr std::pair<int, const char*> names[] = {
      NAMED(EPERM),   NAMED(ENOENT),  NAMED(ESRCH),   NAMED(EINTR),       NAMED(EIO),     NAMED(ENXIO),
      NAMED(E2BIG),   NAMED(ENOEXEC), NAMED(EBADF),   NAMED(ECHILD),      NAMED(EDEADLK), NAMED(ENOMEM),
      NAMED(EACCES),  NAMED(EFAULT),  NAMED(EBUSY),   NAMED(EEXIST),      NAMED(EXDEV),   NAMED(ENODEV),
      NAMED(ENOTDIR), NAMED(EISDIR),  NAMED(EINVAL),  NAMED(ENFILE),      NAMED(EMFILE),  NAMED(ETXTBSY),
      NAMED(EFBIG),   NAMED(ENOSPC),  NAMED(ESPIPE),  NAMED(EROFS),       NAMED(EMLINK),  NAMED(EPIPE),
      NAMED(EAGAIN),  NAMED(ELOOP),   NAMED(ENAMETOOLONG), NAMED(ENOSYS), NAMED(ENOTSUP), NAMED(EBADARCH),
      NAMED(EBADEXEC), NAMED(EBADMACHO), NAMED(EOVERFLOW), NAMED(ETIMEDOUT), NAMED(EDQUOT), NAMED(ENOTEMPTY),
  };
#undef NAMED
  // A linear search where the first match wins; the returned pointer is to a string literal, so it
  // outlives the call.
  for (const auto& [code, name] : names)
    if (code == err) return name;
  return "E?";
#endif
}

}  // namespace platform
