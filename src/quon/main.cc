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
    std::fprintf(stderr, "quon: internal error: %s\n", e.what());
  } catch (...) {
    flush();
    std::fputs("quon: internal error\n", stderr);
  }
  return quon::exit_internal;
}
