// The seventeen handoff cases, in the order a reader meets the behaviour:
// the library's two decisions in-process, then the CLI passing through,
// forwarding (the trampoline), running as a handoff child, and under a wrapper.
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "runner/check.h"
#include "checks/cli_output.h"
#include "fixtures/fixtures.h"
#include "handoff/install_path.h"
#include "handoff/paths.h"
#include "runner/registry.h"
#include "platform/utf8.h"

namespace fs = std::filesystem;
using checks::check_absent;
using checks::check_contains;
using checks::run_cli;
using fixtures::cli_command_for_home;
using fixtures::copy_cli_into;
using fixtures::make_isolated_home;
using fixtures::make_listener_state;
using fixtures::make_temp_dir;
using fixtures::plugin_registry_for;
using handoff::extract_install_path;

namespace {

// Uses the throwing form of parse, so a mistyped literal in a case ends that case with the
// parser's own message. Nothing is returned after the catch, so this relies on runner::fail not
// coming back.
nlohmann::json parse_document(std::string_view text) {
  try {
    return nlohmann::json::parse(text);
  } catch (const nlohmann::json::exception& e) {
    runner::fail(e.what());
  }
}

// Spelled out by hand, not taken from handoff::registry_path_for_home, so the two must change
// together. If they drift apart, the CLI finds no registry, and the cases that expect no handoff
// would still pass without testing anything.
fs::path registry_file(const fixtures::IsolatedHome& home) {
  return home.path() / ".claude" / "plugins" / "installed_plugins.json";
}

// The listener command line of the handoff-child and wrapper cases.
std::vector<std::string> poll_listen(std::string_view id, std::vector<std::string> tail) {
  // The id goes between the two command words and the tail follows --once: id "a" with
  // {"--pulse-interval", "2"} gives poll a listen --once --pulse-interval 2.
  std::vector<std::string> args{"poll", std::string(id), "listen", "--once"};
  args.insert(args.end(), tail.begin(), tail.end());
  return args;
}

// A CLI ended by a signal has not shown the behaviour a case proves,
// whatever its missing exit code would satisfy: ends the case with `before`,
// how it ended, then the `after` parts.
template <typename... After>
void check_exited_by_itself(const checks::CliOutput& out, std::string_view before, const After&... after) {
  // An empty description means the process ended by itself. This has to run before a check such as
  // check_ne(exit_code, 1), which a missing exit code would satisfy.
  if (const std::string ending = checks::describe_forced_end(out); !ending.empty())
    runner::fail(runner::message_of(before, ending, after...));
}

// Has the same shape as a usable registry and differs in the plugin key, so a lookup that took
// whichever plugin comes first would return "/x" and be caught.
constexpr std::string_view other_plugin_document = R"({"version":2,"plugins":{"other@mp":[{"installPath":"/x"}]}})";
constexpr std::string_view listing_hint = "No online listeners. Pass --all to include offline.";
constexpr std::string_view trampoline_marker = "HANDOFF: trampoline ->";

}  // namespace

// ---- extract_install_path --------------------------------------------------

RUNNER_CASE(extract_from_valid_manifest) {
  // The answer is a string_view, so the parsed document is kept in a local that outlives the
  // comparison instead of being passed as a temporary.
  const nlohmann::json document = parse_document(
      R"({"version":2,"plugins":{"kvt@drovia":[{"installPath":"/path/to/kvt","version":"1.8.5"}]}})");
  runner::check_eq(extract_install_path(document), std::optional<std::string_view>("/path/to/kvt"));
}

RUNNER_CASE(extract_from_missing_plugin) {
  const nlohmann::json document = parse_document(other_plugin_document);
  // A plugin that is not registered is an ordinary answer, an empty optional, and not an error.
  // Comparing whole optionals also avoids reading a value that is not there.
  runner::check_eq(extract_install_path(document), std::optional<std::string_view>());
}

// ---- handoff::is_same_file -------------------------------------------------

RUNNER_CASE(is_same_file_literal_path_equality) {
  // The case creates no file at this path, so equality must be settled by the paths themselves and
  // not depend on looking the file up.
  const fs::path p("/some/path/quon.exe");
  runner::check(handoff::is_same_file(p, p), "assertion failed: handoff::is_same_file(&p, &p)");
}

