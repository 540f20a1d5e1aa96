// What the platform says of standard output's terminal, and how it opens a
// report file: a regular file is truncated, anything else written through,
// and nothing waits for a reader.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>

#include "helpers/temp_tree.h"
#include "platform/report_file.h"
#include "platform/terminal.h"

namespace {

// Sets or unsets an environment variable for the object's life.
class ScopedEnv {
 public:
  ScopedEnv(const char* name, const std::optional<std::string>& value) : name_(name) {
    if (const char* old = std::getenv(name)) old_ = old;
    if (value) ::setenv(name, value->c_str(), 1);
    else ::unsetenv(name);
  }
  ~ScopedEnv() {
    if (old_) ::setenv(name_, old_->c_str(), 1);
    else ::unsetenv(name_);
  }

 private:
  const char* name_;
  std::optional<std::string> old_;
};

TEST(Terminal, ColourOnlyOnATerminalThatIsNotDumbWhenNotRefused) {
  const int master = ::posix_openpt(O_RDWR | O_NOCTTY);
  ASSERT_GE(master, 0) << "no pseudo-terminal: " << std::strerror(errno);
  ASSERT_EQ(::grantpt(master), 0);
  ASSERT_EQ(::unlockpt(master), 0);
  const int terminal = ::open(::ptsname(master), O_RDWR | O_NOCTTY);
  ASSERT_GE(terminal, 0);
  int pipe_ends[2] = {-1, -1};
  ASSERT_EQ(::pipe(pipe_ends), 0);
  struct Row {
    const char* what;
    int out;  // what standard output is
    std::optional<std::string> term, no_color;
    bool colour;
  };
  const Row rows[] = {
      {"a terminal", terminal, "xterm", std::nullopt, true},
      {"NO_COLOR set", terminal, "xterm", "1", false},
      {"NO_COLOR set, though empty", terminal, "xterm", "", false},
      {"a dumb terminal", terminal, "dumb", std::nullopt, false},
      {"no TERM", terminal, std::nullopt, std::nullopt, false},
      {"a pipe", pipe_ends[1], "xterm", std::nullopt, false},
  };
  std::fflush(stdout);
  const int saved_out = ::dup(STDOUT_FILENO);
  ASSERT_GE(saved_out, 0);
  std::ostringstream wrong;  // gathered while standard output is elsewhere
  for (const Row& row : rows) {
    const ScopedEnv term("TERM", row.term);
    const ScopedEnv no_color("NO_COLOR", row.no_color);
    ::dup2(row.out, STDOUT_FILENO);
    const bool colour = platform::terminal_supports_color();
    ::dup2(saved_out, STDOUT_FILENO);
    if (colour != row.colour) wrong << row.what << ": " << (colour ? "colour" : "none") << "\n";
  }
  ::close(saved_out);
  for (int fd : {master, terminal, pipe_ends[0], pipe_ends[1]}) ::close(fd);
  EXPECT_EQ(wrong.str(), "");
}

std::string read(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

TEST(ReportFile, RegularFilesAreTruncatedAndFifosNeverWaitedFor) {
  test_support::TempTree tree("report-file-");
  const std::string existing = tree.file("old.xml", "an older and longer report").string();
  const std::string fifo = (tree.root() / "fifo").string();
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  // Opens `path`, writes "new" and closes it; the error's text, or "".
  const auto write_new = [](const std::string& path) -> std::string {
    platform::Result<std::FILE*> file = platform::open_report_file(path);
    if (!file) return file.error().describe();
    const bool written = std::fputs("new", *file) >= 0;
    return std::fclose(*file) == 0 && written ? "" : "write failed";
  };
  EXPECT_EQ(write_new(existing), "");
  EXPECT_EQ(read(existing), "new");
  const std::string created = (tree.root() / "new.xml").string();
  EXPECT_EQ(write_new(created), "");
  EXPECT_EQ(read(created), "new");
  const std::string missing = (tree.root() / "no-such-folder" / "r.xml").string();
  EXPECT_EQ(write_new(missing), "open " + missing + ": No such file or directory (os error 2)");
  // Nobody reads the FIFO: refused at once rather than waited for.
  EXPECT_EQ(write_new(fifo), "open " + fifo + ": No such device or address (os error 6)");
  // With a reader it is written through, and the write waits no more than
  // any write does.
  const int reader = ::open(fifo.c_str(), O_RDONLY | O_NONBLOCK);
  ASSERT_GE(reader, 0);
  EXPECT_EQ(write_new(fifo), "");
  char got[8] = {};
  EXPECT_EQ(::read(reader, got, sizeof got), 3);
  EXPECT_STREQ(got, "new");
  ::close(reader);
}

}  // namespace
