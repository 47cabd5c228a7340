/* Runs a command as a child and prints {"ok":..,"seconds":..,"peak_mib":..}: its wall time from
 * spawn to exit and its peak resident memory (ru_maxrss from wait4).
 *
 *   bench_measure COMMAND [ARG...]
 *
 * A program of its own with nothing but the C library: a child's ru_maxrss starts from the
 * peak of the process that spawned it, so the spawning process must stay small (about 1 MiB
 * here) for the figure to be the command's own. */
#include <spawn.h>
#include <stdio.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <time.h>

extern char** environ;

int main(int argc, char** argv) {
  if (argc < 2) {
    fprintf(stderr, "usage: bench_measure COMMAND [ARG...]\n");
    return 2;
  }
  struct timespec start, end;
  clock_gettime(CLOCK_MONOTONIC, &start);
  pid_t pid = 0;
  int ok = 0;
  double peak_mib = 0;
  if (posix_spawnp(&pid, argv[1], NULL, NULL, argv + 1, environ) == 0) {
    int status = 0;
    struct rusage usage;
    if (wait4(pid, &status, 0, &usage) == pid) {
      ok = WIFEXITED(status) && WEXITSTATUS(status) == 0;
      peak_mib = usage.ru_maxrss / 1024.0;
    }
  }
  clock_gettime(CLOCK_MONOTONIC, &end);
  const double seconds = (double)(end.tv_sec - start.tv_sec) + (double)(end.tv_nsec - start.tv_nsec) / 1e9;
  printf("{\"ok\":%s,\"seconds\":%.6f,\"peak_mib\":%.3f}\n", ok ? "true" : "false", seconds, peak_mib);
  return 0;
}