RUNNER_CASE(is_same_file_nonexistent_pair_returns_false) {
  // Neither path is created here. Two lookups that both fail must not be taken for a match between
  // the files.
  const fs::path a("/nonexistent/a/quon.exe");
  const fs::path b("/nonexistent/b/quon.exe");
  runner::check(!handoff::is_same_file(a, b), "assertion failed: !handoff::is_same_file(&a, &b)");
}

// ---- nothing valid to hand off to: "list" runs normally ---------------------

RUNNER_CASE(handoff_none_when_manifest_missing_passes_through) {
  const auto home = make_isolated_home();
  const auto out = run_cli(cli_command_for_home(home.path()).arg("list"), "failed to run quon list");
  runner::check_eq(out.exit_code, 0);
  // The bare word is searched for as well as the "HANDOFF:" prefix, because it also catches
  // messages about a failed start, such as "trampoline exec failed".
  check_absent(out.stderr_text, "trampoline", "no trampoline output expected with missing manifest, got: ", out.stderr_text);
  check_absent(out.stderr_text, "HANDOFF:", "no HANDOFF marker expected with missing manifest, got: ", out.stderr_text);
  // Missing markers alone would also fit a CLI that printed nothing. The hint shows that the list
  // command itself ran, on a home without online listeners.
  check_contains(out.stderr_text, listing_hint, "expected LIST-05 hint in stderr, got: ", out.stderr_text);
}

RUNNER_CASE(handoff_none_when_manifest_malformed_passes_through) {
  // The text is written as the registry of the new home. A broken registry must not fail the
  // command, but it may earn a diagnostic line, so the checks below look for particular markers
  // and do not demand an empty stderr.
  const auto home = make_isolated_home("NOT JSON");
  const auto out = run_cli(cli_command_for_home(home.path()).arg("list"), "failed to run quon list");
  runner::check_eq(out.exit_code, 0);
  check_absent(out.stderr_text, "trampoline", "malformed manifest must not produce trampoline output, got: ", out.stderr_text);
  check_absent(out.stderr_text, "HANDOFF:", "no HANDOFF marker expected with malformed manifest, got: ", out.stderr_text);
}

RUNNER_CASE(handoff_none_when_kvt_drovia_missing) {
  const auto home = make_isolated_home(other_plugin_document);
  const auto out = run_cli(cli_command_for_home(home.path()).arg("list"), "failed to run quon list");
  runner::check_eq(out.exit_code, 0);
  check_absent(out.stderr_text, "HANDOFF:", "no HANDOFF marker expected with missing kvt@drovia, got: ", out.stderr_text);
}

RUNNER_CASE(handoff_none_when_installpath_has_no_binary) {
  const auto home = make_isolated_home();
  // The directory exists and the registry names it, so an install path is found and the handoff
  // can only stop at the missing executable. The registry is written afterwards because its text
  // needs a path below the home.
  const fs::path install_dir = home.path() / "empty_install_dir";
  fixtures::create_case_directory(install_dir);
  fixtures::write_case_file(registry_file(home), plugin_registry_for(install_dir));
  const auto out = run_cli(cli_command_for_home(home.path()).arg("list"), "failed to run quon list");
  runner::check_eq(out.exit_code, 0);
  check_absent(out.stderr_text, "HANDOFF:", "no HANDOFF marker expected when installPath has no quon.exe, got: ", out.stderr_text);
}

// ---- the trampoline ----------------------------------------------------------

