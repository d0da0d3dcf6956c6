/* Runs commands ROUNDS times each with their output discarded and prints, one
 * line per command, the median and the minimum wall time of one run in
 * microseconds, and with -m the median peak resident set in KiB:
 *   lab-bench [-m] ROUNDS COMMAND [ARGS...] [-- COMMAND [ARGS...]]...
 *     ->  "median_us min_us [rss_kib]" per command
 * With several commands a round runs each once, in turn, so that a burst of
 * load on the host falls on all of them alike.
 * Exits 1 when any run fails. */
#include <fcntl.h>
#include <spawn.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

extern char **environ;

static long long now_us(void) {
  struct timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return (long long)ts.tv_sec * 1000000LL + ts.tv_nsec / 1000;
}

static int cmp(const void *a, const void *b) {
  long long x = *(const long long *)a, y = *(const long long *)b;
  return (x > y) - (x < y);
}

int main(int argc, char **argv) {
  int rss = 0, at = 1;
  if (at < argc && strcmp(argv[at], "-m") == 0) {
    rss = 1;
    at++;
  }
  if (argc - at < 2) {
    fprintf(stderr, "usage: lab-bench [-m] ROUNDS COMMAND [ARGS...] [-- COMMAND [ARGS...]]...\n");
    return 2;
  }
  int rounds = atoi(argv[at++]);
  if (rounds < 1 || rounds > 10000) {
    return 2;
  }
  /* Split the rest at "--" into commands (argv entries become their ends). */
  char **cmds[64];
  int n = 0;
  cmds[n++] = argv + at;
  for (int i = at; i < argc; i++) {
    if (strcmp(argv[i], "--") == 0) {
      argv[i] = NULL;
      if (n == 64 || i + 1 >= argc) {
        return 2;
      }
      cmds[n++] = argv + i + 1;
    }
  }
  long long *t = calloc((size_t)rounds * n, sizeof *t);
  long long *m = calloc((size_t)rounds * n, sizeof *m);
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
  for (int i = 0; i < rounds; i++) {
    for (int c = 0; c < n; c++) {
      long long start = now_us();
      pid_t pid;
      if (posix_spawnp(&pid, cmds[c][0], &fa, NULL, cmds[c], environ) != 0) {
        perror("spawn");
        return 1;
      }
      int status;
      struct rusage ru;
      if (wait4(pid, &status, 0, &ru) < 0 || !WIFEXITED(status) || WEXITSTATUS(status) != 0) {
        fprintf(stderr, "lab-bench: %s failed\n", cmds[c][0]);
        return 1;
      }
      t[c * rounds + i] = now_us() - start;
      m[c * rounds + i] = ru.ru_maxrss;
    }
  }
  for (int c = 0; c < n; c++) {
    long long *tc = t + c * rounds, *mc = m + c * rounds;
    qsort(tc, (size_t)rounds, sizeof *tc, cmp);
    qsort(mc, (size_t)rounds, sizeof *mc, cmp);
    if (rss) {
      printf("%lld %lld %lld\n", tc[rounds / 2], tc[0], mc[rounds / 2]);
    } else {
      printf("%lld %lld\n", tc[rounds / 2], tc[0]);
    }
  }
  return 0;
}
