// The fixtures' exact texts and layouts, and their clean-up.
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <set>
#include <sstream>
#include <thread>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "runner/case.h"
#include "helpers/test_support.h"
#include "fixtures/file_system.h"
#include "fixtures/fixtures.h"

namespace fs = std::filesystem;
using namespace fixtures;

namespace {

using test_support::failure_of;

// Reads in binary, so carriage returns and bytes that are not UTF-8 compare exactly as stored. A
// file that cannot be opened gives an empty text too, so comparing with "" does not by itself
// prove that the file exists.
std::string read(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// Directories are entries of their own beside the files, so comparing the whole set also catches
// anything extra. The iterator gets no error code: a root that cannot be read throws and fails the
// test.
std::set<std::string> tree_of(const fs::path& root) {
  std::set<std::string> entries;
  for (const auto& e : fs::recursive_directory_iterator(root)) entries.insert(fs::relative(e.path(), root).string());
  return entries;
}


TEST(IsolatedHome, LayoutAndTextsWithoutARegistry) {
  const auto home = make_isolated_home();
  // The set is exact: with no registry text given, the plugins directory exists but holds no
  // installed_plugins.json.
  EXPECT_EQ(tree_of(home.path()), (std::set<std::string>{".claude", ".claude/plugins", ".claude/settings.json",
                                                         ".claude/LIVE_AGENT_IDS.json"}));
  EXPECT_EQ(read(home.path() / ".claude/settings.json"), settings_document_for(cli_location()));
  EXPECT_EQ(read(home.path() / ".claude/LIVE_AGENT_IDS.json"), R"({"ids":[],"last_used":""})");
  // The 25 bytes are the JSON text alone, so a trailing newline would fail here.
  EXPECT_EQ(read(home.path() / ".claude/LIVE_AGENT_IDS.json").size(), 25u);
  EXPECT_FALSE(fs::exists(home.path() / ".kvt"));
  struct stat st {};
  ASSERT_EQ(::stat(home.path().c_str(), &st), 0);
  // The mask drops the file type bits and leaves the permissions: everything for the owner,
  // nothing for group or others.
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  EXPECT_EQ(home.path().parent_path(), fs::temp_directory_path());
}

TEST(IsolatedHome, RegistryTextIsWrittenByteForByte) {
  // Neither parsed nor translated: an empty text, one that is no JSON, and one with CR LF and a
  // lone 0xff. The last is given its length, 7 bytes of JSON + 2 + 1 = 10.
  for (const std::string& text : {std::string(), std::string("NOT JSON"), std::string("{\"a\":1}\r\n\xff", 10)}) {
    const auto home = make_isolated_home(text);
    EXPECT_EQ(read(home.path() / ".claude/plugins/installed_plugins.json"), text);
  }
}

TEST(IsolatedHome, DroppingTheHandleRemovesOnlyItsOwnTree) {
  fs::path first_path;
  const auto second = make_isolated_home();
  {
    // Made after the second home and dropped before it, at the end of this block; its path is
    // copied out because the handle is gone when the check runs.
    const auto first = make_isolated_home();
    first_path = first.path();
    EXPECT_NE(first.path(), second.path());
    // Files added after the home was made must go with it, not just those the fixture wrote.
    fs::create_directories(first.path() / ".kvt/quonery/x/inbox");
    std::ofstream(first.path() / ".kvt/quonery/x/inbox/m.msg") << "made by the CLI";
  }
  EXPECT_FALSE(fs::exists(first_path));
  EXPECT_TRUE(fs::exists(second.path() / ".claude/settings.json"));
}

TEST(Documents, SettingsTurnBackslashesIntoSlashes) {
  EXPECT_EQ(settings_document_for("/opt/kvt/quon.exe"),
            R"({"env":{"QUON":"/opt/kvt/quon.exe","LIVE":"/opt/kvt/quon.exe live"},"hooks":{}})");
  EXPECT_EQ(settings_document_for("C:\\Users\\me\\quon.exe"),
            R"({"env":{"QUON":"C:/Users/me/quon.exe","LIVE":"C:/Users/me/quon.exe live"},"hooks":{}})");
}

TEST(Documents, PluginRegistryNamesTheDirectory) {
  // `dir` is the raw path, `inserted` the characters expected between the JSON quotes. Backslashes
  // are doubled here, not turned into slashes as in the settings. A byte that is not UTF-8 becomes
  // U+FFFD (EF BF BD), control characters below 0x20 are escaped, and 0x7f stays as it is.
  struct Row { std::string dir; std::string inserted; };
  const Row rows[] = {
      {"/tmp/handoff-abc", "/tmp/handoff-abc"},
      {"/tmp/with space/Ünï", "/tmp/with space/Ünï"},
      {"C:\\Temp\\x", "C:\\\\Temp\\\\x"},
      {"/tmp/bad\xff", "/tmp/bad\xEF\xBF\xBD"},
      {"/tmp/say \"hi\"", "/tmp/say \\\"hi\\\""},
      {"/tmp/tab\there/line\nbreak\r", "/tmp/tab\\there/line\\nbreak\\r"},
      {std::string("/tmp/c\x01\x1f\b\f\x7f", 11), "/tmp/c\\u0001\\u001f\\b\\f\x7f"},
  };
  for (const Row& row : rows) {
    const std::string doc = plugin_registry_for(row.dir);
    EXPECT_EQ(doc, R"({"version":2,"plugins":{"kvt@drovia":[{"installPath":")" + row.inserted +
                       R"(","version":"test-bin-b","scope":"user"}]}})");
    const auto parsed = nlohmann::json::parse(doc);
    // The row with 0xff is left out: its byte was replaced, so the original path cannot come back
    // from the document. It must still parse.
    if (row.dir.find('\xff') == std::string::npos) {
      EXPECT_EQ(parsed["plugins"]["kvt@drovia"][0]["installPath"], row.dir) << "a reader gets the path back";
    }
  }
}