RUNNER_CASE(trampoline_forwards_to_new_binary) {
  const auto home = make_isolated_home();
  auto install_dir = make_temp_dir();
  // The copy sits in a directory of its own, so the target is a different file from the running
  // program. Registering the CLI's own location would be refused as a handoff to itself.
  const fs::path binary_b = copy_cli_into(install_dir.path());
  // The registry holds the directory, not the executable: the CLI appends its own file name to
  // installPath to get the target.
  fixtures::write_case_file(registry_file(home), plugin_registry_for(install_dir.path()));

  const auto out = run_cli(cli_command_for_home(home.path()).arg("whoami"), "failed to run quon whoami");
  check_contains(out.stderr_text, trampoline_marker,
                 "expected 'HANDOFF: trampoline ->' marker proving exec happened; got stderr='", out.stderr_text,
                     "' stdout='", out.stdout_text, "'");
  // Both parts must be present before they are searched for: find("") returns 0, not npos, so an
  // empty name or directory would make the check on the marker's path pass for any output.
  if (!binary_b.has_parent_path()) runner::fail("missing value: binary B's path has no parent directory");
  if (!binary_b.has_filename()) runner::fail("missing value: binary B's path has no file name");
  const std::string dir_text = platform::decode_utf8_lossy(binary_b.parent_path().string());
  const std::string name_text = platform::decode_utf8_lossy(binary_b.filename().string());
  runner::check(out.stderr_text.find(name_text) != std::string::npos || out.stderr_text.find(dir_text) != std::string::npos,
                "HANDOFF marker should reference binary_b's path; got stderr='", out.stderr_text, "'");
  // Checked apart from the marker, so a run that announces the handoff and then reports a failed
  // start does not pass.
  check_absent(out.stderr_text, "trampoline exec failed", "trampoline should succeed, stderr: ", out.stderr_text);
  check_absent(out.stderr_text, "trampoline spawn failed", "trampoline should succeed, stderr: ", out.stderr_text);
  // The case is about forwarding, so either result of whoami will do. A process ended by a signal
  // has no exit code, equals neither number and fails here.
  runner::check(out.exit_code == 0 || out.exit_code == 1,
                "exit code ", out.exit_code, " unexpected; stderr: ", out.stderr_text,
                    "; stdout: ", out.stdout_text);
  install_dir.remove();
}

RUNNER_CASE(trampoline_guard_breaks_infinite_loop) {
  const auto home = make_isolated_home();
  auto install_dir = make_temp_dir();
  copy_cli_into(install_dir.path());
  fixtures::write_case_file(registry_file(home), plugin_registry_for(install_dir.path()));

  // The setup is the same as in trampoline_forwards_to_new_binary, with a real target pending, so
  // it is the guard variable that must hold the handoff back.
  const auto out = run_cli(cli_command_for_home(home.path()).env("KVT_TRAMPOLINE_GUARD", "1").arg("--help"),
                           "failed to run quon --help");
  // The banner may come on either stream. The newline between them keeps a match from being pieced
  // together from the end of one and the start of the other.
  const std::string combined = out.stdout_text + "\n" + out.stderr_text;
  runner::check_eq(out.exit_code, 0);
  check_contains(combined, "Rovudar quon messaging",
                 "expected help banner, got stdout='", out.stdout_text, "' stderr='", out.stderr_text, "'");
  check_absent(out.stderr_text, trampoline_marker, "HANDOFF marker must not appear when guard is set, got stderr: ", out.stderr_text);
  // Wider than the check before it: the marker contains this word too, but so do the messages
  // about a failed exec or spawn.
  check_absent(out.stderr_text, "trampoline", "trampoline should be guarded, got stderr: ", out.stderr_text);
  install_dir.remove();
}

// ---- running as a handoff child -------------------------------------------------

RUNNER_CASE(handoff_child_env_bypasses_duplicate_guard) {
  const auto home_a = make_isolated_home();
  make_listener_state(home_a.path(), "dup-bypass-test");
  // The control run shows that this listener state really sets off the duplicate guard. Without
  // it, a missing DUPLICATE in the second run would prove nothing.
  const auto control = run_cli(cli_command_for_home(home_a.path()).args(poll_listen("dup-bypass-test", {"--pulse-interval", "2"})),
                               "failed to run control quon poll");
  check_contains(control.stderr_text, "DUPLICATE:", "control run must emit DUPLICATE (validates guard works); got: ", control.stderr_text);
  runner::check_eq(control.exit_code, 1, "control run must exit 1 on DUPLICATE");

  // A fresh home with the same id and state, so nothing the control run left behind can affect
  // this one. The two command lines match, and the environment variable is the difference under
  // test.
  const auto home_b = make_isolated_home();
  make_listener_state(home_b.path(), "dup-bypass-test");
  const auto bypass = run_cli(cli_command_for_home(home_b.path())
                                  .env("QUON_HANDOFF_CHILD", "1")
                                  .args(poll_listen("dup-bypass-test", {"--pulse-interval", "2"})),
                              "failed to run fix quon poll");
  check_absent(bypass.stderr_text, "DUPLICATE:", "with QUON_HANDOFF_CHILD=1, DUPLICATE must NOT appear; got: ", bypass.stderr_text);
  check_exited_by_itself(bypass, "with bypass, the listener must exit by itself; it was ", "; stderr=", bypass.stderr_text);
  runner::check_ne(bypass.exit_code, 1,
                   "with bypass, exit must not be 1 (DUPLICATE); got code=", bypass.exit_code,
                       " stderr=", bypass.stderr_text);
}

