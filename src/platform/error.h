// The one error type of the OS floor (src/platform) and the process runner:
// what was tried, on what, and the system's reason. Every "operation object:
// message (os error N, KIND)" text of the project is Error::describe().
#pragma once

#include <string>
#include <utility>
#include <variant>

#include "platform/os_error.h"

namespace platform {

struct Error {
  std::string operation;  // the call or step that failed: "open", "posix_spawn", "copy"
  std::string object;     // what it was tried on (a path, a pid, "a to b"); may be empty
  int code = 0;           // the system's error number (errno, a Windows error code); 0: not the system's
  std::string kind;       // the number's symbolic name ("ENOENT"); empty on Windows and where none is shown
  std::string message;    // the system's text for `code`; with code 0 the whole reason

  // "open /x: No such file or directory (os error 2, ENOENT)", without a kind
  // "... (os error 2)"; with code 0 "operation object: message". An empty
  // object leaves out its space, an empty operation the part before ": ".
  std::string describe() const;
  // The reason alone: "No such file or directory (os error 2)", or the
  // message when code is 0.
  std::string reason() const;
};

// The system's error `code` (POSIX: an errno value; Windows: a Win32 error
// code, as GetLastError gives) from `operation` on `object`, with the
// system's text for it and no symbolic name.
Error os_error(std::string operation, std::string object, int code);

// The same with the symbolic name where the system has one (POSIX: "ENOENT";
// "E?" for a number it has no name for; Windows: none).
Error named_os_error(std::string operation, std::string object, int code);

// An error that is not the system's: the reason in words ("is not a
// directory"), code 0.
Error plain_error(std::string operation, std::string object, std::string reason);

// POSIX: the symbolic name of errno value `err` ("ENOENT"), or "E?".
// Windows: always "".
const char* error_name(int err);

// A value, or the error that kept it from being made. The floor's shape for
// an operation that gives something; one that gives nothing returns
// std::optional<Error>.
template <class T>
class Result {
 public:
  Result(T value) : state_(std::in_place_index<0>, std::move(value)) {}
  Result(Error error) : state_(std::in_place_index<1>, std::move(error)) {}

  explicit operator bool() const { return state_.index() == 0; }
  bool ok() const { return state_.index() == 0; }

  // Only when ok().
  T& value() & { return std::get<0>(state_); }
  const T& value() const& { return std::get<0>(state_); }
  T&& value() && { return std::get<0>(std::move(state_)); }
  T& operator*() & { return value(); }
  const T& operator*() const& { return value(); }
  T* operator->() { return &value(); }
  const T* operator->() const { return &value(); }

  // Only when !ok().
  const Error& error() const& { return std::get<1>(state_); }
  Error&& error() && { return std::get<1>(std::move(state_)); }

 private:
  std::variant<T, Error> state_;
};

}  // namespace platform
