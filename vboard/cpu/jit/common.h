#pragma once
// What every part of the fast engine shares: the state, the code buffer's
// generator, a block's entries, the state's field offsets and the
// transfer sites. Only the engine's own sources include it, and only
// where the engine is built (EV40_HAVE_FAST_ENGINE).

#include <cstddef>
#include <cstdint>

#include "vboard/cpu/core.h"

#include <sys/mman.h>

#define XBYAK_NO_EXCEPTION
#include <xbyak/xbyak.h>

namespace vboard::cpu::x64 {

using namespace Xbyak::util;

using St = Arm7tdmi::State;
// The shared entry: saves the host registers, loads the cycle counter and
// jumps to a block's inner entry; returns the block's result.
using EnterFn = int (*)(St*, const uint8_t* inner);

constexpr unsigned kMaxBlock = 64;                   // instructions
constexpr size_t kCodeSize = size_t(4) << 20;        // bytes of host code
constexpr size_t kBlockRoom = 64 * 1024;             // a region holds at least two
// A block's code in two parts: its straight line with the other blocks'
// (hot), and what it rarely runs (cold: slow paths, exits, the words it
// compares) in chunks of the region's top. The most seen: 176 bytes of hot
// code an instruction (STMDB of 14 registers), 249 of cold (LDM of 13).
constexpr size_t kHotRoom = 4096 + kMaxBlock * 256;  // enough for any block's hot part
constexpr size_t kColdChunk = kBlockRoom;
constexpr size_t cold_room(unsigned n) { return 2048 + n * 384; }  // for a block of n instructions
static_assert(cold_room(kMaxBlock) <= kColdChunk && kHotRoom + kColdChunk <= 2 * kBlockRoom);

struct Block {
  const uint8_t* inner;  // where the loop (through the shared entry) and linked blocks jump in
  const uint8_t* inner_seq;  // the same where the first fetch is known to be sequential
};

// rbx holds the state's address plus this, so that the fields in its
// first 256 bytes (the registers, the flags, the cycle target, the
// instruction count) take one-byte displacements.
constexpr int32_t kStateBias = 128;

// Offsets of the state's fields from rbx, taken from the instance (State
// holds a reference, so offsetof does not apply).
struct Offsets {
  int32_t r[16], fn, fz, fc, fv, seq, target, insns, fast_base, code_cost, pabort_pending, slots_page, code_page, cpsr, gen,
      code_host, refill_cost, slots;
  explicit Offsets(const St& s) {
    auto at = [&](const void* p) {
      return static_cast<int32_t>(static_cast<const char*>(p) - reinterpret_cast<const char*>(&s)) - kStateBias;
    };
    for (unsigned i = 0; i < 16; ++i) r[i] = at(&s.r[i]);
    fn = at(&s.fn);
    fz = at(&s.fz);
    fc = at(&s.fc);
    fv = at(&s.fv);
    seq = at(&s.seq);
    target = at(&s.target);
    insns = at(&s.insns);
    fast_base = at(&s.fast_base);
    code_cost = at(&s.code_cost[0][0]);
    pabort_pending = at(&s.pabort_pending);
    slots_page = at(&s.slots_page);
    code_page = at(&s.code_page);
    cpsr = at(&s.cpsr);
    gen = at(&s.jit_gen);
    code_host = at(&s.code_host);
    refill_cost = at(&s.refill_cost[0]);
    slots = at(&s.slots);
  }
};

// Each inline transfer has a site: the page its last access reached on the
// fast path, with the access's cost and the host address less the guest
// one. An access to that page (aligned to its width) takes it without the
// bus's tables; any other goes out of line to the tables (and refills the
// site) or to the handler. The tables and timings change only with the
// bus's epoch, which drops every translation and so every site.
struct Site {
  uint32_t tag = 0xffc;  // page base; 0xffc matches no masked address
  uint32_t unused = 0;
  uint64_t cost = 0;     // cycles of the access (with a load's I cycle)
  uint64_t delta = 0;    // host address minus guest address
};
static_assert(offsetof(Site, cost) == 8 && offsetof(Site, delta) == 16);

// The code buffer in 2 MB pages where the host gives them (transparent
// huge pages on request): a working set of many megabytes of host code
// then needs a few TLB entries rather than one per 4 KB.
class CodeMemory : public Xbyak::Allocator {
 public:
  static constexpr size_t kHuge = size_t(2) << 20;
  uint8_t* alloc(size_t size) override {
    size_ = (size + kHuge - 1) & ~(kHuge - 1);
    void* p = mmap(nullptr, size_ + kHuge, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (p == MAP_FAILED) return nullptr;
    // Aligned to 2 MB, the rest given back.
    const uintptr_t at = (reinterpret_cast<uintptr_t>(p) + kHuge - 1) & ~(kHuge - 1);
    const size_t head = at - reinterpret_cast<uintptr_t>(p);
    if (head) munmap(p, head);
    if (kHuge - head) munmap(reinterpret_cast<void*>(at + size_), kHuge - head);
    madvise(reinterpret_cast<void*>(at), size_, MADV_HUGEPAGE);  // a hint: 4 KB pages if refused
    return reinterpret_cast<uint8_t*>(at);
  }
  void free(uint8_t* p) override {
    if (p) munmap(p, size_);
  }

 private:
  size_t size_ = 0;
};

class Gen : public Xbyak::CodeGenerator {
 public:
  explicit Gen(size_t bytes, CodeMemory* memory) : Xbyak::CodeGenerator(bytes, nullptr, memory) {}
};

// Where the code reaches p (and the next 64 bytes): rbx plus p's distance
// from the state where that fits a displacement (the heap puts the
// engine's sites and generation cells near the state, mostly), else rcx, loaded with p.
inline Xbyak::RegExp reach(Gen& g, const St& s, const void* p) {
  const int64_t d = static_cast<const char*>(p) - reinterpret_cast<const char*>(&s) - kStateBias;
  if (d > -(int64_t(1) << 31) + 64 && d < (int64_t(1) << 31) - 64) return rbx + static_cast<int32_t>(d);
  g.mov(rcx, reinterpret_cast<uintptr_t>(p));
  return Xbyak::RegExp(rcx);
}

// The registers the block keeps: rbx the state (plus kStateBias), r12 the cycle counter (the
// value: blocks hand it on to the blocks they jump to, and write it to the
// bus around every handler call and on leaving), r15 the instruction
// count (the same: written to the state around every call and on
// leaving, so that no block adds to memory);
// esi, edi, ebp, r13d, r14d hold guest registers (RegCache).
//
// A far jump (Jit::emit_far) is called and answers where to go on in
// rax, so that the indirect jump is the caller's own: each site's target
// is predicted apart (one shared jump to thousands of blocks mispredicts).
inline void jump_far(Gen& g, const uint8_t* far) {
  g.call(far);
  g.jmp(rax);
}

// The same to a known target in another page, whose page's table and
// refill (`table`) are there for as long as the code that jumps.
inline void jump_far_known(Gen& g, const uint8_t* known, uint32_t target, const void* table, uint32_t in_page) {
  g.mov(rdx, reinterpret_cast<uintptr_t>(table));
  g.mov(r9d, in_page);
  g.mov(ecx, target);
  g.call(known);
  g.jmp(rax);
}

// Adds n to the instruction count (lea: the host's flags stay).
inline void add_count(Gen& g, int64_t n) {
  if (n) g.lea(r15, ptr[r15 + static_cast<int32_t>(n)]);
}

}  // namespace vboard::cpu::x64
