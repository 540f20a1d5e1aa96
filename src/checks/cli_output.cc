#include "checks/cli_output.h"

#include "runner/check.h"
#include "checks/signal_name.h"
#include "checks/utf8.h"

namespace checks {

CliOutput run_cli(const process::Command& command, std::string_view run_failure_text) {
  auto outcome = process::run(command);
  if (auto* error = std::get_if<process::RunError>(&outcome))
    runner::fail(std::string(run_failure_text) + ": " + error->describe());
  const auto& result = std::get<process::RunResult>(outcome);
  return CliOutput{result.exit_code.value_or(-1), decode_utf8_lossy(result.stdout_bytes),
                   decode_utf8_lossy(result.stderr_bytes), result.signal, result.timed_out};
}

std::string describe_forced_end(const CliOutput& output) {
  if (output.timed_out)
    return "stopped at its time limit" +
           (output.signal ? " (" + signal_description(*output.signal) + ")" : std::string());
  if (output.signal) return "ended by " + signal_description(*output.signal);
  if (const std::string crash = abnormal_exit_description(output.exit_code); !crash.empty()) return "ended by " + crash;
  return "";
}

void check_contains(std::string_view text, std::string_view needle, std::string_view message) {
  runner::check(text.find(needle) != std::string_view::npos, message);
}

void check_absent(std::string_view text, std::string_view needle, std::string_view message) {
  runner::check(text.find(needle) == std::string_view::npos, message);
}

}  // namespace checks
