// quon.exe: the quon messaging CLI.
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <iostream>

#include "quon/app.h"

int main(int argc, char** argv) {
  quon::Host host;
  host.getenv = [](const std::string& name) -> std::optional<std::string> {
    const char* v = std::getenv(name.c_str());
    return v ? std::optional<std::string>(v) : std::nullopt;
  };
  host.out = &std::cout;
  host.err = &std::cerr;
  host.flush = [] {
    std::cout.flush();
    std::cerr.flush();
  };
  // Every input is meant to be handled where it is read; this is the last
  // resort, so that nothing ends the CLI with an abort and a core dump.
  try {
    const int code = quon::run(std::vector<std::string>(argv + 1, argv + argc), host);
    host.flush();
    return code;
  } catch (const std::exception& e) {
    host.flush();
    std::fprintf(stderr, "quon: internal error: %s\n", e.what());
  } catch (...) {
    host.flush();
    std::fputs("quon: internal error\n", stderr);
  }
  return quon::exit_internal;
}
