/* Runs one program with its standard streams on /dev/null and prints its
 * wall time, CPU time, peak RSS and exit code as key=value figures.
 * Statically linked and small: a child's peak RSS as wait4 reports it starts
 * from the spawning process's own, so the spawner must be smaller than
 * anything measured. Usage: spawn_probe PROGRAM [ARGS...] */
#include <fcntl.h>
#include <spawn.h>
#include <stdio.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <time.h>

extern char** environ;

static double now_us(void) {
  struct timespec t;
  clock_gettime(CLOCK_MONOTONIC, &t);
  return t.tv_sec * 1e6 + t.tv_nsec / 1e3;
}

int main(int argc, char** argv) {
  if (argc < 2) {
    fprintf(stderr, "usage: spawn_probe PROGRAM [ARGS...]\n");
    return 64;
  }
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  const double start = now_us();
  pid_t pid;
  int error = posix_spawn(&pid, argv[1], &actions, NULL, argv + 1, environ);
  if (error != 0) {
    fprintf(stderr, "spawn_probe: posix_spawn %s failed (error %d)\n", argv[1], error);
    return 1;
  }
  int status;
  struct rusage usage;
  if (wait4(pid, &status, 0, &usage) < 0) {
    perror("spawn_probe: wait4");
    return 1;
  }
  const double wall = now_us() - start;
  const double cpu = (usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) * 1e6 + usage.ru_utime.tv_usec +
                     usage.ru_stime.tv_usec;
  const int code = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  printf("wall_us=%.1f cpu_us=%.1f maxrss_kib=%ld code=%d\n", wall, cpu, usage.ru_maxrss, code);
  return 0;
}
