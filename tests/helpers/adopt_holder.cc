// A harness in miniature for the tests of what outlives a harness: adopts
// orphans ("cgroup" or "session" as argv[1]), prints the mode in force
// ("cgroup", "session" or "session-only"), then
// runs the child helper with the remaining arguments and exits 0 when it
// returns.
#include <cstdio>
#include <string>
#include <vector>

#include "process/process.h"

int main(int argc, char** argv) {
  if (argc < 3) return 64;
  if (auto error = process::adopt_orphans(std::string(argv[1]) == "cgroup")) {
    std::fprintf(stderr, "%s\n", error->describe().c_str());
    return 1;
  }
  const process::LeakControl mode = process::leak_control();
  std::printf("%s\n", mode == process::LeakControl::cgroup         ? "cgroup"
                      : mode == process::LeakControl::session_only ? "session-only"
                                                                   : "session");
  std::fflush(stdout);
  process::Command command(CHILD_HELPER);
  command.args(std::vector<std::string>(argv + 2, argv + argc));
  auto outcome = process::run(command);
  return outcome.ok() ? 0 : 1;
}
