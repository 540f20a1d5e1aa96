// Runs RUNNER_PROGRAM with this program's arguments, in its place.
#include <unistd.h>

#include <cstdio>

int main(int, char** argv) {
  ::execv(RUNNER_PROGRAM, argv);
  std::perror("execv " RUNNER_PROGRAM);
  return 127;
}
