/* Times whole program runs and reads their peak resident memory from wait4: each group of arguments
 * is one program, the groups' runs are interleaved so that a change in the machine's load touches
 * them alike, and one JSON line per group reports the median wall time and the peak memory.
 *
 *   proc_bench [--runs N] [--warmup N] GROUP [--next GROUP]...
 *   GROUP = [--name NAME] [--expect FILE] [--allow-stderr] -- PROGRAM [ARG]...
 *
 * Every run's standard output is read through a pipe, as the host agent reads it, and must equal
 * the bytes of FILE when --expect is given; its standard error must stay empty unless
 * --allow-stderr is given; its exit status must be 0. Any other outcome ends the measurement with
 * status 1. The tool is a small static C program on purpose: Linux reports as a child's peak the
 * larger of its own and its parent's at the moment of the start, so the parent must stay smaller
 * than anything it measures. */
#define _GNU_SOURCE
#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

extern char **environ;

enum { kMaxGroups = 16 };

struct Group {
  const char *name;
  const char *expect_path;
  char *expected;
  size_t expected_len;
  int allow_stderr;
  char **argv;
  double *wall_ms;
  long *rss_kib;
};

static void die(const char *what) {
  fprintf(stderr, "proc_bench: %s\n", what);
  exit(1);
}

static char *read_file(const char *path, size_t *len) {
  FILE *f = fopen(path, "rb");
  if (!f) return NULL;
  size_t cap = 4096, n = 0;
  char *buf = malloc(cap);
  for (;;) {
    if (n == cap) buf = realloc(buf, cap *= 2);
    size_t got = fread(buf + n, 1, cap - n, f);
    if (got == 0) break;
    n += got;
  }
  fclose(f);
  *len = n;
  return buf;
}

static double now_ms(void) {
  struct timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return (double)ts.tv_sec * 1e3 + (double)ts.tv_nsec / 1e6;
}

/* Appends what one read gives to a growing buffer; returns 0 at the end of the stream. */
static int drain(int fd, char **buf, size_t *len, size_t *cap) {
  if (*cap - *len < 65536) {
    *cap = (*cap + 65536) * 2;
    *buf = realloc(*buf, *cap);
  }
  ssize_t n = read(fd, *buf + *len, *cap - *len);
  if (n < 0 && errno == EINTR) return 1;
  if (n <= 0) return 0;
  *len += (size_t)n;
  return 1;
}

/* One run: start, read both streams to their end, wait. Fills the wall time and peak memory. */
static void run_once(struct Group *g, double *wall_ms, long *rss_kib) {
  int out[2], err[2];
  if (pipe2(out, O_CLOEXEC) != 0 || pipe2(err, O_CLOEXEC) != 0) die("pipe failed");
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&actions, out[1], 1);
  posix_spawn_file_actions_adddup2(&actions, err[1], 2);

  static char *out_buf, *err_buf;
  static size_t out_cap, err_cap;
  size_t out_len = 0, err_len = 0;

  double start = now_ms();
  pid_t pid;
  int rc = posix_spawn(&pid, g->argv[0], &actions, NULL, g->argv, environ);
  posix_spawn_file_actions_destroy(&actions);
  close(out[1]);
  close(err[1]);
  if (rc != 0) {
    fprintf(stderr, "proc_bench: cannot start %s: %s\n", g->argv[0], strerror(rc));
    exit(1);
  }
  struct pollfd fds[2] = {{out[0], POLLIN, 0}, {err[0], POLLIN, 0}};
  int open_streams = 2;
  while (open_streams > 0) {
    if (poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      die("poll failed");
    }
    if (fds[0].revents && !drain(out[0], &out_buf, &out_len, &out_cap)) {
      fds[0].fd = -1;
      --open_streams;
    }
    if (fds[1].revents && !drain(err[0], &err_buf, &err_len, &err_cap)) {
      fds[1].fd = -1;
      --open_streams;
    }
  }
  int status;
  struct rusage usage;
  while (wait4(pid, &status, 0, &usage) < 0) {
    if (errno != EINTR) die("wait4 failed");
  }
  *wall_ms = now_ms() - start;
  *rss_kib = usage.ru_maxrss;
  close(out[0]);
  close(err[0]);

  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    fprintf(stderr, "proc_bench: %s ended with status %d\n", g->name,
            WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status));
    if (err_len) fprintf(stderr, "%.*s", (int)err_len, err_buf);
    exit(1);
  }
  if (g->expect_path &&
      (out_len != g->expected_len || memcmp(out_buf, g->expected, out_len) != 0)) {
    fprintf(stderr, "proc_bench: %s printed other output than %s:\n%.*s\n", g->name,
            g->expect_path, (int)(out_len > 2000 ? 2000 : out_len), out_buf);
    exit(1);
  }
  if (!g->allow_stderr && err_len) {
    fprintf(stderr, "proc_bench: %s wrote to standard error:\n%.*s", g->name, (int)err_len,
            err_buf);
    exit(1);
  }
}