TEST(Command, HomeVariablesInOrder) {
  const auto command = cli_command_for_home("/tmp/h");
  EXPECT_EQ(command.program(), cli_location());
  EXPECT_TRUE(command.arguments().empty());
  EXPECT_FALSE(command.limit());
  // Compared as a sequence, so a change of order fails as well as a change of value.
  const std::vector<std::pair<std::string, std::string>> expected{
      {"HOME", "/tmp/h"}, {"USERPROFILE", "/tmp/h"}, {"KVT_HOME", "/tmp/h/.kvt"}};
  EXPECT_EQ(command.environment_additions(), expected);
}

TEST(ListenerState, LayoutTextsAndRewrite) {
  const auto home = make_isolated_home();
  const fs::path dir = make_listener_state(home.path(), "fix-test");
  EXPECT_EQ(dir, home.path() / ".kvt" / "quonery" / "fix-test");
  EXPECT_TRUE(fs::is_directory(dir / "inbox"));
  EXPECT_TRUE(fs::is_empty(dir / "inbox"));
  EXPECT_EQ(read(dir / "ready"), "");
  // The pid is that of the process calling the fixture, here the test itself.
  const std::string expected_info = R"({"quon_id":"fix-test","started":"2026-04-19T00:00:00Z","mode":"listen","pid":)" +
                                    std::to_string(::getpid()) + R"(,"session_id":"test","state":"listener"})";
  EXPECT_EQ(read(dir / "info.json"), expected_info);

  // Each temporary stream closes at the end of its statement, so these texts are on disk before
  // the second call. That call must reset `ready` and `info.json` but leave the messages in the
  // inbox.
  std::ofstream(dir / "inbox" / "m.msg") << "keep me";
  std::ofstream(dir / "ready") << "stale";
  std::ofstream(dir / "info.json") << "stale";
  EXPECT_EQ(make_listener_state(home.path(), "fix-test"), dir);
  EXPECT_EQ(read(dir / "inbox" / "m.msg"), "keep me");
  EXPECT_EQ(read(dir / "ready"), "");
  EXPECT_EQ(read(dir / "info.json"), expected_info);

  make_listener_state(home.path(), "other-test");
  EXPECT_TRUE(fs::is_directory(home.path() / ".kvt/quonery/other-test/inbox"));
}

TEST(CopyCli, CopiesBytesAndPermissionsAndReplaces) {
  auto dir = make_temp_dir();
  const fs::path copy = copy_cli_into(dir.path());
  EXPECT_EQ(copy, dir.path() / cli_location().filename());
  EXPECT_EQ(read(copy), read(cli_location()));
  EXPECT_EQ(fs::status(copy).permissions(), fs::status(cli_location()).permissions());
  // Leaves a shorter file with the wrong bytes in place, so the second copy has to replace an
  // existing one.
  std::ofstream(copy, std::ios::trunc) << "old";
  EXPECT_EQ(copy_cli_into(dir.path()), copy);
  EXPECT_EQ(read(copy), read(cli_location()));
  EXPECT_EQ(tree_of(dir.path()), std::set<std::string>{cli_location().filename().string()}) << "no partial file left";
}

