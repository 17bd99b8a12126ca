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
// and executes directly from its code page.
enum class JitRun {
  Nothing,    // ran nothing: the interpreter runs one instruction
  Ran,        // ran blocks
  Interpret,  // the page's code is rewritten too often: the interpreter runs
              // it for as long as execution stays direct in that page
};
JitRun jit_run(Arm7tdmi::State& s);
// At the end of a run: where it stopped, the next run goes on.
void jit_note_stop(Arm7tdmi::State& s);
// After JitRun::Interpret: the interpreter runs the page for a while (or,
// with a full code buffer, anything without a translation).
void jit_interpret(Arm7tdmi::State& s);

struct JitStats {
  uint64_t blocks = 0;        // translated
  uint64_t instructions = 0;  // in the translated blocks
  uint64_t code_bytes = 0;
  uint64_t cold_bytes = 0;     // of code_bytes, out of the blocks' straight line
  uint64_t flushes = 0;        // of a full code buffer
  uint64_t evictions = 0;      // of a page's translations to make room
  uint64_t drops = 0;          // of every translation, for a change of the maps
  uint64_t stale = 0;          // blocks translated again after their code changed
  uint64_t interpreted = 0;    // times a page went to the interpreter for it
  uint64_t resumed = 0;        // runs resumed inside a block, interpreted to its end
  double translate_seconds = 0;
};
JitStats jit_stats(const Jit* j);

}  // namespace vboard::cpu
