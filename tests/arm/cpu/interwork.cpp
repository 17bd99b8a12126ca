// Calls between ARM and Thumb code in one image: direct calls in both
// directions (linker veneers), calls through pointers (BX), mutual recursion
// that changes state at every level, and arguments passed on the stack.
#include "check.h"

// The attribute only on functions in the state other than the build's:
// g++ 12 fails on taking the address of one that names the default state,
// and on converting functions of both states to one pointer type in a
// function, so the pointers come from a table in assembly.
#ifdef __thumb__
#define ARM_CODE __attribute__((target("arm"), noinline))
#define THUMB_CODE __attribute__((noinline))
#else
#define ARM_CODE __attribute__((noinline))
#define THUMB_CODE __attribute__((target("thumb"), noinline))
#endif

namespace {

THUMB_CODE uint32_t thumb_odd(uint32_t n);
ARM_CODE uint32_t arm_even(uint32_t n) { return n == 0 ? 1 : thumb_odd(n - 1) * 3 + n; }
THUMB_CODE uint32_t thumb_odd(uint32_t n) { return n == 0 ? 2 : arm_even(n - 1) ^ (n << 1); }

extern "C" ARM_CODE uint32_t arm_sum6(uint32_t a, uint32_t b, uint32_t c, uint32_t d, uint32_t e, uint32_t f) {
  return a + 2 * b + 3 * c + 4 * d + 5 * e + 6 * f;
}
extern "C" THUMB_CODE uint32_t thumb_sum6(uint32_t a, uint32_t b, uint32_t c, uint32_t d, uint32_t e, uint32_t f) {
  return a + 2 * b + 3 * c + 4 * d + 5 * e + 6 * f;
}

using Fn = uint32_t (*)(uint32_t, uint32_t, uint32_t, uint32_t, uint32_t, uint32_t);
extern "C" const uintptr_t sum6_table[2];  // arm_sum6, thumb_sum6 (bit 0 set: Thumb)
asm(".section .rodata\n.align 2\n.global sum6_table\nsum6_table: .word arm_sum6, thumb_sum6\n.text");

ARM_CODE uint32_t arm_apply(Fn f, uint32_t x) { return f(x, x + 1, x + 2, x + 3, x + 4, x + 5); }
THUMB_CODE uint32_t thumb_apply(Fn f, uint32_t x) { return f(x, x + 1, x + 2, x + 3, x + 4, x + 5); }

// The same recursion in one state, as the reference.
uint32_t ref_even(uint32_t n);
uint32_t ref_odd(uint32_t n) { return n == 0 ? 2 : ref_even(n - 1) ^ (n << 1); }
uint32_t ref_even(uint32_t n) { return n == 0 ? 1 : ref_odd(n - 1) * 3 + n; }

}  // namespace

extern "C" int program_main() {
  CHECK(1, arm_even(opaque(500u)) == ref_even(opaque(500u)));
  CHECK(2, thumb_odd(opaque(501u)) == ref_odd(opaque(501u)));
  const uint32_t expect = 7 + 2 * 8 + 3 * 9 + 4 * 10 + 5 * 11 + 6 * 12;
  for (uintptr_t a : sum6_table) {
    Fn f = reinterpret_cast<Fn>(opaque(a));
    CHECK(3, arm_apply(f, 7) == expect);
    CHECK(4, thumb_apply(f, 7) == expect);
  }
  CHECK(5, (sum6_table[0] & 3) == 0 && (sum6_table[1] & 1) == 1);
  return 0;
}
