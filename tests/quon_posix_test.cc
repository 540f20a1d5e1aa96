// The stand-in quon.exe on POSIX: copies that are shell scripts show what the
// CLI passes on; symbolic links, FIFOs and execute bits.
#include <sys/stat.h>

#include <functional>

#include <gtest/gtest.h>

#include "fixtures/fixtures.h"
#include "quon_test.h"

namespace fs = std::filesystem;
using fixtures::cli_command_for_home;
using fixtures::make_isolated_home;
using namespace quon_test;

namespace {

// The copy prints its environment and arguments as one line and exits 7. Getting that line and
// that status back from the CLI shows three things at once: the copy really ran, its output and
// exit code are passed through unchanged, and the child flag was set for it.
TEST(QuonRelay, RelayedChildGetsTheSameArgumentsAndTheChildFlag) {
  auto install = fixtures::make_temp_dir();
  write_executable(install.path() / "quon.exe", "#!/bin/sh\necho \"child=$QUON_HANDOFF_CHILD args=$*\"\nexit 7\n");
  const auto home = make_isolated_home(fixtures::plugin_registry_for(install.path()));
  const auto out = run_quon(cli_command_for_home(home.path()).args({"poll", "relay-code", "listen", "--pulse-interval", "9"}));
  EXPECT_EQ(out.exit_code, 7);
  EXPECT_EQ(out.stdout_text, "child=1 args=poll relay-code listen --pulse-interval 9\n");
}

TEST(QuonTrampoline, ReplacesItselfWithTheCopyPassingArgumentsAndTheGuard) {
  auto install = fixtures::make_temp_dir();
  // "$*" joins the arguments with spaces, so the printed line proves their order and text but not
  // where one argument ends and the next begins.
  write_executable(install.path() / "quon.exe", "#!/bin/sh\necho \"guard=$KVT_TRAMPOLINE_GUARD args=$*\"\nexit 3\n");
  const auto home = make_isolated_home(fixtures::plugin_registry_for(install.path()));
  const auto out = run_quon(cli_command_for_home(home.path()).args({"list", "--all"}));
  EXPECT_EQ(out.exit_code, 3);
  EXPECT_EQ(out.stdout_text, "guard=1 args=list --all\n");
  // The script writes nothing to stderr, so the whole text is the CLI's own and can be compared
  // exactly.
  EXPECT_EQ(out.stderr_text, "HANDOFF: trampoline -> " + (install.path() / "quon.exe").string() + "\n");
}

TEST(QuonTrampoline, BrokenCopyStillRunsTheCommandHere) {
  auto install = fixtures::make_temp_dir();
  // The literal is split after \x7f because a hex escape takes as many hex digits as follow, and
  // the E of ELF would be read as one more.
  write_executable(install.path() / "quon.exe", "\x7f" "ELF but not really");
  const auto home = make_isolated_home(fixtures::plugin_registry_for(install.path()));
  const auto out = run_quon(cli_command_for_home(home.path()).arg("list"));
  EXPECT_EQ(out.exit_code, 0);
  // A successful execve does not return, so the error line together with the normal listing shows
  // that the same process went on after the exec had failed.
  EXPECT_NE(out.stderr_text.find("quon: trampoline exec failed: execve "), std::string::npos) << out.stderr_text;
  EXPECT_NE(out.stderr_text.find("No online listeners."), std::string::npos) << out.stderr_text;
}

TEST(QuonTrampoline, CopiesForwardingBackToEachOtherNeverLoop) {
  // The registered copy is a forwarder that starts the original again.
  auto install = fixtures::make_temp_dir();
  // The exec replaces the shell, so the forwarder adds no process of its own and its status is the
  // original's. "$@" keeps each argument a separate word, and the single quotes allow spaces in
  // the path.
  write_executable(install.path() / "quon.exe", "#!/bin/sh\nexec '" + fixtures::cli_location().string() + "' \"$@\"\n");
  const auto home = make_isolated_home(fixtures::plugin_registry_for(install.path()));
  const auto help = run_quon(cli_command_for_home(home.path()).arg("--help"));
  EXPECT_EQ(help.exit_code, 0);
  // rfind with start position 0 can match only at the very beginning, so this is a prefix test.
  EXPECT_EQ(help.stdout_text.rfind("Rovudar quon messaging", 0), 0u);
  const auto listen = run_quon(cli_command_for_home(home.path()).args({"poll", "loop-test", "listen", "--once", "--pulse-interval", "0.2"}));
  EXPECT_EQ(listen.exit_code, 42) << "the forwarded child sees the handoff again and bubbles: " << listen.stderr_text;
  EXPECT_NE(listen.stderr_text.find("HANDOFF_BUBBLE:loop-test"), std::string::npos);
}

TEST(QuonNoHandoff, RegistryNamingALinkToThisProgramsDirectory) {
  auto links = fixtures::make_temp_dir();
  // The registry path is spelled differently from the program's own directory but leads to the
  // same file, so comparing path texts alone would see a second copy and hand off to it.
  fs::create_directory_symlink(fixtures::cli_location().parent_path(), links.path() / "link");
  const auto home = make_isolated_home(fixtures::plugin_registry_for(links.path() / "link"));
  const auto out = run_quon(cli_command_for_home(home.path()).arg("list"));
  EXPECT_EQ(out.exit_code, 0);
  EXPECT_EQ(out.stderr_text, "No online listeners. Pass --all to include offline.\n");
}

TEST(QuonNoHandoff, UnusableRegistryFilesAndCopiesGiveANormalRun) {
  auto installs = fixtures::make_temp_dir();
  fs::create_directories(installs.path() / "notexec");
  // A file made by ofstream has no execute bit, unlike those from write_executable, and that is
  // the condition the first row needs.
  std::ofstream(installs.path() / "notexec" / "quon.exe") << "#!/bin/sh\necho should not run\n";
  struct Row {
    const char* what;
    std::function<void(const fs::path& registry)> place;
  };
  const Row rows[] = {
      {"quon.exe not executable",
       [&](const fs::path& p) { std::ofstream(p) << fixtures::plugin_registry_for(installs.path() / "notexec"); }},
      {"registry is a FIFO nobody writes", [](const fs::path& p) { ::mkfifo(p.c_str(), 0600); }},
  };
  for (const Row& row : rows) {
    // The home is made without a registry, because the row puts its own object at that path and
    // mkfifo fails where something already exists.
    const auto home = make_isolated_home();
    row.place(registry_file(home));
    // A plain blocking open of a FIFO for reading waits until a writer opens it, so for the second
    // row merely returning from here is part of the result.
    const auto out = run_quon(cli_command_for_home(home.path()).arg("list"));
    EXPECT_EQ(out.exit_code, 0) << row.what;
    EXPECT_EQ(out.stderr_text.find("HANDOFF"), std::string::npos) << row.what << ": " << out.stderr_text;
    EXPECT_NE(out.stderr_text.find("No online listeners. Pass --all to include offline.\n"), std::string::npos) << row.what;
  }
}

}  // namespace