// The copy is done in the kernel where it can be, and by reading and writing
// where it cannot (between tmpfs and the temporary directory's file system
// on recent kernels): both must give every byte and the mode.
TEST(CopyProgram, CopiesEveryByteWithinAndAcrossFileSystems) {
  std::string bytes(200'001, '\0');
  // i * 7 alone repeats every 256 bytes, which would hide a block copied twice or out of order.
  // Adding i / 4096 tells the blocks apart: byte 0 is 0, byte 4096 is 28672 + 1, stored as 1. The
  // size is no multiple of 4096, so the copy also ends in a short piece.
  for (std::size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<char>(i * 7 + i / 4096);
  const auto target = make_temp_dir();
  for (const fs::path& source_dir : {target.path(), fs::path("/dev/shm")}) {
    SCOPED_TRACE(source_dir);
    if (!fs::is_directory(source_dir)) GTEST_SKIP() << source_dir << " is missing";
    // The pid keeps the name apart from other processes' files, since /dev/shm is shared.
    const fs::path from = source_dir / ("copy-source-" + std::to_string(::getpid()));
    std::ofstream(from, std::ios::binary) << bytes;
    // Set by chmod, which the umask does not affect, to a mode that a newly created file would not
    // get by default.
    ASSERT_EQ(::chmod(from.c_str(), 0751), 0);
    const fs::path to = target.path() / "copy";
    const auto error = copy_program(from, to);
    // Removed before the assertion, which returns on failure and would leave the source in
    // /dev/shm.
    fs::remove(from);
    ASSERT_EQ(error, std::nullopt);
    EXPECT_EQ(read(to), bytes);
    EXPECT_EQ(fs::status(to).permissions(), static_cast<fs::perms>(0751));
  }
}

TEST(CopyCli, MissingDirectoryFailsTheCase) {
  const std::string message = failure_of([] { copy_cli_into("/nonexistent-dir/for/copy"); });
  EXPECT_EQ(message.rfind("failed to copy test binary: ", 0), 0u) << message;
  EXPECT_NE(message.find("No such file or directory"), std::string::npos) << message;
}

// Holds every free descriptor of this process (its limit lowered for the
// purpose), as a run does whose cases and CLIs use them all; gives them back
// on release() or when it goes.
class AllDescriptorsTaken {
 public:
  AllDescriptorsTaken() {
    ::getrlimit(RLIMIT_NOFILE, &saved_);
    rlimit lowered = saved_;
    // Only the soft limit is lowered, so it can be raised again without privileges. The low value
    // keeps the number of descriptors to open small.
    lowered.rlim_cur = 128;
    ::setrlimit(RLIMIT_NOFILE, &lowered);
    for (int fd; (fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC)) >= 0;) held_.push_back(fd);
  }
  ~AllDescriptorsTaken() {
    release();
    ::setrlimit(RLIMIT_NOFILE, &saved_);
  }
  bool exhausted() const { return ::open("/dev/null", O_RDONLY) < 0 && errno == EMFILE; }
  // Clearing the list makes a second call harmless: the destructor calls this again after an early
  // release, and closing the same numbers twice could hit descriptors opened since.
  void release() {
    for (int fd : held_) ::close(fd);
    held_.clear();
  }

 private:
  rlimit saved_{};
  std::vector<int> held_;
};

// Removal while descriptors run out: retried until they come back, and when
// they never do, what stays is reported with the reason; a TempDir then
// fails the running case (outside a run: a line on stderr).
TEST(RemoveTree, RetriesWhileDescriptorsRunOutAndReportsWhatStays) {
  for (const bool given_back : {true, false}) {
    SCOPED_TRACE(given_back ? "descriptors come back" : "descriptors never come back");
    auto dir = make_temp_dir();
    const fs::path path = dir.path();
    fs::create_directories(path / "a/b/c");
    std::ofstream(path / "a/b/c/file") << "x";
    std::ofstream(path / "a/file") << "x";
    Error error;
    {
      // The inner block ends the shortage before the checks below, which need descriptors
      // themselves to look at the tree.
      AllDescriptorsTaken taken;
      ASSERT_TRUE(taken.exhausted());
      std::thread giver;
      if (given_back) {
        // remove_tree blocks this thread, so another one has to free the descriptors, 100 ms into
        // the attempt.
        giver = std::thread([&taken] {
          std::this_thread::sleep_for(std::chrono::milliseconds(100));
          taken.release();
        });
      }
      error = remove_tree(path);
      // The thread uses `taken`, so it must finish before the block destroys that object;
      // destroying a joinable std::thread would also end the program.
      if (giver.joinable()) giver.join();
    }
    if (given_back) {
      EXPECT_EQ(error, std::nullopt);
      EXPECT_FALSE(fs::exists(path));
      continue;
    }
    ASSERT_NE(error, std::nullopt);
    EXPECT_EQ(*error, "remove_all " + path.string() + ": Too many open files (os error 24)");
    EXPECT_TRUE(fs::exists(path / "a/b/c/file"));
    ::testing::internal::CaptureStderr();
    {
      // Taken only after the capture of stderr has begun, and given back before it is read,
      // because capturing needs descriptors of its own.
      AllDescriptorsTaken taken;
      dir.release();
    }
    const std::string err = ::testing::internal::GetCapturedStderr();
    EXPECT_EQ(err, "error: temporary directory not removed: remove_all " + path.string() +
                       ": Too many open files (os error 24)\n");
    // The failed release left the tree in place; with descriptors available again, a plain removal
    // succeeds and the test leaves nothing behind.
    EXPECT_EQ(remove_tree(path), std::nullopt);
    EXPECT_FALSE(fs::exists(path));
  }
}

TEST(TempDir, ReleaseRemovesAndIsIdempotent) {
  auto dir = make_temp_dir();
  // A copy, because the handle's own path is empty once it is released.
  const fs::path path = dir.path();
  fs::create_directories(path / "a/b");
  dir.release();
  EXPECT_FALSE(fs::exists(path));
  dir.release();
  EXPECT_TRUE(dir.path().empty());
}

}  // namespace
