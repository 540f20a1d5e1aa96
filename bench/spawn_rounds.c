/* Runs several commands in interleaved rounds from one process and prints
 * one line per run: NAME ROUND wall_us=W cpu_us=C code=X. Each round runs
 * every command once, in an order shuffled afresh each round (a fixed seed,
 * so runs repeat), with the standard streams on /dev/null; three rounds
 * first are not printed.
 *
 * Why shuffled: a run is slowed or sped up by the one before it (its exit's
 * clean-up overlaps the next start). Rotating the order by one each round
 * keeps every command's predecessor the same, and that bias then reads as a
 * difference: the same command twice under two names came out 87 µs apart.
 *
 * Why one process: each run then costs the spawn of the command alone, not
 * of a probe and an interpreter's subprocess as well, so the runs of a round
 * start well under a millisecond apart (a change of the machine's speed
 * rarely falls between the two runs of a pair) and several times more rounds
 * fit in the same time.
 *
 * Usage: spawn_rounds ROUNDS LIST, where LIST holds one block per command:
 *   name NAME
 *   env KEY=VALUE      (any number; the command's whole environment)
 *   arg WORD           (argv[0] first, an absolute path)
 *   end */
#include <fcntl.h>
#include <spawn.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <time.h>

enum { max_commands = 32, max_words = 64 };

struct command {
  char* name;
  char* env[max_words + 1];
  char* argv[max_words + 1];
  int envs, args;
};

static double now_us(void) {
  struct timespec t;
  clock_gettime(CLOCK_MONOTONIC, &t);
  return t.tv_sec * 1e6 + t.tv_nsec / 1e3;
}

static int fail(const char* what) {
  fprintf(stderr, "spawn_rounds: %s\n", what);
  return 2;
}

int main(int argc, char** argv) {
  if (argc != 3) return fail("usage: spawn_rounds ROUNDS LIST");
  const int rounds = atoi(argv[1]);
  FILE* list = fopen(argv[2], "r");
  if (rounds < 1 || list == NULL) return fail("cannot read the round count or the command list");
  static struct command commands[max_commands];
  int count = 0;
  struct command* current = NULL;
  char line[8192];
  while (fgets(line, sizeof line, list) != NULL) {
    line[strcspn(line, "\n")] = '\0';
    char* value = strchr(line, ' ');
    if (value != NULL) *value++ = '\0';
    if (strcmp(line, "name") == 0 && value != NULL && count < max_commands) {
      current = &commands[count++];
      current->name = strdup(value);
    } else if (current != NULL && strcmp(line, "env") == 0 && value != NULL && current->envs < max_words) {
      current->env[current->envs++] = strdup(value);
    } else if (current != NULL && strcmp(line, "arg") == 0 && value != NULL && current->args < max_words) {
      current->argv[current->args++] = strdup(value);
    } else if (current != NULL && strcmp(line, "end") == 0 && current->args > 0) {
      current = NULL;
    } else {
      return fail("malformed list line");
    }
  }
  fclose(list);
  if (count == 0 || current != NULL) return fail("no complete command in the list");

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  int order[max_commands];
  for (int k = 0; k < count; ++k) order[k] = k;
  unsigned long long state = 0x9e3779b97f4a7c15ull;
  for (int round = -3; round < rounds; ++round) {
    for (int k = count - 1; k > 0; --k) { /* Fisher-Yates, xorshift64* */
      state ^= state >> 12;
      state ^= state << 25;
      state ^= state >> 27;
      const int j = (int)((state * 0x2545f4914f6cdd1dull >> 33) % (unsigned long long)(k + 1));
      const int t = order[k];
      order[k] = order[j];
      order[j] = t;
    }
    for (int k = 0; k < count; ++k) {
      const struct command* c = &commands[order[k]];
      const double start = now_us();
      pid_t pid;
      const int error = posix_spawn(&pid, c->argv[0], &actions, NULL, c->argv, c->env);
      if (error != 0) {
        fprintf(stderr, "spawn_rounds: posix_spawn %s: %s\n", c->argv[0], strerror(error));
        return 1;
      }
      int status;
      struct rusage usage;
      if (wait4(pid, &status, 0, &usage) < 0) {
        perror("spawn_rounds: wait4");
        return 1;
      }
      const double wall = now_us() - start;
      const double cpu = (usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) * 1e6 + usage.ru_utime.tv_usec +
                         usage.ru_stime.tv_usec;
      const int code = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
      if (round >= 0) printf("%s %d wall_us=%.1f cpu_us=%.1f code=%d\n", c->name, round, wall, cpu, code);
    }
  }
  return 0;
}
