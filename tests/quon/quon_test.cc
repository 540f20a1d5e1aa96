// The stand-in quon.exe, end to end: what the seventeen cases leave out.
#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <map>
#include <sstream>
#include <thread>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "runner/case.h"
#include "checks/cli_output.h"
#include "quon/app.h"
#include "platform/process_facts.h"
#include "fixtures/fixtures.h"
#include "quon_test.h"

using namespace quon_test;

namespace {

// The registry names a temporary folder that holds a copy of the CLI, so the program started here
// finds another binary to hand over to. The pulse line alone would not prove a relay, because a
// program without a registered copy prints the same line itself; the HANDOFF line with the copy's
// path tells the two apart.
TEST(QuonRelay, ChainRootRelaysToTheNewerCopyAndItsExitCode) {
  auto install = fixtures::make_temp_dir();
  const fs::path b = fixtures::copy_cli_into(install.path());
  const auto home = make_isolated_home(fixtures::plugin_registry_for(install.path()));
  // --once with a 0.2 s interval ends the listener after one pulse, well inside the 30 s limit
  // that run_quon sets.
  const auto out = run_quon(cli_command_for_home(home.path()).args({"poll", "relay-test", "listen", "--once", "--pulse-interval", "0.2"}));
  EXPECT_EQ(out.exit_code, 0) << out.stderr_text;
  EXPECT_NE(out.stderr_text.find("HANDOFF:relay-test target=" + b.string() + "\n"), std::string::npos) << out.stderr_text;
  EXPECT_NE(out.stdout_text.find("PULSE_TRIGGER relay-test"), std::string::npos) << "binary B's pulse reaches our stdout";
}

TEST(QuonNoHandoff, RegistryNamingThisProgramInOtherWords) {
  // Both entries name the folder the CLI runs from, once with a trailing separator ("/x/bin/") and
  // once with a dot component ("/x/bin/."). Neither equals the plain parent path as text, so a
  // program that compared the spellings would take itself for a different copy and hand over to
  // itself.
  const fs::path dirs[] = {fixtures::cli_location().parent_path().string() + "/",
                           fixtures::cli_location().parent_path() / "." };
  for (const fs::path& dir : dirs) {
    const auto home = make_isolated_home(fixtures::plugin_registry_for(dir));
    const auto out = run_quon(cli_command_for_home(home.path()).arg("list"));
    EXPECT_EQ(out.exit_code, 0) << dir;
    // The whole of stderr is compared, so a HANDOFF line in front of the hint fails the test as
    // well.
    EXPECT_EQ(out.stderr_text, "No online listeners. Pass --all to include offline.\n") << dir;
  }
}

// Every row puts a different unusable registry into a new home and expects the plain result of
// list: exit code 0, the usual hint, and no sign of a handoff or a trampoline attempt.
TEST(QuonNoHandoff, HostileRegistriesGiveANormalRun) {
  auto installs = fixtures::make_temp_dir();
  // A directory that carries the program's name: a check that something exists at install path +
  // "quon.exe" succeeds here, although there is nothing to run.
  fs::create_directories(installs.path() / "dirnamed" / "quon.exe");
  // What a path cut at its NUL byte would run.
  write_executable(installs.path() / "evil_prog", "#!/bin/sh\necho evil ran; echo HANDOFF >&2\n");
  const auto naming = [](const fs::path& dir) { return fixtures::plugin_registry_for(dir); };
  struct Row {
    const char* what;
    // A function and not a string, because two rows make something other than a small text file: a
    // directory and a 100 MiB file.
    std::function<void(const fs::path& registry)> place;
  };
  // The returned lambda holds its own copy of t, so a row's content outlives the call that made
  // it. Binary mode keeps the bytes as they are on Windows.
  const auto text = [](std::string t) { return [t](const fs::path& p) { std::ofstream(p, std::ios::binary) << t; }; };
  const Row rows[] = {
      {"empty file", text("")},
      {"not JSON", text("NOT JSON")},
      {"deeply nested arrays", text(std::string(400000, '[') + std::string(400000, ']'))},
      {"empty install path", text(R"({"plugins":{"kvt@drovia":[{"installPath":""}]}})")},
      {"relative install path", text(R"({"plugins":{"kvt@drovia":[{"installPath":"relative/dir"}]}})")},
      {"quon.exe is a directory", text(naming(installs.path() / "dirnamed"))},
      {"install directory missing", text(naming(installs.path() / "missing"))},
      {"install path with a NUL byte", text(R"({"plugins":{"kvt@drovia":[{"installPath":)" +
                                             nlohmann::json((installs.path() / "evil_prog").string() + std::string(1, '\0')).dump() + "}]}}")},
      {"registry is a directory", [](const fs::path& p) { fs::create_directory(p); }},
      {"registry of 100 MiB", [](const fs::path& p) {
         // The temporary stream is closed at the end of this statement, before the resize.
         // resize_file then extends the one-byte file to 100 << 20 = 104,857,600 bytes, so the
         // test builds no string of that size.
         std::ofstream(p) << "{";
         fs::resize_file(p, 100u << 20);
       }},
  };
  for (const Row& row : rows) {
    const auto home = make_isolated_home();
    // The place functions make no parent folders, so the plugins folder has to exist by now. A
    // std::ofstream that cannot open its file writes nothing and says nothing, and the row would
    // then test a missing registry.
    row.place(registry_file(home));
    const auto out = run_quon(cli_command_for_home(home.path()).arg("list"));
    EXPECT_EQ(out.exit_code, 0) << row.what;
    // This catches a handoff by the CLI and also a run of evil_prog, which prints HANDOFF to
    // stderr for this purpose.
    EXPECT_EQ(out.stderr_text.find("HANDOFF"), std::string::npos) << row.what << ": " << out.stderr_text;
    EXPECT_EQ(out.stderr_text.find("trampoline"), std::string::npos) << row.what << ": " << out.stderr_text;
    // At most one diagnostic line besides the listing hint.
    const auto hint = out.stderr_text.find("No online listeners. Pass --all to include offline.\n");
    // The hint is one line, so a limit of two newlines leaves room for a single diagnostic before
    // or after it.
    EXPECT_NE(hint, std::string::npos) << row.what;
    EXPECT_LE(std::count(out.stderr_text.begin(), out.stderr_text.end(), '\n'), 2) << row.what << ": " << out.stderr_text;
  }
}

// ---- listener ----------------------------------------------------------------

TEST(QuonListener, RecordsItsStateAndLeavesItConsistent) {
  // Two starts against one state folder: the first meets a live holder and must change nothing,
  // the second finds the id free, runs one pulse and records its own end.
  const auto home = make_isolated_home();
  const fs::path dir = fixtures::make_listener_state(home.path(), "state-test");
  // This message has to survive both runs, and the second run has to count it.
  std::ofstream(dir / "inbox" / "kept.msg") << "hello";
  // The recorded holder (this test process) is alive: a plain start is refused.
  const auto refused = run_quon(cli_command_for_home(home.path()).args({"poll", "state-test", "listen", "--once"}));
  EXPECT_EQ(refused.exit_code, 1);
  EXPECT_EQ(refused.stderr_text, "DUPLICATE: listener state-test is already held by pid " + std::to_string(platform::current_process_id()) + "\n");
  // The ready marker belongs to the holder, so a refused start must leave it in place.
  EXPECT_TRUE(fs::exists(dir / "ready"));

  // Without info.json there is no recorded pid to find alive, so the next start can claim the id.
  // The inbox and the ready marker stay as they were, which shows that the run itself clears
  // ready.
  fs::remove(dir / "info.json");  // the holder is gone
  const auto out = run_quon(cli_command_for_home(home.path()).args({"poll", "state-test", "listen", "--once", "--psyche", "--pulse-interval", "0.2"}));
  EXPECT_EQ(out.exit_code, 0) << out.stderr_text;
  // messages=1 counts kept.msg. The file is still there afterwards, so a pulse reports messages
  // without consuming them.
  EXPECT_EQ(out.stdout_text, "PULSE_TRIGGER state-test messages=1\n");
  EXPECT_TRUE(fs::exists(dir / "inbox" / "kept.msg"));
  EXPECT_FALSE(fs::exists(dir / "ready")) << "a stopped listener is not ready";
  const auto info = nlohmann::json::parse(read(dir / "info.json"));
  EXPECT_EQ(info["quon_id"], "state-test");
  EXPECT_EQ(info["state"], "stopped");
  EXPECT_EQ(info["mode"], "psyche");
}

TEST(QuonListener, OnlySetupEmptiesTheInbox) {
  const auto home = make_isolated_home();
  // The folder is built by hand and has no info.json, so no holder stands in the way of the start.
  const fs::path inbox = home.path() / ".kvt" / "quonery" / "setup-test" / "inbox";
  fs::create_directories(inbox);
  std::ofstream(inbox / "a.msg") << "a";
  std::ofstream(inbox / "b.msg") << "b";
  const auto out = run_quon(cli_command_for_home(home.path()).args({"poll", "setup-test", "listen", "--once", "--setup", "--pulse-interval", "0.1"}));
  EXPECT_EQ(out.exit_code, 0) << out.stderr_text;
  EXPECT_TRUE(fs::is_empty(inbox));
  // Two messages were waiting, yet the pulse says 0: --setup empties the inbox before the messages
  // are counted.
  EXPECT_EQ(out.stdout_text, "PULSE_TRIGGER setup-test messages=0\n");
}

TEST(QuonListener, BadListenOptionsAreUsageErrors) {
  // In order: a missing value, zero, a negative number, a word in place of a number, and an
  // unknown option.
  const std::vector<std::vector<std::string>> rows = {
      {"--pulse-interval"}, {"--pulse-interval", "0"}, {"--pulse-interval", "-1"}, {"--pulse-interval", "soon"}, {"--loud"}};
  for (const auto& tail : rows) {
    const auto home = make_isolated_home();
    std::vector<std::string> args{"poll", "opts-test", "listen"};
    args.insert(args.end(), tail.begin(), tail.end());
    const auto out = run_quon(cli_command_for_home(home.path()).args(args));
    EXPECT_EQ(out.exit_code, 64) << tail.back();
    // The home is new for each row, so a missing .kvt shows that the options are checked before
    // any state folder is made.
    EXPECT_FALSE(fs::exists(home.path() / ".kvt")) << tail.back();
  }
}

// The rule for listener ids, in process: what may name a folder and be shown
// on one line. quon_posix_test.cc proves that the CLI applies it.
TEST(QuonListenerId, RuleAcceptsNamesAndRefusesWhatCouldEscapeOrForgeOutput) {
  struct Row {
    std::string id;
    bool valid;
  };
  const std::string kanji = "\xe6\x97\xa5";  // 3 bytes
  // The limit is 128 bytes, not characters: 2 + 42 * 3 = 128 bytes is accepted with 44 characters,
  // while 43 * 3 = 129 bytes is refused with 43.
  std::string kanji_128 = "yy", kanji_129 = "";
  for (int i = 0; i < 42; ++i) kanji_128 += kanji;
  for (int i = 0; i < 43; ++i) kanji_129 += kanji;
  // Some literals are split after an escape, as in "\x9b" "31m", because \x takes as many hex
  // digits as follow it. The id with a NUL is given its length of 6; built from the bare literal
  // it would end at the NUL and become the valid name "nul".
  const Row rows[] = {
      // Names in any script, and the limits.
      {"caf\xc3\xa9", true}, {"\xe6\x97\xa5\xe6\x9c\xac", true}, {"emoji-\xf0\x9f\x90\x9f", true},
      {"with space", true}, {"x", true}, {"...", true}, {".x", true},
      {std::string(128, 'y'), true}, {kanji_128, true},  // 128 bytes, however many characters
      {std::string(129, 'x'), false}, {kanji_129, false},
      {"\xd7\xa9\xd7\x9c\xd7\x95\xd7\x9d", true},  // right-to-left letters
      {"\xf4\x8f\xbf\xbf", true},                  // U+10FFFF
      // Not one folder name.
      {"", false}, {".", false}, {"..", false}, {"a/b", false}, {"../escape", false}, {"a\\b", false},
      // Control characters: C0, DEL, C1 (CSI) and each end of C1.
      {"tab\there", false}, {"line\nbreak", false}, {"fake\tonline\tpid 1\nreal", false}, {"cr\rid", false},
      {"esc\x1b[2Jid", false}, {"del\x7f", false}, {std::string("nul\0id", 6), false},
      {"c1\xc2\x9b" "31m", false}, {"c1\xc2\x80", false}, {"c1\xc2\x9f", false}, {"\xc2\xa0", true},
      // Not UTF-8: every shape of ill-formed sequence.
      {"bad\xff", false}, {"cut\xe2\x82", false}, {"ok\xc3", false}, {"a\x80", false}, {"\xbf" "b", false},
      {"\xc0\xaf" "x", false}, {"\xc1\xbf", false}, {"\xe0\x80\xaf", false}, {"\xe0\x9f\xbf", false},
      {"\xf0\x80\x80\xaf", false}, {"\xf0\x8f\xbf\xbf", false}, {"\xed\xa0\x80" "x", false},
      {"\xf4\x90\x80\x80", false}, {"\xf5\x80\x80\x80", false}, {"\xfe", false},
      // Characters that reorder, break or hide text, and their neighbours
      // that do none of that.
      {"admin\xe2\x80\xae" "gpj.exe", false}, {"\xe2\x80\xaa" "x", false}, {"\xe2\x80\xab" "x", false},
      {"\xe2\x80\xac" "x", false}, {"\xe2\x80\xad" "x", false}, {"\xe2\x81\xa6" "x", false},
      {"\xe2\x81\xa7" "x", false}, {"\xe2\x81\xa8" "x", false}, {"x\xe2\x81\xa9", false},
      {"a\xe2\x80\xa8" "b", false}, {"a\xe2\x80\xa9" "b", false}, {"\xef\xbb\xbf", false},
      {"\xef\xbb\xbf" "id", false}, {"i\xe2\x80\x8f" "d", false}, {"i\xe2\x80\x8e" "d", false},
      {"i\xd8\x9c" "d", false},
      {"\xd8\x9b\xd8\x9d", true}, {"\xe2\x80\x8d", true}, {"\xe2\x80\xa7\xe2\x80\xaf", true},
      {"\xe2\x81\xa5\xe2\x81\xaa", true}, {"\xef\xbb\xbe\xef\xbc\x80", true},
  };
  for (const Row& row : rows)
    EXPECT_EQ(quon::valid_listener_id(row.id), row.valid) << quon::printable(row.id) << " (" << row.id.size() << " bytes)";
}

// ---- one-shot commands -------------------------------------------------------------

TEST(QuonCommands, ListShowsOnlineListenersAndOfflineOnesWithAll) {
  const auto home = make_isolated_home();
  fixtures::make_listener_state(home.path(), "alive-one");
  const fs::path gone = fixtures::make_listener_state(home.path(), "gone-one");
  // Both listeners start out with this process as their holder. Overwriting this file with pid
  // 2147483646, just below the largest signed 32-bit number, leaves a holder that is expected not
  // to exist.
  std::ofstream(gone / "info.json") << fixtures::listener_description("gone-one", 2147483646u);
  const auto out = run_quon(cli_command_for_home(home.path()).arg("list"));
  EXPECT_EQ(out.exit_code, 0);
  EXPECT_EQ(out.stdout_text, "alive-one\tonline\tpid " + std::to_string(platform::current_process_id()) + "\n");
  // The hint about --all is left out once at least one listener is shown, even though an offline
  // one was skipped.
  EXPECT_EQ(out.stderr_text, "");
  const auto all = run_quon(cli_command_for_home(home.path()).args({"list", "--all"}));
  EXPECT_EQ(all.stdout_text, "alive-one\tonline\tpid " + std::to_string(platform::current_process_id()) + "\ngone-one\toffline\tpid 2147483646\n");
}

// Found by fuzzing the listener state reader: a "state" that is not a string
// next to a live pid aborted list and the duplicate guard.
TEST(QuonCommands, StateOfAnyTypeNeverAbortsListOrTheGuard) {
  const std::string self = std::to_string(::getpid());
  // These are pieces of JSON text, pasted into the file unquoted. The last one is an array that
  // contains "stopped", which must not count as the string "stopped".
  for (const char* state : {"0", "null", "true", "[]", "{}", "[\"stopped\"]"}) {
    const auto home = make_isolated_home();
    const fs::path dir = fixtures::make_listener_state(home.path(), "typed");
    std::ofstream(dir / "info.json", std::ios::trunc) << "{\"pid\":" << self << ",\"state\":" << state << "}";
    const auto all = run_quon(cli_command_for_home(home.path()).args({"list", "--all"}));
    EXPECT_EQ(all.exit_code, 0) << state << ": " << all.stderr_text;
    EXPECT_EQ(all.stdout_text, "typed\tonline\tpid " + self + "\n") << state << ": only \"stopped\" marks it gone";
    // The duplicate guard reads the same file as list, so it must also take the listener as held
    // by this live process.
    const auto guard = run_quon(cli_command_for_home(home.path()).args({"poll", "typed", "listen", "--once"}));
    EXPECT_EQ(guard.exit_code, 1) << state << ": " << guard.stderr_text;
    EXPECT_EQ(guard.stderr_text, "DUPLICATE: listener typed is already held by pid " + self + "\n") << state;
  }
}

// State files have a size limit of their own: an info.json of exactly 1 MiB
// is read; one byte more and its listener is left out, as an unreadable one is.
TEST(QuonCommands, StateFilesOverOneMiBAreNotRead) {
  const std::string self = std::to_string(platform::current_process_id());
  const std::string state = "{\"pid\":" + self + "}";
  struct Row { std::size_t size; std::string listed; };
  // The two sizes are 1,048,576 bytes, the last that is read, and 1,048,577, the first that is
  // not.
  const Row rows[] = {{std::size_t{1} << 20, "big\tonline\tpid " + self + "\n"}, {(std::size_t{1} << 20) + 1, ""}};
  // The padding is the row's size less the length of the JSON text. With pid 1234 the text is 12
  // bytes long, so the first row gets 1,048,564 blanks and the file has exactly the size under
  // test.
  for (const Row& row : rows) {
    const auto home = make_isolated_home();
    const fs::path dir = fixtures::make_listener_state(home.path(), "big");
    // Trailing blanks keep the document valid JSON at any size.
    std::ofstream(dir / "info.json", std::ios::binary | std::ios::trunc) << state << std::string(row.size - state.size(), ' ');
    const auto all = run_quon(cli_command_for_home(home.path()).args({"list", "--all"}));
    // A listener that is left out is no error: the exit code is 0 on both sides of the limit.
    EXPECT_EQ(all.exit_code, 0) << row.size << ": " << all.stderr_text;
    EXPECT_EQ(all.stdout_text, row.listed) << row.size;
  }
}

TEST(QuonCommands, ExitCodesOfOneShotCommands) {
  // A null out stands for the usage text. The env pairs are added to the child's environment, so
  // the whoami row without them needs a child that sees no QUON_ID.
  struct Row { std::vector<std::string> args; std::vector<std::pair<std::string, std::string>> env; int code; const char* out; };
  const Row rows[] = {
      {{"whoami"}, {{"QUON_ID", "agent-7"}}, 0, "agent-7\n"},
      {{"whoami"}, {}, 1, ""},
      {{"--help"}, {}, 0, nullptr},
      {{"-h"}, {}, 0, nullptr},
      {{"help"}, {}, 0, nullptr},
      {{}, {}, 0, nullptr},
      {{"frobnicate"}, {}, 64, ""},
      {{"list", "--bogus"}, {}, 64, ""},
      {{"poll", "x"}, {}, 64, ""},
  };
  for (const Row& row : rows) {
    const auto home = make_isolated_home();
    auto command = cli_command_for_home(home.path()).args(row.args);
    for (const auto& [n, v] : row.env) command.env(n, v);
    const auto out = run_quon(command);
    EXPECT_EQ(out.exit_code, row.code) << (row.args.empty() ? "(none)" : row.args[0]);
    // For the help rows only the opening words are compared: rfind with position 0 can match
    // nowhere but at the start. The rest of the help text may change without touching this test.
    if (row.out) EXPECT_EQ(out.stdout_text, row.out);
    else EXPECT_EQ(out.stdout_text.rfind("Rovudar quon messaging", 0), 0u);
  }
}

}  // namespace
