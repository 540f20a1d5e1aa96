// What the process runner's platforms share.
#include "platform/os_error.h"
#include "process/process.h"
#include "process/read_faults.h"

namespace process {

std::string RunError::describe() const { return platform::os_error_text(operation, message, code, kind); }

namespace detail {
namespace {

std::function<int(OutputStream, std::size_t)>& read_failure_hook() {
  // Built on the first call, so it is usable even from another file's static initializer.
  static std::function<int(OutputStream, std::size_t)> hook;
  return hook;
}

}  // namespace

// Replaces the hook without a lock, so no other thread may be in injected_read_failure meanwhile;
// an empty function turns injection off.
void inject_read_failures(std::function<int(OutputStream, std::size_t)> hook) { read_failure_hook() = std::move(hook); }

int injected_read_failure(OutputStream stream, std::size_t received) {
  const auto& hook = read_failure_hook();
  // Calling an empty std::function would throw, hence the test; 0 means no injected failure.
  return hook ? hook(stream, received) : 0;
}

}  // namespace detail
}  // namespace process