RUNNER_CASE(handoff_child_does_not_wipe_inbox) {
  const auto home = make_isolated_home();
  const fs::path inbox = make_listener_state(home.path(), "inbox-preserve-test") / "inbox";
  // Both messages are in place before the CLI starts, so an inbox cleared during startup would
  // lose them.
  fixtures::write_case_file(inbox / "foo.msg", "hello from foo");
  fixtures::write_case_file(inbox / "bar.msg", "hello from bar");
  const auto out = run_cli(cli_command_for_home(home.path())
                               .env("QUON_HANDOFF_CHILD", "1")
                               .args(poll_listen("inbox-preserve-test", {"--pulse-interval", "2"})),
                           "failed to run quon poll");
  check_exited_by_itself(out, "the handoff child must exit by itself \u2014 it was ", "; stderr: ", out.stderr_text);
  // A listener turned away as a duplicate exits with 1 and may never reach the inbox, so the files
  // would survive for the wrong reason. Ruling out that exit first gives the checks below their
  // meaning.
  runner::check_ne(out.exit_code, 1, "exit code must not be 1 \u2014 bypass may have failed; stderr: ", out.stderr_text);
  std::error_code ec;
  // With the error_code form nothing is thrown: a missing file and a failed lookup both make
  // exists() false, so either one fails the check. Only the presence of the files is tested, not
  // their contents.
  runner::check(fs::exists(fs::symlink_status(inbox / "foo.msg", ec)),
                "inbox/foo.msg must survive handoff child spawn (no --setup in argv)");
  runner::check(fs::exists(fs::symlink_status(inbox / "bar.msg", ec)),
                "inbox/bar.msg must survive handoff child spawn (no --setup in argv)");
}

// ---- under a wrapper ---------------------------------------------------------------

RUNNER_CASE(under_wrapper_env_causes_exit_2_and_defer_tag) {
  const std::string id = "under-wrap-defer-test";
  auto install_dir = make_temp_dir();
  copy_cli_into(install_dir.path());
  const auto home = make_isolated_home(plugin_registry_for(install_dir.path()));
  // The guard stops the CLI from handing off at startup, so the pending copy is still there for
  // the poll to find. The wrapper variable then decides how the poll reacts: it defers instead of
  // starting a relay.
  const auto out = run_cli(cli_command_for_home(home.path())
                               .env("QUON_UNDER_WRAPPER", "1")
                               .env("KVT_TRAMPOLINE_GUARD", "1")
                               .args(poll_listen(id, {"--psyche", "--pulse-interval", "5"})),
                           "failed to run quon poll");
  runner::check_eq(out.exit_code, 2,
                   "exit code must be 2 for HANDOFF_DEFER; stderr='", out.stderr_text, "' stdout='", out.stdout_text, "'");
  const std::string defer_marker = "HANDOFF_DEFER:" + id;
  check_contains(out.stderr_text, defer_marker, "stderr must contain '", defer_marker, "'; got: ", out.stderr_text);
  // This cannot match the defer line by accident: there "HANDOFF" is followed by "_DEFER:", not
  // directly by a colon and the id.
  const std::string relay_marker = "HANDOFF:" + id + " target=";
  check_absent(out.stderr_text, relay_marker,
               "stderr must NOT contain stdio-relay 'HANDOFF:", id, " target='; got: ", out.stderr_text);
  install_dir.remove();
}

