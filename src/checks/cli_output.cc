#include "checks/cli_output.h"

#include "runner/case.h"
#include "runner/check.h"
#include "checks/signal_name.h"
#include "platform/utf8.h"

namespace checks {

namespace {

// "60 s", "250 ms".
std::string duration_text(std::chrono::milliseconds limit) {
  const auto ms = limit.count();
  return ms % 1000 == 0 ? std::to_string(ms / 1000) + " s" : std::to_string(ms) + " ms";
}

// "64 MiB", "4 KiB", "100 bytes".
std::string size_text(std::size_t bytes) {
  // Zero divides evenly by both units, so it is kept out of them to read "0 bytes"; 1536 fits
  // neither unit and stays "1536 bytes".
  if (bytes != 0 && bytes % (1u << 20) == 0) return std::to_string(bytes >> 20) + " MiB";
  if (bytes != 0 && bytes % (1u << 10) == 0) return std::to_string(bytes >> 10) + " KiB";
  return std::to_string(bytes) + " bytes";
}

}  // namespace

CliOutput run_cli(const process::Command& command, std::string_view run_failure_text) {
  auto outcome = process::run(command);
  if (!outcome) runner::fail(std::string(run_failure_text) + ": " + outcome.error().describe());
  const auto& result = outcome.value();
  // What the CLI left running was ended; it is the running case's to answer for.
  runner::note_leftovers(result.leftovers);
  if (result.output_over_limit) {
    const bool on_stdout = *result.output_over_limit == process::OutputStream::standard_output;
    runner::fail(std::string(run_failure_text) + ": the CLI wrote more than " + size_text(command.max_output().value_or(0)) +
                 " to " + (on_stdout ? "standard output" : "standard error") + " and was stopped");
  }
  CliOutput output{result.exit_code.value_or(-1), platform::decode_utf8_lossy(result.stdout_bytes),
                   platform::decode_utf8_lossy(result.stderr_bytes), result.signal};
  if (result.timed_out)
    runner::fail(std::string(run_failure_text) + ": the CLI was stopped at its time limit of " +
                 duration_text(command.limit().value_or(std::chrono::milliseconds(0))) + "; stderr: " + output.stderr_text);
  return output;
}

std::string describe_forced_end(const CliOutput& output) {
  // The signal goes first: a run ended by one can carry just the placeholder exit code -1.
  if (output.signal) return "ended by " + signal_description(*output.signal);
  if (const std::string crash = abnormal_exit_description(output.exit_code); !crash.empty()) return "ended by " + crash;
  return "";
}

}  // namespace checks
