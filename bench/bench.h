#pragma once
// ev40-bench: each benchmark is a function that runs its measurement and
// prints one line. main() calls them in this order. An optional one has an
// empty weak definition in main.cpp, so adding the source file that defines
// it is all it takes to add its line.

// CPU speed: the workload on the core and on Unicorn; prints
// "core: N MIPS  unicorn: N MIPS  ratio: N".
void bench_cpu();

// Idle-loop skipping (optional).
void bench_idle();

// The ride computer's cost on the board (optional).
void bench_ride();
