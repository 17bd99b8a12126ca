// ev40-bench: benchmarks, run by hand (`make bench`), never as tests.
#include <cstdio>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "bench.h"

__attribute__((weak)) void bench_idle() {}
__attribute__((weak)) void bench_ride() {}
__attribute__((weak)) void bench_state() {}
__attribute__((weak)) void bench_history() {}

namespace {

const char kHelp[] =
    "Usage: ev40-bench [interp|fast [thumb [N]]|cache|history]\n"
    "The speed of the virtual board, one line a measurement, on stdout:\n"
    "  arm workload: N instructions, N iterations\n"
    "    core (fast): N MIPS  N s  speed to qemu: N  to unicorn: N  (translation figures)\n"
    "    core (interp): N MIPS  N s  speed to qemu: N  to unicorn: N\n"
    "    qemu tcg: N MIPS  N s  (start-up N s left out)\n"
    "    unicorn: N MIPS  N s\n"
    "  thumb workload: the same lines\n"
    "      one compiled workload (tests/arm/bench/workload.cpp), built for ARM and -mthumb, on\n"
    "      each of ev40's core's engines, on QEMU's TCG (qemu-system-arm, when installed; its\n"
    "      line says \"not installed\" otherwise) and on Unicorn in the same run; a speed is the\n"
    "      other's time over the core's; all must compute the same checksum\n"
    "  rewriting loop: fast N MIPS (blocks, stale, pages interpreted), interp N MIPS\n"
    "      a loop that stores into one of its own instructions on every pass, on each engine\n"
    "      (the best of three runs each, by turns)\n"
    "  many functions (N, N passes): fast N MIPS N s (translation figures), fast (N KB buffer) ...,\n"
    "      interp N MIPS N s, qemu tcg N MIPS N s\n"
    "      20 000 functions called in a row: a hot working set, on the fast engine with the\n"
    "      default code buffer and with one a tenth of the host code that run made (evictions,\n"
    "      flushes and pages interpreted tell how the cache coped), interpreted, and on QEMU\n"
    "  idle: Nx real time  no-cache: Nx  no-skip: Nx\n"
    "      the real-time factor of a test image that polls between a 1 s RTC tick and a\n"
    "      720 ms timer interrupt (tests/arm/board/idle_probe.c): an hour of virtual time\n"
    "      with idle skip, an hour with idle skip proving every loop again (its cache of\n"
    "      proven loops off), 5 s without\n"
    "  ride index N: redraw N cycles (max N), distance update N; irq wheel N (max N, N of them), ...\n"
    "      the ride computer's own costs at wheel speed index 10 and 99 (a 26-inch wheel,\n"
    "      one minute each): the ride screen's redraw, the distance update per revolution,\n"
    "      each interrupt handler from the IRQ back to the interrupted code, and the display\n"
    "      loop's and the interrupts' shares of all cycles; then a minute at index 10 with\n"
    "      two digits of hours in the ride time\n"
    "  ride keys, N ms of bounce: keypad handler N cycles a tap (N runs for N taps, max N), ...\n"
    "      20 taps of key 0 (150 ms down, 850 ms up) without contact bounce and with 1, 5 and\n"
    "      10 ms of it: the keypad interrupt's cost and the timer-0 polls that follow each tap\n"
    "  state: N bytes, write N ms, read N ms\n"
    "      the board's state file (docs/time-travel.md) of the ride computer 6 s into a ride:\n"
    "      its size, and the time to write and to read it in memory (a read checks the whole\n"
    "      file and keeps the board as it was to go back to if the file is refused)\n"
    "  history: an hour of ride N s live with it, N s without (N %); N snapshots, N MB; reverse-stepi N ms ...\n"
    "      the history for GDB's reverse commands (snapshots every 1 s of virtual time, 256 MB at\n"
    "      most) over an hour of the ride with idle skip: the live run's cost, the history's size,\n"
    "      a reverse-stepi's answer and a reverse-continue over the last minute that meets nothing\n"
    "With an engine's name: only the ARM workload on that engine (for a profiler), with thumb\n"
    "the -mthumb one, with N its iterations instead of 30 000; with cache: only the rewriting\n"
    "loop and many functions lines; with history: only the history's line.\n"
    "Figures depend on the host and its load: compare runs made on the same machine.\n"
    "docs/testing.md describes the benchmarks.\n";

}  // namespace

int main(int argc, char** argv) {
  if (argc > 1) {
    const bool help = std::strcmp(argv[1], "--help") == 0 || std::strcmp(argv[1], "-h") == 0;
    if (!std::strcmp(argv[1], "cache")) {
      bench_code_cache();
      return 0;
    }
    if (!std::strcmp(argv[1], "history")) {
      bench_history();
      return 0;
    }
    if (!help && (!std::strcmp(argv[1], "interp") || !std::strcmp(argv[1], "fast"))) {
      const bool thumb = argc > 2 && !std::strcmp(argv[2], "thumb");
      if (argc > 2 && !thumb) {
        std::fprintf(stderr, "ev40-bench: unexpected argument '%s'\n", argv[2]);
        return 2;
      }
      uint32_t iterations = 0;  // the default
      if (argc > 3) {
        char* end = nullptr;
        const unsigned long n = std::strtoul(argv[3], &end, 10);
        if (!*argv[3] || *end || n > 1000000) {
          std::fprintf(stderr, "ev40-bench: iterations must be 0 to 1000000, not '%s'\n", argv[3]);
          return 2;
        }
        iterations = static_cast<uint32_t>(n);
        if (!iterations) iterations = ~0u;  // none at all
      }
      return bench_engine_only(argv[1], thumb, iterations) ? 0 : 2;
    }
    std::fputs(kHelp, help ? stdout : stderr);
    if (!help) std::fprintf(stderr, "ev40-bench: unexpected argument '%s'\n", argv[1]);
    return help ? 0 : 2;
  }
  bench_cpu();
  bench_idle();
  bench_ride();
  bench_state();
  bench_history();
  return 0;
}
