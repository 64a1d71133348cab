/* The node tool of the ring-census benchmark: copies the file SUBCOMMAND.out of the folder that
 * BENCH_NODETOOL_DIR names to standard output and exits 0 (1, with a line on standard error, when it
 * cannot). Plain C, linked static and using system calls only, so that its own start costs as
 * little as a program can: the floor and ring-census both start it, and what ring-census takes
 * beyond the floor is the plugin's own work.
 *
 *   nodetool SUBCOMMAND */
#include <errno.h>
#include <fcntl.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

static int fail(const char *what) {
  const char prefix[] = "static_nodetool: ";
  (void)!write(2, prefix, sizeof prefix - 1);
  (void)!write(2, what, strlen(what));
  (void)!write(2, "\n", 1);
  return 1;
}

static int write_all(const char *p, size_t n) {
  while (n > 0) {
    ssize_t w = write(1, p, n);
    if (w < 0 && errno == EINTR) continue;
    if (w <= 0) return 0;
    p += w;
    n -= (size_t)w;
  }
  return 1;
}

int main(int argc, char **argv) {
  const char *dir = getenv("BENCH_NODETOOL_DIR");
  if (!dir) return fail("BENCH_NODETOOL_DIR is not set");
  if (argc < 2) return fail("no subcommand");
  char path[4096];
  size_t dir_len = strlen(dir), arg_len = strlen(argv[1]);
  if (dir_len + 1 + arg_len + sizeof ".out" > sizeof path) return fail("fixture path too long");
  memcpy(path, dir, dir_len);
  path[dir_len] = '/';
  memcpy(path + dir_len + 1, argv[1], arg_len);
  memcpy(path + dir_len + 1 + arg_len, ".out", sizeof ".out");

  int fd = open(path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return fail("cannot open the fixture");
  char buf[65536];
  for (;;) {
    ssize_t n = read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return fail("cannot read the fixture");
    if (n == 0) break;
    if (!write_all(buf, (size_t)n)) return fail("cannot write");
  }
  close(fd);
  return 0;
}
