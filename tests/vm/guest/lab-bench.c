/* Runs a command ROUNDS times with its output discarded and prints the
 * median and the minimum wall time of one run in microseconds:
 *   lab-bench ROUNDS COMMAND [ARGS...]  ->  "median_us min_us"
 * Exits 1 when any run fails. */
#include <fcntl.h>
#include <spawn.h>
#include <stdio.h>
#include <stdlib.h>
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
  if (argc < 3) {
    fprintf(stderr, "usage: lab-bench ROUNDS COMMAND [ARGS...]\n");
    return 2;
  }
  int rounds = atoi(argv[1]);
  if (rounds < 1 || rounds > 10000) {
    return 2;
  }
  long long *t = calloc((size_t)rounds, sizeof *t);
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
  for (int i = 0; i < rounds; i++) {
    long long start = now_us();
    pid_t pid;
    if (posix_spawnp(&pid, argv[2], &fa, NULL, argv + 2, environ) != 0) {
      perror("spawn");
      return 1;
    }
    int status;
    if (waitpid(pid, &status, 0) < 0 || !WIFEXITED(status) || WEXITSTATUS(status) != 0) {
      fprintf(stderr, "lab-bench: %s failed\n", argv[2]);
      return 1;
    }
    t[i] = now_us() - start;
  }
  qsort(t, (size_t)rounds, sizeof *t, cmp);
  printf("%lld %lld\n", t[rounds / 2], t[0]);
  return 0;
}
