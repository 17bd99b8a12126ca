#pragma once

#include <cstdint>
// ev40-bench: each benchmark is a function that runs its measurement and
// prints one line. main() calls them in this order. An optional one has an
// empty weak definition in main.cpp, so adding the source file that defines
// it is all it takes to add its line.

// CPU speed: the workload, built for ARM and -mthumb, on each of the core's
// engines, on QEMU's TCG (when installed) and on Unicorn; per build a
// heading line, then "core (fast): N MIPS  N s  speed to qemu: N  to
// unicorn: N", the same for the interpreter, "qemu tcg: ..." and
// "unicorn: N MIPS  N s".
void bench_cpu();

// The fast engine's code cache against the interpreter (part of bench_cpu):
// a loop rewriting its own code, and a working set larger than the buffer.
void bench_code_cache();

// The workload on one engine ("fast" or "interp") alone, ARM or -mthumb,
// `iterations` of it (0: the default, ~0: none); false for an unknown name.
bool bench_engine_only(const char* engine, bool thumb = false, uint32_t iterations = 0);

// Idle-loop skipping (optional).
void bench_idle();

// The ride computer's cost on the board (optional).
void bench_ride();

// The state file's size and its write and read times (optional).
void bench_state();
void bench_history();
