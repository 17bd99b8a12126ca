/* A hosted C program (newlib's rdimon) for the board's semihosting: prints
 * its arguments on stdout, a line on stderr, tries to open a host file
 * (which the board refuses), echoes a line read from stdin, and exits with
 * the status given as its first argument. */
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>

int main(int argc, char **argv) {
  printf("argc=%d\n", argc);
  for (int i = 0; i < argc; ++i) printf("argv[%d]=%s\n", i, argv[i]);
  fprintf(stderr, "to stderr\n");
  FILE *f = fopen("host_file.txt", "w");
  printf("host file %s\n", f ? "opened" : "refused");
  char line[64];
  if (fgets(line, sizeof line, stdin)) printf("read: %s", line);
  printf("clock %s\n", clock() != (clock_t)-1 ? "ok" : "failed");
  void *p = malloc(1000);
  printf("malloc %s\n", p ? "ok" : "failed");
  return argc > 1 ? atoi(argv[1]) : 0;
}
