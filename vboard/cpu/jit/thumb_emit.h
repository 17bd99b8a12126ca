#pragma once
// What the ARM blocks take from the Thumb translation (thumb_translate.cpp).

#include "vboard/cpu/jit/engine.h"

namespace vboard::cpu::x64 {

// The Thumb half of an inline BX in the page at page_base, from ARM or
// Thumb code: the target (bit 0 set) in ecx, the cached code page checked
// to be this one. Changes to Thumb state, refills from the page, and goes
// on to the look-up of the next Thumb block; to `slow` (nothing done) if
// the refill's halfwords leave the page.
void emit_bx_to_thumb(Gen& g, const Offsets& off, Jit& j, uint32_t page_base, Xbyak::Label& slow);

}  // namespace vboard::cpu::x64