static int cmp_double(const void *a, const void *b) {
  double x = *(const double *)a, y = *(const double *)b;
  return x < y ? -1 : x > y;
}

static int cmp_long(const void *a, const void *b) {
  long x = *(const long *)a, y = *(const long *)b;
  return x < y ? -1 : x > y;
}

static double median(const double *sorted, int n) {
  return n % 2 ? sorted[n / 2] : (sorted[n / 2 - 1] + sorted[n / 2]) / 2;
}

static void json_string(const char *s) {
  putchar('"');
  for (; *s; ++s) {
    if (*s == '"' || *s == '\\') putchar('\\');
    putchar(*s);
  }
  putchar('"');
}

int main(int argc, char **argv) {
  int runs = 50, warmup = 3, ngroups = 0;
  struct Group groups[kMaxGroups];
  memset(groups, 0, sizeof groups);
  int i = 1;
  for (; i < argc; ++i) {
    if (!strcmp(argv[i], "--runs") && i + 1 < argc) {
      runs = atoi(argv[++i]);
    } else if (!strcmp(argv[i], "--warmup") && i + 1 < argc) {
      warmup = atoi(argv[++i]);
    } else {
      break;
    }
  }
  if (runs < 1 || warmup < 0) die("--runs must be at least 1 and --warmup at least 0");
  while (i < argc) {
    if (ngroups == kMaxGroups) die("too many groups");
    struct Group *g = &groups[ngroups++];
    for (; i < argc && strcmp(argv[i], "--"); ++i) {
      if (!strcmp(argv[i], "--name") && i + 1 < argc) {
        g->name = argv[++i];
      } else if (!strcmp(argv[i], "--expect") && i + 1 < argc) {
        g->expect_path = argv[++i];
      } else if (!strcmp(argv[i], "--allow-stderr")) {
        g->allow_stderr = 1;
      } else {
        fprintf(stderr, "proc_bench: unknown option %s\n", argv[i]);
        return 2;
      }
    }
    if (i + 1 >= argc) die("each group needs -- PROGRAM [ARG]...");
    g->argv = &argv[++i];
    for (; i < argc && strcmp(argv[i], "--next"); ++i) {
    }
    if (i < argc) argv[i++] = NULL; /* ends this group's argument vector */
    if (!g->name) g->name = g->argv[0];
    if (g->expect_path && !(g->expected = read_file(g->expect_path, &g->expected_len)))
      die("cannot read the --expect file");
    g->wall_ms = calloc((size_t)runs, sizeof(double));
    g->rss_kib = calloc((size_t)runs, sizeof(long));
  }
  if (ngroups == 0) {
    fprintf(stderr,
            "usage: proc_bench [--runs N] [--warmup N] [--name NAME] [--expect FILE] "
            "[--allow-stderr] -- PROGRAM [ARG]... [--next ...]\n");
    return 2;
  }

  double ignored_ms;
  long ignored_kib;
  for (int w = 0; w < warmup; ++w)
    for (int k = 0; k < ngroups; ++k) run_once(&groups[k], &ignored_ms, &ignored_kib);
  for (int r = 0; r < runs; ++r)
    for (int k = 0; k < ngroups; ++k) run_once(&groups[k], &groups[k].wall_ms[r], &groups[k].rss_kib[r]);

  for (int k = 0; k < ngroups; ++k) {
    struct Group *g = &groups[k];
    qsort(g->wall_ms, (size_t)runs, sizeof(double), cmp_double);
    qsort(g->rss_kib, (size_t)runs, sizeof(long), cmp_long);
    printf("{\"name\":");
    json_string(g->name);
    printf(",\"runs\":%d,\"median_ms\":%.4f,\"min_ms\":%.4f,\"p90_ms\":%.4f,"
           "\"max_rss_kib\":%ld,\"median_rss_kib\":%ld}\n",
           runs, median(g->wall_ms, runs), g->wall_ms[0], g->wall_ms[(runs * 9) / 10 < runs ? (runs * 9) / 10 : runs - 1],
           g->rss_kib[runs - 1], g->rss_kib[runs / 2]);
  }
  return 0;
}
