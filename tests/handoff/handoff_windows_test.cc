// The handoff library on Windows: other spellings of one existing file are
// recognised through the canonical form (GetFinalPathNameByHandleW).
#include <windows.h>

#include <gtest/gtest.h>

#include "handoff/decision.h"
#include "handoff/paths.h"
#include "handoff_test.h"
#include "platform/files.h"

namespace fs = std::filesystem;

namespace {

// `p` with every backslash turned into a slash.
fs::path with_slashes(const fs::path& p) {
  std::wstring text = p.native();
  for (wchar_t& c : text)
    if (c == L'\\') c = L'/';
  return fs::path(text);
}

TEST(IsSameFile, RecognisesWindowsSpellingsOfOneFile) {
  TempTree tree;
  const fs::path file = tree.file("dir/quon.exe").make_preferred();  // verbatim paths take no '/'
  const fs::path directory = file.parent_path();
  const std::wstring drive = file.root_name().native();
  ASSERT_EQ(drive.size(), 2u) << "temp directory on a drive";
  std::wstring lower_drive = file.native();
  lower_drive[0] = static_cast<wchar_t>(towlower(lower_drive[0]));
  struct Row { fs::path a; fs::path b; bool same; const char* what; };
  const Row rows[] = {
      {file, with_slashes(file), true, "forward slashes"},
      {file, fs::path(L"\\\\?\\" + file.native()), true, "verbatim form"},
      {file, fs::path(lower_drive), true, "drive letter in lower case"},
      {directory, with_slashes(directory) / "", true, "a directory, trailing separator"},
      {file, fs::path(L"\\\\?\\" + file.native() + L"x"), false, "verbatim form of a missing file"},
      {file, directory, false, "file and its directory"},
      // Windows resolves ".." in the text before looking anything up.
      {tree.root() / "missing" / ".." / "dir" / "quon.exe", file, true, "'..' through a missing directory"},
  };
  for (const Row& row : rows) EXPECT_EQ(handoff::is_same_file(row.a, row.b), row.same) << row.what;
}

TEST(IsAbsolutePath, NeedsAPrefixAndARoot) {
  struct Row { const wchar_t* path; bool absolute; };
  const Row rows[] = {
      {L"C:\\x", true}, {L"C:/x", true}, {L"\\\\server\\share\\x", true}, {L"\\\\?\\C:\\x", true},
      {L"\\\\?\\UNC\\server\\share\\x", true}, {L"C:x", false}, {L"\\x", false}, {L"/x", false}, {L"x", false},
      {L"", false}, {L"\\\\server\\share", true}, {L"\\\\?\\Volume{0123}", true}, {L"\\\\.\\pipe\\x", false},
  };
  for (const Row& row : rows) EXPECT_EQ(handoff::is_absolute_path(row.path), row.absolute) << fs::path(row.path);
}

// The decision takes a share or a volume as an install path like any other
// absolute path: no note, and (nothing being installed there) no handoff;
// what is relative, or a device, is refused as not absolute.
TEST_F(PendingHandoff, SharesAndVolumesAreAbsoluteInstallPaths) {
  struct Row { const char* path; bool absolute; };
  const Row rows[] = {
      {R"(\\server\share)", true}, {R"(\\server\share\kvt)", true}, {"//server/share", true},
      {R"(\\?\UNC\server\share)", true}, {R"(\\?\UNC\server\share\kvt)", true},
      {R"(\\?\Volume{01234567-89ab-cdef-0123-456789abcdef})", true},
      {R"(\\?\Volume{01234567-89ab-cdef-0123-456789abcdef}\kvt)", true}, {R"(\\?\C:\kvt)", true},
      {R"(\\.\C:\kvt)", true}, {"C:kvt", false}, {R"(\kvt)", false}, {"kvt", false}, {R"(\\server)", false},
      {R"(\\.\pipe\kvt)", false}, {R"(\\?\GLOBALROOT\Device\kvt)", false},
  };
  for (const Row& row : rows) {
    registry(R"({"plugins":{"kvt@drovia":[{"installPath":)" + nlohmann::json(std::string(row.path)).dump() + "}]}}");
    const auto probe = handoff::find_pending_handoff(home(), self);
    EXPECT_EQ(probe.target, std::nullopt) << row.path;
    EXPECT_EQ(probe.note, row.absolute ? "" : "plugin registry ignored: install path of kvt@drovia is not absolute")
        << row.path;
  }
}

TEST(CanonicalPath, IsTheVerbatimFormOfTheExistingFile) {
  TempTree tree;
  const fs::path file = tree.file("dir/quon.exe");
  const auto canonical = platform::canonical_path(with_slashes(file));
  ASSERT_TRUE(canonical.has_value());
  EXPECT_EQ(canonical->native().rfind(L"\\\\?\\", 0), 0u) << canonical->string();
  EXPECT_EQ(canonical->filename(), fs::path("quon.exe"));
  EXPECT_FALSE(platform::canonical_path(tree.root() / "missing").has_value());
}

TEST(ReadRegularFile, RefusesANamedPipeWithoutBlocking) {
  // A server that never writes: reading from it would wait for ever.
  const std::wstring name = L"\\\\.\\pipe\\handoff-test-" + std::to_wstring(::GetCurrentProcessId());
  const HANDLE server = ::CreateNamedPipeW(name.c_str(), PIPE_ACCESS_DUPLEX, PIPE_TYPE_BYTE | PIPE_WAIT, 1, 0, 0, 0,
                                           nullptr);
  ASSERT_NE(server, INVALID_HANDLE_VALUE);
  std::string text;
  EXPECT_EQ(platform::read_regular_file(fs::path(name), 1024, text), platform::ReadStatus::not_regular);
  EXPECT_EQ(platform::read_regular_file(fs::path(name + L"-absent"), 1024, text), platform::ReadStatus::missing);
  ::CloseHandle(server);
}

}  // namespace
