// The stand-in quon.exe on POSIX: copies that are shell scripts show what the
// CLI passes on; symbolic links, FIFOs and execute bits.
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <map>
#include <thread>

#include <functional>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "platform/utf8.h"
#include "fixtures/fixtures.h"
#include "quon_test.h"

using namespace quon_test;

namespace {

// A `poll ... listen` command takes the relay path: the copy runs as a child, and both its output
// and its exit status have to come back through the program the test started.
TEST(QuonRelay, RelayedChildGetsTheSameArgumentsAndTheChildFlag) {
  auto install = fixtures::make_temp_dir();
  // Status 7 is none of the codes this program's own runs are expected to end with here (0, 1, 42,
  // 64, 143), so seeing it shows that the script's status was passed on.
  write_executable(install.path() / "quon.exe", "#!/bin/sh\necho \"child=$QUON_HANDOFF_CHILD args=$*\"\nexit 7\n");
  const auto home = make_isolated_home(fixtures::plugin_registry_for(install.path()));
  const auto out = run_quon(cli_command_for_home(home.path()).args({"poll", "relay-code", "listen", "--pulse-interval", "9"}));
  EXPECT_EQ(out.exit_code, 7);
  EXPECT_EQ(out.stdout_text, "child=1 args=poll relay-code listen --pulse-interval 9\n");
}

// The variable quon adds for a forwarded copy replaces an inherited one of
// the same name: the copy's environment holds it once, with quon's value (an
// inherited QUON_HANDOFF_CHILD=0 must not win). The copy reports the block
// it was started with, before any shell tidies it.
TEST(QuonRelay, AddedVariablesReplaceInheritedTwins) {
  // `args` picks the path that sets `name`: a listen poll is relayed to a child and sets
  // QUON_HANDOFF_CHILD, while `whoami` goes through the trampoline and sets KVT_TRAMPOLINE_GUARD.
  struct Row { const char* name; std::vector<std::string> args; };
  const Row rows[] = {
      {"QUON_HANDOFF_CHILD", {"poll", "twins", "listen", "--once"}},
      {"KVT_TRAMPOLINE_GUARD", {"whoami"}},
  };
  for (const Row& row : rows) {
    // None of these values may pass for a guard that is already set. With "0", an empty value or
    // "1x" inherited, the handoff must still happen, because the expected output can come only
    // from the copy.
    for (const char* inherited : {"0", "", "1x"}) {
      auto install = fixtures::make_temp_dir();
      // /proc/$$/environ separates its entries with NUL bytes, so `tr` puts one on each line and
      // grep keeps those with this name. If the inherited entry survived beside the added one, two
      // lines would come out and the exact comparison below would fail.
      write_executable(install.path() / "quon.exe",
                       std::string("#!/bin/sh\ntr '\\0' '\\n' < /proc/$$/environ | grep '^") + row.name + "='\n");
      const auto home = make_isolated_home(fixtures::plugin_registry_for(install.path()));
      const auto out = run_quon(cli_command_for_home(home.path()).env(row.name, inherited).args(row.args));
      EXPECT_EQ(out.stdout_text, std::string(row.name) + "=1\n") << row.name << " inherited as '" << inherited << "'";
    }
  }
}

// For a command other than a listen poll, the program becomes the copy through execve. The caller
// sees the copy's output and status 3 as if it had started the copy itself, and stderr holds the
// one marker line written before the switch.
TEST(QuonTrampoline, ReplacesItselfWithTheCopyPassingArgumentsAndTheGuard) {
  auto install = fixtures::make_temp_dir();
  write_executable(install.path() / "quon.exe", "#!/bin/sh\necho \"guard=$KVT_TRAMPOLINE_GUARD args=$*\"\nexit 3\n");
  const auto home = make_isolated_home(fixtures::plugin_registry_for(install.path()));
  const auto out = run_quon(cli_command_for_home(home.path()).args({"list", "--all"}));
  EXPECT_EQ(out.exit_code, 3);
  EXPECT_EQ(out.stdout_text, "guard=1 args=list --all\n");
  EXPECT_EQ(out.stderr_text, "HANDOFF: trampoline -> " + (install.path() / "quon.exe").string() + "\n");
}

// execve returns only when it fails, so after the error line the process is still the original
// program and can carry out `list` itself. That is why the failure message and the normal answer
// both appear, with exit code 0.
TEST(QuonTrampoline, BrokenCopyStillRunsTheCommandHere) {
  auto install = fixtures::make_temp_dir();
  // The file is executable and starts with the ELF magic, but no valid header follows, so the
  // kernel refuses it. The literal is split because E is a hex digit: written in one piece, the
  // escape would read \x7fE.
  write_executable(install.path() / "quon.exe", "\x7f" "ELF but not really");
  const auto home = make_isolated_home(fixtures::plugin_registry_for(install.path()));
  const auto out = run_quon(cli_command_for_home(home.path()).arg("list"));
  EXPECT_EQ(out.exit_code, 0);
  EXPECT_NE(out.stderr_text.find("quon: trampoline exec failed: execve "), std::string::npos) << out.stderr_text;
  EXPECT_NE(out.stderr_text.find("No online listeners."), std::string::npos) << out.stderr_text;
}

// What ends the loop is the environment: the script's `exec` keeps the guard variables of the
// first handoff, so the original recognises on its second start that it was forwarded. Without
// them the two programs would start each other forever.
TEST(QuonTrampoline, CopiesForwardingBackToEachOtherNeverLoop) {
  // The registered copy is a forwarder that starts the original again.
  auto install = fixtures::make_temp_dir();
  // The quoted "$@" hands on each argument unchanged, and `exec` keeps the environment, so the
  // second start differs from the first only in what the handoff added.
  write_executable(install.path() / "quon.exe", "#!/bin/sh\nexec '" + fixtures::cli_location().string() + "' \"$@\"\n");
  const auto home = make_isolated_home(fixtures::plugin_registry_for(install.path()));
  const auto help = run_quon(cli_command_for_home(home.path()).arg("--help"));
  EXPECT_EQ(help.exit_code, 0);
  EXPECT_EQ(help.stdout_text.rfind("Rovudar quon messaging", 0), 0u);
  // Two levels are at work: the first process relays to the script, which becomes the original
  // again. That child still finds the copy in the registry, but instead of relaying once more it
  // prints the bubble marker and exits with 42, which the first process returns.
  const auto listen = run_quon(cli_command_for_home(home.path()).args({"poll", "loop-test", "listen", "--once", "--pulse-interval", "0.2"}));
  EXPECT_EQ(listen.exit_code, 42) << "the forwarded child sees the handoff again and bubbles: " << listen.stderr_text;
  EXPECT_NE(listen.stderr_text.find("HANDOFF_BUBBLE:loop-test"), std::string::npos);
}

// The registry path and the program's own directory differ as text but lead to the same place.
// They have to be compared after resolving links, or the program would hand off to itself.
TEST(QuonNoHandoff, RegistryNamingALinkToThisProgramsDirectory) {
  auto links = fixtures::make_temp_dir();
  fs::create_directory_symlink(fixtures::cli_location().parent_path(), links.path() / "link");
  const auto home = make_isolated_home(fixtures::plugin_registry_for(links.path() / "link"));
  const auto out = run_quon(cli_command_for_home(home.path()).arg("list"));
  EXPECT_EQ(out.exit_code, 0);
  // The comparison is exact, so a HANDOFF marker before the message would fail it.
  EXPECT_EQ(out.stderr_text, "No online listeners. Pass --all to include offline.\n");
}

// A registry or copy that cannot be used must be passed over without a handoff marker, and the
// command must then run as if nothing were registered.
TEST(QuonNoHandoff, UnusableRegistryFilesAndCopiesGiveANormalRun) {
  auto installs = fixtures::make_temp_dir();
  fs::create_directories(installs.path() / "notexec");
  // A file created through ofstream gets no execute bits, which is what the first row relies on.
  // If the script were started anyway, it would print its own line in place of the listing.
  std::ofstream(installs.path() / "notexec" / "quon.exe") << "#!/bin/sh\necho should not run\n";
  struct Row {
    const char* what;
    // Puts the row's object at the registry path of a home that was made without a registry.
    std::function<void(const fs::path& registry)> place;
  };
  // Opening a FIFO for reading normally blocks until a writer appears, and here none does. The
  // second row therefore also checks that the run comes to an end.
  const Row rows[] = {
      {"quon.exe not executable",
       [&](const fs::path& p) { std::ofstream(p) << fixtures::plugin_registry_for(installs.path() / "notexec"); }},
      {"registry is a FIFO nobody writes", [](const fs::path& p) { ::mkfifo(p.c_str(), 0600); }},
  };
  for (const Row& row : rows) {
    const auto home = make_isolated_home();
    row.place(registry_file(home));
    const auto out = run_quon(cli_command_for_home(home.path()).arg("list"));
    EXPECT_EQ(out.exit_code, 0) << row.what;
    EXPECT_EQ(out.stderr_text.find("HANDOFF"), std::string::npos) << row.what << ": " << out.stderr_text;
    EXPECT_NE(out.stderr_text.find("No online listeners. Pass --all to include offline.\n"), std::string::npos) << row.what;
  }
}

// ---- homes from the environment ------------------------------------------

// The folders the environment names, each variable empty, with a trailing
// separator or `/`: an empty one counts as unset. The working directory is a
// decoy home whose registry names a copy, so a path built from an empty
// home (relative, read from there) shows as a handoff or the decoy's state.
TEST(QuonEnvironment, HomesAreTheOnesTheVariablesName) {
  auto install = fixtures::make_temp_dir();
  write_executable(install.path() / "quon.exe", "#!/bin/sh\necho B ran\n");
  const auto decoy = make_isolated_home(fixtures::plugin_registry_for(install.path()));
  const auto home = make_isolated_home();
  // Both homes get a live listener and an id, named after the home. Whatever a command prints then
  // tells which of the two it read.
  for (const auto* h : {&decoy, &home}) {
    const std::string name = h == &home ? "home" : "decoy";
    fixtures::make_listener_state(h->path(), name + "-listener");
    // The raw string pieces join around the name: for "home" the file holds
    // {"last_used":"home-id"}, which `whoami` prints as home-id.
    std::ofstream(h->path() / ".claude" / "LIVE_AGENT_IDS.json") << R"({"last_used":")" + name + R"(-id"})";
  }
  const std::string h = home.path().string();
  const std::string listed = "home-listener\tonline\tpid " + std::to_string(::getpid()) + "\n";
  struct Row { std::string home, userprofile, kvt_home, list, whoami; };
  // `list` follows KVT_HOME when it is set, otherwise HOME and then USERPROFILE; `whoami` does not
  // look at KVT_HOME. In the last row HOME is `/`, which counts as set and wins over USERPROFILE,
  // so `whoami` finds no id although USERPROFILE names the right home, while `list` still succeeds
  // through KVT_HOME.
  const Row rows[] = {
      {"", "", "", "", ""},
      {"/", "", "", "", ""},
      {"", h, "", listed, "home-id\n"},
      {h + "/", "", "", listed, "home-id\n"},
      {"", "", h + "/.kvt/", listed, ""},
      {"/", h, h + "/.kvt", listed, ""},
  };
  // Started programs inherit the working directory, so it is changed for this whole process and
  // has to be put back afterwards. The checks in the loop are EXPECT ones, which do not return, so
  // a failing row still reaches the line that restores it.
  const fs::path previous = fs::current_path();
  fs::current_path(decoy.path());
  for (const Row& row : rows) {
    const std::string what = "HOME='" + row.home + "' USERPROFILE='" + row.userprofile + "' KVT_HOME='" + row.kvt_home + "'";
    const auto command = [&](std::vector<std::string> args) {
      // The command is built directly, not with cli_command_for_home, because the row must decide
      // all three variables, the empty ones included.
      process::Command c(fixtures::cli_location());
      c.env("HOME", row.home).env("USERPROFILE", row.userprofile).env("KVT_HOME", row.kvt_home).args(args);
      return run_quon(c);
    };
    const auto list = command({"list", "--all"});
    const auto whoami = command({"whoami"});
    EXPECT_EQ(list.stdout_text, row.list) << what << list.stderr_text;
    EXPECT_EQ(whoami.stdout_text, row.whoami) << what << whoami.stderr_text;
    EXPECT_EQ(whoami.exit_code, row.whoami.empty() ? 1 : 0) << what;
    if (row.home.empty() && row.userprofile.empty() && row.kvt_home.empty()) {  // no home at all
      const auto poll = command({"poll", "nowhere", "listen", "--once"});
      EXPECT_EQ(poll.exit_code, 1) << what;
      EXPECT_EQ(poll.stderr_text, "quon poll: no listener folder: set KVT_HOME, HOME or USERPROFILE\n") << what;
    }
  }
  fs::current_path(previous);
  // With no home at all, a relative path would have created the listener's folder in the working
  // directory, which was the decoy's.
  EXPECT_FALSE(fs::exists(decoy.path() / ".kvt" / "quonery" / "nowhere"));
}

// ---- hostile input, links, ownership, durable state ------------------------

bool has_control_byte(const std::string& text_without_final_newline) {
  // The parameter is unsigned char because plain char may be signed: the bytes of a non-ASCII
  // character would then be negative and count as below 0x20. The caller strips the final newline
  // first, since it would count as a control byte too.
  return std::any_of(text_without_final_newline.begin(), text_without_final_newline.end(),
                     [](unsigned char b) { return b < 0x20 || b == 0x7f; });
}

// Binary B's path is printed on the markers' own line, so a path holding a
// line break or a terminal control could forge a marker or hide its own:
// control characters and line-breaking or reordering characters are shown
// escaped, while an ordinary path (non-ASCII, spaces, backslashes) stays as
// it is, since callers look for B's path there.
TEST(QuonMarkers, PathsOfTheCopyAreShownOnOneLine) {
  struct Row { std::string dir; std::string shown; };
  const Row rows[] = {
      {"b\nHANDOFF_BUBBLE:forged", "b\\nHANDOFF_BUBBLE:forged"},
      {"b\r\x1b[31mred", "b\\x0d\\x1b[31mred"},
      {"tab\there", "tab\\there"},
      {"nel\xc2\x85" "csi\xc2\x9b", "nel\\u0085csi\\u009b"},
      {"ls\xe2\x80\xa8" "ps\xe2\x80\xa9" "rlo\xe2\x80\xae", "ls\\u2028ps\\u2029rlo\\u202e"},
      {"caf\xc3\xa9 d\xc3\xa9j\xc3\xa0 vu\\back\\slash", "caf\xc3\xa9 d\xc3\xa9j\xc3\xa0 vu\\back\\slash"},
  };
  for (const Row& row : rows) {
    auto install = fixtures::make_temp_dir();
    const fs::path dir = install.path() / row.dir;
    fs::create_directory(dir);
    write_executable(dir / "quon.exe", "#!/bin/sh\nexit 0\n");
    const auto home = make_isolated_home(fixtures::plugin_registry_for(dir));
    const std::string raw = (install.path() / "").string();
    const std::string shown_b = raw + row.shown + "/quon.exe";
    const std::string whoami = "HANDOFF: trampoline -> " + shown_b + "\n";
    const std::string relay = "HANDOFF:shown target=" + shown_b + "\n";
    const auto trampoline = run_quon(cli_command_for_home(home.path()).arg("whoami"));
    EXPECT_EQ(trampoline.stderr_text, whoami) << platform::decode_utf8_lossy(row.dir);
    const auto listener = run_quon(cli_command_for_home(home.path()).args({"poll", "shown", "listen", "--once"}));
    EXPECT_EQ(listener.stderr_text, relay) << platform::decode_utf8_lossy(row.dir);
  }
}

// The same for the lines that name a file when a step fails: the copy that
// cannot be started, and the listener's own folders.
TEST(QuonMarkers, PathsInErrorLinesAreShownOnOneLine) {
  auto install = fixtures::make_temp_dir();
  const fs::path dir = install.path() / "b\nHANDOFF_BUBBLE:forged";
  fs::create_directory(dir);
  // The unusable header makes both ways of starting the copy fail, execve in the trampoline and
  // posix_spawn in the relay, so that each prints its error line with the path.
  write_executable(dir / "quon.exe", "\x7f" "ELF but not really");
  const auto home = make_isolated_home(fixtures::plugin_registry_for(dir));
  const std::string shown = (install.path() / "b\\nHANDOFF_BUBBLE:forged").string();
  const auto exec = run_quon(cli_command_for_home(home.path()).arg("whoami"));
  EXPECT_NE(exec.stderr_text.find("quon: trampoline exec failed: execve " + shown + "/quon.exe: "), std::string::npos)
      << exec.stderr_text;
  const auto relay = run_quon(cli_command_for_home(home.path()).args({"poll", "relay-err", "listen", "--once"}));
  EXPECT_NE(relay.stderr_text.find("quon poll: handoff relay failed: posix_spawn " + shown + "/quon.exe: "),
            std::string::npos)
      << relay.stderr_text;

  // A listener home whose path holds a line break, its id folder a link.
  const auto plain = make_isolated_home();
  // The folder with the line break now serves as KVT_HOME, so `quonery` lies directly beneath it.
  // The home named `plain` has no registry, which keeps a handoff from getting in before the
  // listener checks its folders.
  fs::create_directories(dir / "quonery");
  fs::create_directory_symlink(install.path(), dir / "quonery" / "linked");
  const auto linked = run_quon(cli_command_for_home(plain.path()).env("KVT_HOME", dir.string())
                                   .args({"poll", "linked", "listen", "--once"}));
  EXPECT_EQ(linked.stderr_text, "quon poll: " + shown + "/quonery/linked is a symbolic link; refusing to use it\n");
  // The escaped text still contains HANDOFF_BUBBLE, so finding the word alone proves nothing. What
  // must not occur is the word or an escape byte right after a real newline, where a reader would
  // take it for a line of its own.
  for (const auto* out : {&exec, &relay, &linked})
    for (const std::string_view line : {std::string_view("HANDOFF_BUBBLE"), std::string_view("\x1b")})
      EXPECT_EQ(out->stderr_text.find(std::string("\n") + std::string(line)), std::string::npos) << out->stderr_text;
}

// The trampoline has to keep trying execve while the file is busy. The writing descriptor is
// close-on-exec so that the started program does not inherit it; otherwise the file would stay
// busy after this process closed its own.
TEST(QuonTrampoline, BusyCopyIsWaitedForNotAbandoned) {
  auto install = fixtures::make_temp_dir();
  const fs::path b = install.path() / "quon.exe";
  write_executable(b, "#!/bin/sh\necho B ran\n");
  // A copy still open for writing, as right after it was written: execve
  // meets ETXTBSY until the descriptor closes.
  const int writer = ::open(b.c_str(), O_WRONLY | O_CLOEXEC);
  ASSERT_GE(writer, 0);
  std::thread closer([writer] {
    // The delay runs in a second thread because run_quon blocks until the program ends, and the
    // descriptor has to close while the program is still trying.
    std::this_thread::sleep_for(150ms);
    ::close(writer);
  });
  const auto home = make_isolated_home(fixtures::plugin_registry_for(install.path()));
  const auto out = run_quon(cli_command_for_home(home.path()).arg("whoami"));
  closer.join();
  EXPECT_EQ(out.exit_code, 0) << out.stderr_text;
  EXPECT_EQ(out.stdout_text, "B ran\n");
  // The exact match shows that the wait is silent: neither an error line nor a second marker is
  // printed.
  EXPECT_EQ(out.stderr_text, "HANDOFF: trampoline -> " + b.string() + "\n");
}


// The CLI applies the listener-id rule (its table is in quon_test.cc) before
// it touches anything, and shows a refused id on one line: a few ids of each
// kind, through the real program.
TEST(QuonListener, HostileIdsAreRefusedBeforeAnythingIsTouched) {
  const std::vector<std::string> ids = {
      "", "../escape", std::string(129, 'x'), "fake\tonline\tpid 1\nreal", "bad\xff", "admin\xe2\x80\xae" "gpj.exe",
      "a\xe2\x80\xa8" "b",
  };
  for (const std::string& id : ids) {
    const auto home = make_isolated_home();
    const auto out = run_quon(cli_command_for_home(home.path()).args({"poll", id, "listen", "--once", "--pulse-interval", "0.1"}));
    const std::string shown = platform::decode_utf8_lossy(id);
    EXPECT_EQ(out.exit_code, 64) << shown;
    EXPECT_EQ(out.stderr_text.rfind("quon poll: invalid listener id '", 0), 0u) << shown << ": " << out.stderr_text;
    // One line, with the id escaped: it cannot forge output.
    ASSERT_FALSE(out.stderr_text.empty());
    EXPECT_EQ(std::count(out.stderr_text.begin(), out.stderr_text.end(), '\n'), 1) << out.stderr_text;
    EXPECT_FALSE(has_control_byte(out.stderr_text.substr(0, out.stderr_text.size() - 1))) << out.stderr_text;
    EXPECT_TRUE(platform::decode_utf8_lossy(out.stderr_text) == out.stderr_text) << "stderr is UTF-8: " << shown;
    for (const char* hidden : {"\xe2\x80\xaa", "\xe2\x80\xab", "\xe2\x80\xac", "\xe2\x80\xad", "\xe2\x80\xae",
                               "\xe2\x81\xa6", "\xe2\x81\xa7", "\xe2\x81\xa8", "\xe2\x81\xa9", "\xe2\x80\xa8",
                               "\xe2\x80\xa9", "\xef\xbb\xbf", "\xe2\x80\x8e", "\xe2\x80\x8f", "\xd8\x9c"})
      EXPECT_EQ(out.stderr_text.find(hidden), std::string::npos) << shown << ": shown raw";
    EXPECT_FALSE(fs::exists(home.path() / ".kvt")) << shown << ": nothing may be touched";
  }
}


// A refused id as a person sees it, each kind of escape once (the escaping
// itself is tested where it lives, with printable()).
TEST(QuonListener, RefusedIdIsShownEscaped) {
  const auto home = make_isolated_home();
  const auto out = run_quon(cli_command_for_home(home.path()).args({"poll", "a\\b\t\x7f\xc2\x80\xe2\x80\xae\xff", "listen"}));
  EXPECT_EQ(out.exit_code, 64);
  EXPECT_EQ(out.stderr_text.rfind("quon poll: invalid listener id 'a\\\\b\\t\\x7f\\u0080\\u202e\\xff': ", 0), 0u)
      << out.stderr_text;
}

TEST(QuonListener, IdsInAnyScriptAreAccepted) {
  for (const std::string& id : std::vector<std::string>{"caf\xc3\xa9", "with space", std::string(128, 'y'), "\xe2\x80\x8d"}) {
    const auto home = make_isolated_home();
    const auto out = run_quon(cli_command_for_home(home.path()).args({"poll", id, "listen", "--once", "--pulse-interval", "0.1"}));
    EXPECT_EQ(out.exit_code, 0) << id << ": " << out.stderr_text;
    EXPECT_EQ(out.stdout_text, "PULSE_TRIGGER " + id + " messages=0\n");
    EXPECT_TRUE(fs::exists(home.path() / ".kvt" / "quonery" / id / "info.json")) << id;
  }
}


// info.json is written by other programs too; whatever its shape, `list` and
// the duplicate guard decide without aborting.
TEST(QuonListener, HostileStateFilesNeverAbortListOrTheGuard) {
  const std::string live = std::to_string(::getpid());
  // `online` is expected when the pid is a number naming a live process and the state is not the
  // string "stopped"; a state of another type is ignored. `listed` is expected when the file
  // parses as a JSON object, even if its pid is unusable.
  struct Row { std::string info; bool online; bool listed; };
  // The pid of this test process stands for a live holder. The numeric rows try values that do not
  // fit a process id: negative, fractional, far too large, and 2^64 - 1, which turns into -1 if
  // forced into a signed type. The 100000 nested arrays would exhaust the stack of a parser that
  // recurses for each level.
  const Row rows[] = {
      {R"({"pid":)" + live + R"(,"state":null})", true, true},
      {R"({"pid":)" + live + R"(,"state":7})", true, true},
      {R"({"pid":)" + live + R"(,"state":["stopped"]})", true, true},
      {R"({"pid":)" + live + R"(,"state":{"stopped":true}})", true, true},
      {R"({"pid":)" + live + R"(,"state":true,"quon_id":5,"mode":[]})", true, true},
      {R"({"pid":)" + live + R"(,"state":"stopped"})", false, true},
      {R"({"pid":")" + live + R"("})", false, true},
      {R"({"pid":-1})", false, true},
      {R"({"pid":1.5})", false, true},
      {R"({"pid":1e300})", false, true},
      {R"({"pid":18446744073709551615})", false, true},
      {R"({"pid":null,"state":null})", false, true},
      {"[" + live + "]", false, false},
      {"\"" + live + "\"", false, false},
      {R"({"pid":)" + live + R"(,"state":"\ud800"})", false, false},  // a lone surrogate: not JSON
      {std::string(100000, '[') + std::string(100000, ']'), false, false},
      {"{\"pid\":" + live + ",\"state\":\"\xff\xfe\"}", false, false},  // not UTF-8: not JSON
  };
  for (const Row& row : rows) {
    const auto home = make_isolated_home();
    const fs::path dir = home.path() / ".kvt" / "quonery" / "hostile";
    fs::create_directories(dir / "inbox");
    std::ofstream(dir / "info.json", std::ios::binary) << row.info;
    // One row is 200000 bytes long, so failure messages quote just its start.
    const std::string what = row.info.substr(0, 60);

    const auto all = run_quon(cli_command_for_home(home.path()).args({"list", "--all"}));
    EXPECT_EQ(all.exit_code, 0) << what << ": " << all.stderr_text;
    EXPECT_EQ(all.stdout_text.rfind(std::string("hostile\t") + (row.online ? "online" : "offline"), 0) == 0, row.listed)
        << what << ": " << all.stdout_text;

    // This has to come after `list`, because a listener that starts writes its own info.json over
    // the row's content. An online row makes the guard refuse with exit code 1; otherwise the id
    // counts as free and the run succeeds.
    const auto listen = run_quon(cli_command_for_home(home.path()).args({"poll", "hostile", "listen", "--once", "--pulse-interval", "0.1"}));
    EXPECT_EQ(listen.exit_code, row.online ? 1 : 0) << what << ": " << listen.stderr_text;
    EXPECT_EQ(listen.stderr_text.rfind("DUPLICATE: listener hostile", 0) == 0, row.online) << what << ": " << listen.stderr_text;
  }
}


TEST(QuonListener, ListLeavesOutFoldersNoListenerCouldHave) {
  const auto home = make_isolated_home();
  fixtures::make_listener_state(home.path(), "real-one");
  for (const char* name : {"forged\tonline\tpid 1\nx", "\xe2\x80\xae" "eno-laer", "a\xe2\x80\xa8" "b", "\xef\xbb\xbf" "real-one"}) {
    const fs::path forged = fixtures::make_listener_state(home.path(), name);
    // Each forged folder describes a listener with a live pid, so its name is the sole reason to
    // leave it out. Printed raw, the first name would put a false online entry into the listing.
    std::ofstream(forged / "info.json") << fixtures::listener_description("forged", ::getpid());
  }
  const auto out = run_quon(cli_command_for_home(home.path()).args({"list", "--all"}));
  EXPECT_EQ(out.exit_code, 0);
  EXPECT_EQ(out.stdout_text, "real-one\tonline\tpid " + std::to_string(::getpid()) + "\n");
}


// `--setup` empties the inbox before listening, so a link followed by mistake would delete files
// elsewhere. Files outside the home stand as bait, first behind the inbox itself and then behind
// links inside it.
TEST(QuonListener, SetupNeverFollowsLinks) {
  auto elsewhere = fixtures::make_temp_dir();
  const fs::path victim_dir = elsewhere.path() / "victim";
  fs::create_directories(victim_dir);
  std::ofstream(victim_dir / "keep.txt") << "precious";
  std::ofstream(elsewhere.path() / "keep-file.txt") << "precious";

  // A link named inbox is refused; the folder it points to keeps its files.
  {
    const auto home = make_isolated_home();
    const fs::path dir = home.path() / ".kvt" / "quonery" / "linked";
    fs::create_directories(dir);
    fs::create_directory_symlink(victim_dir, dir / "inbox");
    const auto out = run_quon(cli_command_for_home(home.path()).args({"poll", "linked", "listen", "--once", "--setup", "--pulse-interval", "0.1"}));
    EXPECT_EQ(out.exit_code, 1);
    EXPECT_EQ(out.stderr_text, "quon poll: " + (dir / "inbox").string() + " is a symbolic link; refusing to use it\n");
    EXPECT_TRUE(fs::exists(victim_dir / "keep.txt"));
    // The refusal comes before the listener records itself, so a rejected start leaves no claim on
    // the id.
    EXPECT_FALSE(fs::exists(dir / "info.json"));
  }
  // Links inside the inbox go as links, whatever they point at (a loop too).
  {
    const auto home = make_isolated_home();
    const fs::path inbox = home.path() / ".kvt" / "quonery" / "inside" / "inbox";
    fs::create_directories(inbox / "a-folder");
    std::ofstream(inbox / "plain.msg") << "m";
    fs::create_directory_symlink(victim_dir, inbox / "to-dir");
    fs::create_symlink(elsewhere.path() / "keep-file.txt", inbox / "to-file.msg");
    // This link points at itself, so resolving it fails with an error. Removal has to work on the
    // link's own name without looking at the target.
    fs::create_symlink(inbox / "loop", inbox / "loop");
    fs::create_symlink(elsewhere.path() / "nothing", inbox / "dangling");
    const auto out = run_quon(cli_command_for_home(home.path()).args({"poll", "inside", "listen", "--once", "--setup", "--pulse-interval", "0.1"}));
    EXPECT_EQ(out.exit_code, 0) << out.stderr_text;
    // The five are plain.msg, to-dir, to-file.msg, loop and dangling. The real folder a-folder is
    // neither counted nor removed.
    EXPECT_EQ(out.stderr_text, "quon poll: setup emptied the inbox of inside (5 messages)\n");
    std::vector<std::string> left;
    for (const auto& entry : fs::directory_iterator(inbox)) left.push_back(entry.path().filename().string());
    EXPECT_EQ(left, std::vector<std::string>{"a-folder"});
    EXPECT_TRUE(fs::exists(victim_dir / "keep.txt"));
    EXPECT_TRUE(fs::exists(elsewhere.path() / "keep-file.txt"));
  }
}


// A listener leaving after another took its id over leaves the other's state.
TEST(QuonListener, LeavingListenerKeepsItsHandsOffATakenId) {
  const auto home = make_isolated_home();
  const fs::path dir = home.path() / ".kvt" / "quonery" / "taken";
  const process::Command command = cli_command_for_home(home.path()).args({"poll", "taken", "listen", "--pulse-interval", "600"});
  // The listener is started by hand, not through run_quon, because the test needs its pid to
  // signal it while it is still running.
  const pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    // These changes are made after the fork and so affect the child alone. It then either becomes
    // the listener through execl or leaves with _exit, which skips the exit handlers it shares
    // with the test process.
    for (const auto& [name, value] : command.environment_additions()) ::setenv(name.c_str(), value.c_str(), 1);
    ::unsetenv("QUON_HANDOFF_CHILD");
    const int null_fd = ::open("/dev/null", O_WRONLY);
    ::dup2(null_fd, STDOUT_FILENO);
    ::execl(command.program().c_str(), "quon.exe", "poll", "taken", "listen", "--pulse-interval", "600", nullptr);
    ::_exit(127);
  }
  bool started = false;
  // Waits up to 1000 times 10 ms, about ten seconds, for the ready mark. A signal sent earlier
  // could arrive before the listener has set up its handling of it.
  for (int i = 0; i < 1000 && !started; ++i) {
    std::this_thread::sleep_for(10ms);
    started = fs::exists(dir / "ready");
  }
  // Another listener (played by this test process) takes the id over.
  const std::string taker = fixtures::listener_description("taken", ::getpid());
  // This must happen before the signal: on its way out the listener has to find another pid in the
  // file and conclude that the id is no longer its own.
  std::ofstream(dir / "info.json") << taker;
  ::kill(pid, SIGTERM);
  int status = 0;
  // The child is reaped before `started` is checked, so a listener that did not become ready in
  // time is not left running behind a failed assertion.
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(started) << "the listener never became ready";
  // WIFEXITED requires that the listener caught the signal and ended by itself with 128 + 15 =
  // 143, since a process killed by the signal would not have run its leaving steps.
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 128 + SIGTERM) << status;
  EXPECT_TRUE(fs::exists(dir / "ready")) << "the taker's ready mark stays";
  EXPECT_EQ(read(dir / "info.json"), taker);
}


