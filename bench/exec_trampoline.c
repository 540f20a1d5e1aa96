/* The least a trampoline can do: replace itself with another program.
 * Usage: exec_trampoline PROGRAM [ARGS...] (PROGRAM is an absolute path). */
#include <stdio.h>
#include <unistd.h>

extern char** environ;

int main(int argc, char** argv) {
  if (argc < 2) return 64;
  execve(argv[1], argv + 1, environ);
  perror("execve");
  return 127;
}
