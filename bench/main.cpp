// ev40-bench: benchmarks, run by hand (`make bench`), never as tests.
#include "bench.h"

__attribute__((weak)) void bench_idle() {}

int main() {
  bench_cpu();
  bench_idle();
  return 0;
}
