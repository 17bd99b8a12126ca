#pragma once
// What the ARM blocks take from the Thumb translation (thumb_translate.cpp).

#include "vboard/cpu/jit/engine.h"

namespace vboard::cpu::x64 {

// The Thumb half of an inline BX, from ARM or Thumb code: the target
// (bit 0 set) in ecx. Changes to Thumb state, refills from the code page,
// and goes on to the look-up of the next Thumb block, through code all
// blocks share (Jit::thumb_bx); to `slow` (nothing done) unless the
// refill's halfwords lie in the page executed directly and cached for
// fetches.
void emit_bx_to_thumb(Gen& g, const Jit& j, Xbyak::Label& slow);

}  // namespace vboard::cpu::x64
