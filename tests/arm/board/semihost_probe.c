/* A hosted C program (newlib's rdimon) for the board's semihosting: prints
 * its arguments on stdout, a line on stderr, writes a file and reads it back
 * (through fopen, remove and tmpfile; newlib's rename goes through link,
 * which rdimon lacks), echoes a line read from
 * stdin, and exits with the status given as its first argument. */
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>

static int read_back(FILE *f, const char *want) {
  char buf[64] = "";
  size_t n = strlen(want);
  return fseek(f, 0, SEEK_SET) == 0 && fread(buf, 1, sizeof buf, f) == n && memcmp(buf, want, n) == 0;
}

static int files(void) {
  FILE *f = fopen("notes.txt", "w+");
  if (!f || fputs("first\n", f) < 0 || !read_back(f, "first\n") || fclose(f) != 0) return 0;
  f = fopen("notes.txt", "a+");
  if (!f || fputs("second\n", f) < 0 || !read_back(f, "first\nsecond\n") || fclose(f) != 0) return 0;
  if (remove("notes.txt") != 0 || fopen("notes.txt", "r") != NULL) return 0;
  f = tmpfile();
  if (!f || fprintf(f, "%d", 1234) < 0 || !read_back(f, "1234") || fclose(f) != 0) return 0;
  /* A named temporary file written, closed, read back and removed. */
  char name[L_tmpnam];
  if (!tmpnam(name) || !(f = fopen(name, "w")) || fprintf(f, "%s %d\n", "pi", 314) < 0 || fclose(f) != 0)
    return 0;
  char word[8] = "";
  int n = 0;
  if (!(f = fopen(name, "r")) || fscanf(f, "%7s %d", word, &n) != 2 || fclose(f) != 0) return 0;
  return strcmp(word, "pi") == 0 && n == 314 && remove(name) == 0;
}

int main(int argc, char **argv) {
  printf("argc=%d\n", argc);
  for (int i = 0; i < argc; ++i) printf("argv[%d]=%s\n", i, argv[i]);
  fprintf(stderr, "to stderr\n");
  printf("files %s\n", files() ? "ok" : "failed");
  char line[64];
  if (fgets(line, sizeof line, stdin)) printf("read: %s", line);
  printf("clock %s\n", clock() != (clock_t)-1 ? "ok" : "failed");
  void *p = malloc(1000);
  printf("malloc %s\n", p ? "ok" : "failed");
  return argc > 1 ? atoi(argv[1]) : 0;
}
