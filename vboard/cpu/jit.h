#pragma once
// The fast engine: ARM code translated per block into host code. Only the
// core's own sources include this.

#include <cstdint>

#include "vboard/cpu/core.h"

namespace vboard::cpu {

// nullptr where the host has no fast engine.
Jit* jit_create(Arm7tdmi::State& s);
void jit_destroy(Jit* j);

// Runs translated code from the next instruction; the core is in ARM state
// and executes directly from its code page. Returns false if it ran
// nothing (the interpreter then runs one instruction).
bool jit_run(Arm7tdmi::State& s);

struct JitStats {
  uint64_t blocks = 0;        // translated
  uint64_t instructions = 0;  // in the translated blocks
  uint64_t code_bytes = 0;
  uint64_t flushes = 0;
  double translate_seconds = 0;
};
JitStats jit_stats(const Jit* j);

}  // namespace vboard::cpu
