// Cases of a user's own, written with the installed headers alone.
#include <cstdlib>
#include <string>

#include "runner/check.h"
#include "runner/registry.h"

RUNNER_CASE(adds_up) { runner::check_eq(2 + 2, 4, "two and two"); }

// Fails only when asked to, so the suite can see a failure travel through CTest.
RUNNER_CASE(fails_when_asked) {
  const char* asked = std::getenv("CONSUMER_FAIL");
  runner::check_eq(std::string(asked ? asked : ""), std::string(), "CONSUMER_FAIL");
}

RUNNER_IGNORED_CASE(waits_for_a_reason, "not yet")
{}
