/* The least a handoff decision can cost: open the plugin registry below
 * $HOME, fstat it and read it to the end through a one-page buffer, as
 * quon.exe does, without looking at a byte. Timed with and without a
 * registry, it is the floor under the decision rows: what the system alone
 * charges for the file. */
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

int main(void) {
  const char* home = getenv("HOME");
  if (home == NULL) return 64;
  char path[4096];
  if (snprintf(path, sizeof path, "%s/.claude/plugins/installed_plugins.json", home) >= (int)sizeof path) return 64;
  const int fd = open(path, O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);
  if (fd < 0) return 0;
  struct stat st;
  if (fstat(fd, &st) != 0) return 1;
  char buffer[4096];
  ssize_t n;
  while ((n = read(fd, buffer, sizeof buffer)) > 0) {
  }
  close(fd);
  return n == 0 ? 0 : 1;
}
