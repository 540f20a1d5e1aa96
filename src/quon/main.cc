// quon.exe: the quon messaging CLI.
#include <cstdlib>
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
  const int code = quon::run(std::vector<std::string>(argv + 1, argv + argc), host);
  host.flush();
  return code;
}
