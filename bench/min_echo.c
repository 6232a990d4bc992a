/* Baseline for the start-up benchmark: the least a native-messaging host can do.
 * Reads one frame from standard input and writes it back unchanged. */
#include <stdint.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

static int read_all(char* p, size_t n) {
  while (n > 0) {
    ssize_t r = read(0, p, n);
    if (r <= 0) return -1;
    p += r;
    n -= (size_t)r;
  }
  return 0;
}

int main(void) {
  char prefix[4];
  uint32_t len;
  if (read_all(prefix, 4) != 0) return 0;
  memcpy(&len, prefix, 4);
  if (len > 1048576) return 1;
  char* body = malloc(len + 4);
  if (body == NULL) return 1;
  memcpy(body, prefix, 4);
  if (read_all(body + 4, len) != 0) return 1;
  if (write(1, body, len + 4) != (ssize_t)(len + 4)) return 1;
  free(body);
  return 0;
}
