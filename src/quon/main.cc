// quon.exe: the quon messaging CLI.
#include <iostream>

#include "quon/app.h"
#include "quon/os.h"

int main(int argc, char** argv) {
  quon::os::use_binary_standard_streams();
  quon::Host host;
  host.getenv = quon::os::environment_variable;
  host.out = &std::cout;
  host.err = &std::cerr;
  host.flush = [] {
    std::cout.flush();
    std::cerr.flush();
  };
  const int code = quon::run(quon::os::command_line_arguments(argc, argv), host);
  host.flush();
  return code;
}
