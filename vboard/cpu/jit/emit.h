#pragma once
// The fast engine's emitters by instruction class. Each emits the inline
// form of one instruction into the block being made; the caller has
// tested that the form applies (classify.h) and handles the condition.

#include <cstdint>
#include <deque>
#include <functional>
#include <initializer_list>
#include <vector>

#include "vboard/cpu/jit/common.h"
#include "vboard/cpu/jit/regcache.h"

namespace vboard::cpu::x64 {

// Emits a jump to `fail` if condition c does not pass (the flags as the
// state keeps them).
void jump_unless(Gen& g, const Offsets& o, uint32_t c, Xbyak::Label& fail);
// The registers an inline instruction reads, loaded into the cache before
// its condition is tested, so that both ways leave the cache the same.
void preload(RegCache& c, std::initializer_list<unsigned> regs);

// The flags as masks, for the flags an instruction reads and writes.
enum : unsigned { kFlagN = 8, kFlagZ = 4, kFlagC = 2, kFlagV = 1, kFlagsAll = 15 };
// Flags an instruction dp_inline() accepts reads (its condition, the carry
// in) and writes when it executes.
unsigned dp_reads(uint32_t op);
unsigned dp_writes(uint32_t op);

// ---------------------------------------------------------------- data processing (emit_dp.cpp)
// Emits an instruction dp_inline() accepts; the operands' PC reads as `pc`.
// `need`: the flags whose new values are read later (others are written
// again before anything reads them).
void emit_dp(Gen& g, const Offsets& o, RegCache& cache, uint32_t op, uint32_t pc, unsigned need);

// ---------------------------------------------------------------- multiplies, PSR transfers (emit_mul_psr.cpp)
// An instruction mul_inline() accepts, with its data-dependent I cycles.
void emit_mul(Gen& g, const Offsets& o, RegCache& cache, uint32_t op);
// MRS Rd, CPSR (Rd not PC).
void emit_mrs(Gen& g, const Offsets& o, RegCache& cache, uint32_t op);
// MSR CPSR_f of msr_flags().
void emit_msr_flags(Gen& g, const Offsets& o, RegCache& cache, uint32_t op);

// ---------------------------------------------------------------- transfers (emit_xfer.cpp)
// What the transfer emitters share with the block being made.
struct XferCtx {
  Gen& g;
  const Offsets& o;
  RegCache& cache;
  const Bus& bus;
  uint64_t* writes;
  std::deque<Site>& sites;
  std::vector<Site*>& store_sites;
  Block** const* pages;  // the engine's pages of translations
  std::deque<Xbyak::Label>& labels;
  std::vector<std::function<void()>>& later;  // out-of-line code, emitted after the block
  const uint8_t* const (*fill)[3];  // the shared site refills, [store][width]
  const St& st;
  // The fast path leaves seq set: the next instruction's fetch (in the
  // block) writes it, and the exits before it clear it.
  bool seq_later = false;
  // A single transfer's loaded register and written-back base go to these
  // host registers (their guest registers' in the cache) rather than to
  // the state; the slow path loads them from the state after its handler.
  const Xbyak::Reg32* load_to = nullptr;
  const Xbyak::Reg32* base_to = nullptr;
};

// Each emits the fast path of the instruction at address a: jumps to `slow`
// (nothing done) where the bus's fast path does not reach the address or a
// store may hit the prefetched words, to `hit` after a store into [lo, hi)
// (the block's own words). emit_sdt returns false for a constant address
// the fast path does not reach (nothing emitted).
bool emit_sdt(XferCtx& x, uint32_t op, uint32_t a, Xbyak::Label& slow, Xbyak::Label& hit, uint32_t lo, uint32_t hi);
void emit_hdt(XferCtx& x, uint32_t op, uint32_t a, Xbyak::Label& slow, Xbyak::Label& hit, uint32_t lo, uint32_t hi);
void emit_bdt(XferCtx& x, uint32_t op, uint32_t a, Xbyak::Label& slow);

}  // namespace vboard::cpu::x64
