// ev40-bench: benchmarks, run by hand (`make bench`), never as tests.
#include "bench.h"

__attribute__((weak)) void bench_idle() {}
__attribute__((weak)) void bench_ride() {}

int main() {
  bench_cpu();
  bench_idle();
  bench_ride();
  return 0;
}
