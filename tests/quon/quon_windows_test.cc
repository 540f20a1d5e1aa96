// The stand-in quon.exe on Windows: the trampoline and the relay start binary B
// as a child and pass on its arguments, output and exit code; a copy that is
// not a program is a clear error; other spellings of this program's directory
// are recognised.
#include <fstream>

#include <gtest/gtest.h>

#include "platform/folder.h"

#include "platform/process_facts.h"
#include "fixtures/fixtures.h"
#include "quon_test.h"

using namespace quon_test;

namespace {

TEST(QuonTrampoline, RunsTheCopyAsAChildAndExitsWithItsCode) {
  auto install = fixtures::make_temp_dir();
  const fs::path b = fixtures::copy_cli_into(install.path());
  const auto home = make_isolated_home(fixtures::plugin_registry_for(install.path()));
  struct Row { const char* id; int code; const char* out; };
  const Row rows[] = {{"agent-7", 0, "agent-7\n"}, {nullptr, 1, ""}};
  for (const Row& row : rows) {
    auto command = cli_command_for_home(home.path()).arg("whoami");
    if (row.id) command.env("QUON_ID", row.id);
    const auto out = run_quon(command);
    EXPECT_EQ(out.exit_code, row.code) << out.stderr_text;
    EXPECT_EQ(out.stdout_text, row.out);
    EXPECT_EQ(out.stderr_text.rfind("HANDOFF: trampoline -> " + b.string() + "\n", 0), 0u) << out.stderr_text;
  }
}

TEST(QuonTrampoline, ArgumentsReachTheCopyUnchanged) {
  // The copy names the option it refuses, so its message shows what it got.
  auto install = fixtures::make_temp_dir();
  fixtures::copy_cli_into(install.path());
  const auto home = make_isolated_home(fixtures::plugin_registry_for(install.path()));
  const std::string args[] = {"", "two words", "say \"hi\"", "tab\there", "back\\slash", "trailing\\", "\\\\\"",
                              "a\\\\\\\"b", "Ünï"};
  for (const std::string& arg : args) {
    const auto out = run_quon(cli_command_for_home(home.path()).args({"list", arg}));
    EXPECT_EQ(out.exit_code, 64) << arg << ": " << out.stderr_text;
    EXPECT_NE(out.stderr_text.find("HANDOFF: trampoline -> "), std::string::npos) << arg;
    EXPECT_NE(out.stderr_text.find("quon list: unknown option '" + arg + "'"), std::string::npos)
        << arg << ": " << out.stderr_text;
  }
}

TEST(QuonTrampoline, CopyThatIsNotAProgramIsReportedAndTheCommandRunsHere) {
  auto install = fixtures::make_temp_dir();
  write_executable(install.path() / "quon.exe", "MZ but not a program");
  const auto home = make_isolated_home(fixtures::plugin_registry_for(install.path()));
  const auto out = run_quon(cli_command_for_home(home.path()).arg("list"));
  EXPECT_EQ(out.exit_code, 0);
  const std::string expected = "quon: trampoline exec failed: CreateProcessW " + (install.path() / "quon.exe").string() + ": ";
  EXPECT_NE(out.stderr_text.find(expected), std::string::npos) << out.stderr_text;
  EXPECT_NE(out.stderr_text.find("(os error "), std::string::npos) << out.stderr_text;
  EXPECT_NE(out.stderr_text.find("No online listeners."), std::string::npos) << out.stderr_text;
}

TEST(QuonNoHandoff, ThisProgramsDirectoryWithBackslashesOrAVerbatimPrefix) {
  std::wstring backslashed = fixtures::cli_location().parent_path().native();
  for (wchar_t& c : backslashed)
    if (c == L'/') c = L'\\';
  const fs::path dirs[] = {fs::path(backslashed), fs::path(L"\\\\?\\" + backslashed)};
  for (const fs::path& dir : dirs) {
    const auto home = make_isolated_home(fixtures::plugin_registry_for(dir));
    const auto out = run_quon(cli_command_for_home(home.path()).arg("list"));
    EXPECT_EQ(out.exit_code, 0) << dir;
    EXPECT_EQ(out.stderr_text, "No online listeners. Pass --all to include offline.\n") << dir;
  }
}

// A state file that is a hard link to a file elsewhere is never written
// through. info.json and ready are replaced by a rename, which only drops the
// link; the lock, which cannot be replaced while others hold it open, is
// refused with a line saying why.
TEST(QuonListenerState, HardLinkedStateFilesAreNeverWrittenThrough) {
  struct Row { const char* name; int code; };
  const Row rows[] = {{"lock", 1}, {"info.json", 0}, {"ready", 0}};
  for (const Row& row : rows) {
    const auto home = make_isolated_home();
    auto elsewhere = fixtures::make_temp_dir();
    const fs::path outside = elsewhere.path() / "outside.txt";
    std::ofstream(outside) << "not the listener's\n";
    const fs::path dir = home.path() / ".kvt" / "quonery" / "linked";
    fs::create_directories(dir);
    fs::create_hard_link(outside, dir / row.name);
    const auto out = run_quon(cli_command_for_home(home.path()).args({"poll", "linked", "listen", "--once"}));
    EXPECT_EQ(out.exit_code, row.code) << row.name << ": " << out.stderr_text;
    if (row.code == 1) {
      EXPECT_EQ(out.stderr_text, "quon poll: cannot claim listener linked: " + (dir / "lock").string() +
                                     " has other hard links; not writing through it (remove it to free the id)\n");
    }
    EXPECT_EQ(read(outside), "not the listener's\n") << row.name;
  }
}

// A temporary file left under the writer's name and hard linked elsewhere
// since: the write makes a file of its own instead of overwriting the other.
TEST(QuonDurableWrite, StaleTemporaryHardLinkIsNotWrittenThrough) {
  auto temp = fixtures::make_temp_dir();
  auto elsewhere = fixtures::make_temp_dir();
  std::ofstream(elsewhere.path() / "outside.txt") << "kept";
  fs::create_hard_link(elsewhere.path() / "outside.txt",
                       temp.path() / ("state.json.tmp-" + std::to_string(platform::current_process_id())));
  const platform::Folder folder = open_folder(temp.path());
  ASSERT_TRUE(folder);
  EXPECT_EQ(failure_text(folder.write_file_durably("state.json", "new")), "");
  EXPECT_EQ(read(temp.path() / "state.json"), "new");
  EXPECT_EQ(read(elsewhere.path() / "outside.txt"), "kept");
}

}  // namespace
