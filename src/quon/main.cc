// quon.exe: the quon messaging CLI.
#include <cstdio>
#include <exception>

#include "quon/app.h"
#include "quon/os.h"

namespace {

quon::Output out, err;

void write_all(std::FILE* stream, const std::string& text) {
  if (!text.empty()) std::fwrite(text.data(), 1, text.size(), stream);
  std::fflush(stream);
}

void flush() {
  write_all(stdout, out.take());
  write_all(stderr, err.take());
}

// The last-resort line. What the exception says may name a file, so it is
// shown escaped; when even that fails (memory), the line says less.
void report_internal_error(const char* what) {
  try {
    const std::string line = "quon: internal error: " + quon::printable(what, quon::Backslashes::keep) + "\n";
    std::fputs(line.c_str(), stderr);
  } catch (...) {
    std::fputs("quon: internal error\n", stderr);
  }
}

}  // namespace

int main(int argc, char** argv) {
  quon::os::map_program_code();
  quon::os::use_binary_standard_streams();
  quon::Host host;
  host.getenv = quon::os::environment_variable;
  host.out = &out;
  host.err = &err;
  host.flush = flush;
  // Every input is meant to be handled where it is read; this is the last
  // resort, so that nothing ends the CLI with an abort and a core dump.
  try {
    const int code = quon::run(quon::os::command_line_arguments(argc, argv), host);
    flush();
    return code;
  } catch (const std::exception& e) {
    flush();
    report_internal_error(e.what());
  } catch (...) {
    flush();
    std::fputs("quon: internal error\n", stderr);
  }
  return quon::exit_internal;
}