// The process that starts a chain checks for a live holder before it relays. The script leaves a
// file behind when it runs, so a relay that came too early would be noticed even if its output
// were lost.
TEST(QuonRelay, ChainRootKeepsTheDuplicateGuard) {
  auto install = fixtures::make_temp_dir();
  const fs::path ran = install.path() / "ran";
  write_executable(install.path() / "quon.exe", "#!/bin/sh\ntouch '" + ran.string() + "'\n");
  const auto home = make_isolated_home(fixtures::plugin_registry_for(install.path()));
  fixtures::make_listener_state(home.path(), "held");  // held by this live test process
  const auto out = run_quon(cli_command_for_home(home.path()).args({"poll", "held", "listen", "--once"}));
  EXPECT_EQ(out.exit_code, 1);
  EXPECT_EQ(out.stderr_text, "DUPLICATE: listener held is already held by pid " + std::to_string(::getpid()) + "\n");
  EXPECT_FALSE(fs::exists(ran)) << "the newer copy must not be started";
}


// Each state file is replaced so that a crash or power loss leaves the old or
// the new text: the new file reaches the disk before the rename, and the
// rename before the listener goes on. Watched through strace's log of calls.
TEST(QuonListener, StateWritesReachTheDiskBeforeAndAfterTheRename) {
  const fs::path strace = "/usr/bin/strace";
  if (!fs::exists(strace)) GTEST_SKIP() << "strace is not installed";
  const auto home = make_isolated_home();
  auto logs = fixtures::make_temp_dir();
  const fs::path log = logs.path() / "calls";
  // This command is not run; it supplies the program path and the environment for the traced one.
  const process::Command plain = cli_command_for_home(home.path());
  process::Command traced(strace);
  // `-f` follows child processes and puts the pid in front of each line, which the parsing below
  // expects. `-o` keeps the trace out of stderr, so the program's own messages stay readable.
  traced.args({"-f", "-qq", "-o", log.string(), "-e", "trace=open,openat,fsync,fdatasync,rename,renameat,renameat2,close",
               plain.program().string(), "poll", "durable", "listen", "--once", "--pulse-interval", "0.1"});
  for (const auto& [name, value] : plain.environment_additions()) traced.env(name, value);
  const auto out = run_quon(traced);
  // Some systems, containers for example, do not permit tracing. That says nothing about the
  // program, so the test is skipped.
  if (out.exit_code != 0 && out.stderr_text.find("ptrace") != std::string::npos) GTEST_SKIP() << out.stderr_text;
  ASSERT_EQ(out.exit_code, 0) << out.stderr_text;

  // Replay the log: which file each descriptor is, which files were synced.
  // Names are relative to a folder's descriptor (or AT_FDCWD): resolve them.
  const fs::path dir = home.path() / ".kvt" / "quonery" / "durable";
  // Descriptor numbers are reused, so an entry is valid from a successful open until the matching
  // close.
  std::map<int, std::string> open_files;
  std::vector<std::string> synced;  // since the last rename
  std::vector<std::string> renamed_to;
  std::vector<std::string> problems;
  std::ifstream in(log);
  // The path named by the call's arguments from `from` on: an optional
  // folder descriptor, then a quoted name.
  const auto named = [&](const std::string& line, std::size_t from, std::size_t* after = nullptr) {
    // For the arguments `5, "info.json"` the quotes enclose the name, `before` is `5, ` and its
    // digit gives descriptor 5, so the result is the path recorded for 5 followed by /info.json.
    // An absolute name, or one relative to AT_FDCWD, is returned as it stands.
    const auto a = line.find('"', from);
    const auto b = line.find('"', a + 1);
    if (after) *after = b + 1;
    const std::string name = line.substr(a + 1, b - a - 1);
    const std::string before = line.substr(from, a - from);
    const auto digit = before.find_first_of("0123456789");
    if (name.rfind('/', 0) == 0 || before.find("AT_FDCWD") != std::string::npos || digit == std::string::npos) return name;
    return open_files[std::atoi(before.c_str() + digit)] + "/" + name;
  };
  for (std::string line; std::getline(in, line);) {
    const auto call = line.find_first_not_of(' ', line.find(' '));  // after the pid column
    if (call == std::string::npos) continue;
    // The search runs from the end because a quoted argument could itself contain " = ". Lines
    // without a result are skipped, and a failed call shows -1, which the conditions on `rc` below
    // leave out.
    const auto result = line.rfind(" = ");
    if (result == std::string::npos) continue;
    const long rc = std::strtol(line.c_str() + result + 3, nullptr, 10);
    const auto args = line.find('(', call) + 1;
    // Prefixes are compared, so "open" also covers openat, and "rename" covers renameat and
    // renameat2.
    if (line.compare(call, 4, "open") == 0 && rc >= 0) open_files[rc] = named(line, args);
    else if (line.compare(call, 5, "close") == 0) open_files.erase(std::atoi(line.c_str() + args));
    else if (line.compare(call, 5, "fsync") == 0 && rc == 0) synced.push_back(open_files[std::atoi(line.c_str() + args)]);
    else if (line.compare(call, 6, "rename") == 0 && rc == 0) {
      std::size_t second = 0;
      const std::string from = named(line, args, &second);
      // `second` lies just past the closing quote of the old name, so adding one skips the comma.
      // In `5, "a", 5, "b"` the search goes on at the second 5 and resolves b against that folder.
      const std::string to = named(line, second + 1);
      // `synced` holds what was synced since the previous rename, so this asks whether the folder
      // was synced between that rename and this one. The first rename has none before it and is
      // exempt.
      if (!renamed_to.empty() && std::find(synced.begin(), synced.end(), dir.string()) == synced.end())
        problems.push_back("folder not synced after the rename to " + renamed_to.back());
      if (std::find(synced.begin(), synced.end(), from) == synced.end())
        problems.push_back(from + " renamed before it was synced");
      renamed_to.push_back(to);
      // Clearing comes after both checks, so a sync made for one rename cannot count for the next.
      synced.clear();
    }
  }
  // No further rename follows the last one to trigger the check in the loop, so its folder sync is
  // checked here.
  if (std::find(synced.begin(), synced.end(), dir.string()) == synced.end())
    problems.push_back("folder not synced after the last rename");
  // One `--once` run replaces its state three times: the description when it starts, then the
  // ready mark, and the description again when it ends. The exact list also catches a state file
  // written in place without a rename.
  EXPECT_EQ(renamed_to, (std::vector<std::string>{(dir / "info.json").string(), (dir / "ready").string(),
                                                  (dir / "info.json").string()}));
  EXPECT_EQ(problems, std::vector<std::string>{});
}

}  // namespace
