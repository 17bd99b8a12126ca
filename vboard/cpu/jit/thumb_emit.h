#pragma once
// What the ARM blocks take from the Thumb translation (thumb_translate.cpp).

#include "vboard/cpu/jit/engine.h"

namespace vboard::cpu::x64 {

// The Thumb half of an inline BX, from ARM or Thumb code: the target
// (bit 0 set) in ecx. Changes to Thumb state, refills there as the
// interpreter does and goes on through the page's table, by the far jump
// all blocks share (Jit::thumb_bx); to `slow` (nothing done) unless the
// refill's halfwords lie in a page whose fetches take the fast path.
void emit_bx_to_thumb(Gen& g, const Jit& j, Xbyak::Label& slow);

}  // namespace vboard::cpu::x64
