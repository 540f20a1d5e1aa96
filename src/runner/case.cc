/*
 * Throws CheckFailure, so the case body unwinds to whoever catches it.
 */
#include "runner/case.h"

#include <utility>

namespace runner {

void fail(std::string message) { throw CheckFailure(std::move(message)); }

}  // namespace runner
