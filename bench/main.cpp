// ev40-bench: benchmarks, run by hand (`make bench`), never as tests.
#include "bench.h"

__attribute__((weak)) void bench_idle() {}

// `ev40-bench fast` (or `interp`): only that engine on the CPU workload,
// for a profiler.
int main(int argc, char** argv) {
  if (argc > 1) return bench_engine_only(argv[1]) ? 0 : 2;
  bench_cpu();
  bench_idle();
  return 0;
}
