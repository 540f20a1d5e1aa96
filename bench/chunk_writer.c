/* Writes the same number of bytes to standard output and standard error, in
 * alternating 64 KiB chunks: the capture load of the process benchmarks.
 * Usage: chunk_writer MIB_PER_STREAM */
#include <errno.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

enum { chunk = 64 * 1024 };

static int write_all(int fd, const char* data, size_t size) {
  while (size > 0) {
    ssize_t n = write(fd, data, size);
    if (n < 0) {
      if (errno == EINTR) continue;
      return -1;
    }
    data += n;
    size -= (size_t)n;
  }
  return 0;
}

int main(int argc, char** argv) {
  if (argc != 2) {
    fprintf(stderr, "usage: chunk_writer MIB_PER_STREAM\n");
    return 64;
  }
  static char buffer[chunk];
  memset(buffer, 'x', sizeof buffer);
  const long chunks = atol(argv[1]) * (1024 * 1024 / chunk);
  for (long i = 0; i < chunks; ++i) {
    if (write_all(1, buffer, chunk) != 0 || write_all(2, buffer, chunk) != 0) return 1;
  }
  return 0;
}