RUNNER_CASE(under_wrapper_env_without_handoff_polls_normally) {
  // The counterpart of the previous case: no registry text is given, so the wrapper variable by
  // itself must not cause a deferral.
  const auto home = make_isolated_home();
  const auto out = run_cli(cli_command_for_home(home.path())
                               .env("QUON_UNDER_WRAPPER", "1")
                               .args(poll_listen("under-wrap-no-handoff-test", {"--psyche", "--pulse-interval", "2"})),
                           "failed to run quon poll");
  runner::check_eq(out.exit_code, 0,
                   "without handoff, poll must exit 0 on PULSE_TRIGGER; stderr='", out.stderr_text, "' stdout='",
                       out.stdout_text, "'");
  check_contains(out.stdout_text, "PULSE_TRIGGER", "stdout must contain PULSE_TRIGGER; got: ", out.stdout_text);
  check_absent(out.stderr_text, "HANDOFF_DEFER:",
               "stderr must NOT contain HANDOFF_DEFER when no handoff is pending; got: ", out.stderr_text);
}

// ---- the registry names the running program itself ---------------------------------

RUNNER_CASE(handoff_none_when_installpath_points_to_same_binary) {
  const auto home = make_isolated_home();
  const fs::path cli = fixtures::cli_location();
  if (!cli.has_parent_path()) runner::fail("missing value: the CLI location has no parent directory");
  const fs::path install_dir = cli.parent_path();
  std::error_code ec;
  // A precondition of the case. If quon.exe were missing here, the handoff would be dropped for
  // lack of an executable, as in handoff_none_when_installpath_has_no_binary, and the self-check
  // would go untested.
  if (!fs::exists(fs::symlink_status(install_dir / "quon.exe", ec)))
    runner::fail("expected quon.exe in install_dir for this test");
  fixtures::write_case_file(registry_file(home), plugin_registry_for(install_dir));
  const auto out = run_cli(cli_command_for_home(home.path()).arg("list"), "failed to run quon list");
  runner::check_eq(out.exit_code, 0);
  check_absent(out.stderr_text, trampoline_marker, "HANDOFF marker must not appear when target == current_exe, got: ", out.stderr_text);
}

// ---- a handoff child with a newer copy pending bubbles up ----------------------------

RUNNER_CASE(handoff_child_defers_via_sentinel_exit_code) {
  const std::string id = "fix-d-defer-test";
  auto install_dir = make_temp_dir();
  copy_cli_into(install_dir.path());
  const auto home = make_isolated_home(plugin_registry_for(install_dir.path()));
  // The same kind of state makes an ordinary poll exit with 1 as a duplicate, so reaching the
  // deferral also depends on QUON_HANDOFF_CHILD bypassing that guard.
  make_listener_state(home.path(), id);
  const auto out = run_cli(cli_command_for_home(home.path())
                               .env("QUON_HANDOFF_CHILD", "1")
                               .env("KVT_TRAMPOLINE_GUARD", "1")
                               .args(poll_listen(id, {"--pulse-interval", "10"}))
                               .time_limit(std::chrono::seconds(20)),
                           "failed to run quon poll");
  // 42 sets this exit apart from the 2 used under a wrapper and the 1 of a duplicate. No separate
  // check for a forced end is needed, since a missing exit code cannot equal 42.
  runner::check_eq(out.exit_code, 42,
                   "Fix D: handoff-child must exit with HANDOFF_DEFER_EXIT_CODE (42), got code=",
                       out.exit_code, " stderr=", out.stderr_text, " stdout=", out.stdout_text);
  const std::string bubble_marker = "HANDOFF_BUBBLE:" + id;
  check_contains(out.stderr_text, bubble_marker, "Fix D: stderr must contain '", bubble_marker, "'; got: ", out.stderr_text);
  const std::string relay_marker = "HANDOFF:" + id + " target=";
  check_absent(out.stderr_text, relay_marker,
               "Fix D: stderr MUST NOT contain stdio-relay '", relay_marker,
                   "'; that would indicate the handoff-child wrongly spawned its own relay child. Got: ", out.stderr_text);
  install_dir.remove();
}

RUNNER_IGNORED_CASE(chain_root_still_uses_stdio_relay,
                    "negative-control: long-running subprocess fixture deferred; positive assertion in "
                    "handoff_child_defers_via_sentinel_exit_code") {}
