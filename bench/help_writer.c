/* Writes quon's help text and exits: the floor for `quon.exe --help`.
 * help_text.h is generated at build time from the built quon.exe's own
 * output, so both programs write the same bytes. */
#include <unistd.h>

#include "help_text.h"

int main(void) {
  const char* p = help_text;
  size_t left = sizeof help_text - 1;
  while (left > 0) {
    ssize_t n = write(1, p, left);
    if (n <= 0) return 1;
    p += n;
    left -= (size_t)n;
  }
  return 0;
}
