// The fast engine's block cache: the shared entry and dispatch, the run
// from the interpreter's loop (look-up, translation on a miss, the stale
// retry) and the engine's life.

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include <fcntl.h>
#include <unistd.h>

#include "vboard/cpu/jit.h"

#if defined(EV40_HAVE_FAST_ENGINE)

#include "vboard/cpu/jit/engine.h"

namespace vboard::cpu {

using namespace Xbyak::util;

void Jit::emit_shared() {
  using Xbyak::CodeGenerator;
  const auto near = CodeGenerator::T_NEAR;
  Gen& g = gen;
  Xbyak::Label out, epilogue;
  g.align(16);
  enter = reinterpret_cast<EnterFn>(const_cast<uint8_t*>(g.getCurr()));
  g.push(rbx);
  g.push(rbp);
  g.push(r12);
  g.push(r13);
  g.push(r14);
  g.push(r15);
  g.sub(rsp, 8);
  g.lea(rbx, ptr[rdi + x64::kStateBias]);
  g.mov(r15, qword[rbx + off.insns]);
  g.mov(rax, reinterpret_cast<uintptr_t>(&s.bus.cycles));
  g.mov(r12, qword[rax]);
  g.jmp(rsi);
  g.align(16);
  shared_dispatch = g.getCurr();
  // On to the block of the next instruction, found as the loop finds it,
  // while the core is in ARM state and runs directly from a page.
  g.test(dword[rbx + off.cpsr], psr::T);
  g.jnz(out, near);
  g.mov(ecx, dword[rbx + off.r[15]]);
  g.sub(ecx, 8);
  g.mov(rdx, rcx);
  g.sub(rdx, qword[rbx + off.fast_base]);
  g.cmp(rdx, Bus::kPageSize - 8);
  g.jae(out, near);
  g.shr(ecx, Bus::kPageBits);
  g.mov(rax, reinterpret_cast<uintptr_t>(pages));
  g.mov(rax, qword[rax + rcx * 8]);
  g.test(rax, rax);
  g.jz(out, near);
  g.shr(edx, 2);
  g.mov(rax, qword[rax + rdx * 8]);
  g.test(rax, rax);
  g.jz(out, near);
  g.jmp(qword[rax + offsetof(Block, inner)]);
  g.L(out);
  g.mov(eax, 1);
  g.align(16);
  shared_epilogue = g.getCurr();
  g.L(epilogue);
  g.mov(rcx, reinterpret_cast<uintptr_t>(&s.bus.cycles));
  g.mov(qword[rcx], r12);
  g.mov(qword[rbx + off.insns], r15);
  g.add(rsp, 8);
  g.pop(r15);
  g.pop(r14);
  g.pop(r13);
  g.pop(r12);
  g.pop(rbp);
  g.pop(rbx);
  g.ret();
  emit_thumb_shared();  // after the shared code it jumps to
  emit_far_jumps();
}

void Jit::emit_far_jumps() {
  const uint8_t* unused;
  far_arm = emit_far(false, false, far_arm_known);
  far_arm_from_thumb = emit_far(false, true, unused);
  far_thumb = emit_far(true, false, far_thumb_known);
  thumb_bx = emit_far(true, true, unused);
}

const uint8_t* Jit::emit_far(bool thumb, bool change, const uint8_t*& known) {
  const auto near = Xbyak::CodeGenerator::T_NEAR;
  const uint32_t size = thumb ? 2 : 4;
  Gen& g = gen;
  Xbyak::Label slow, other, on, miss;
  g.align(16);
  const uint8_t* at = g.getCurr();
  if (thumb) g.and_(ecx, ~1u);
  g.mov(eax, ecx);
  g.shr(eax, Bus::kPageBits);
  g.mov(rdx, reinterpret_cast<uintptr_t>(pages));
  g.mov(rdx, qword[rdx + rax * 8]);
  g.test(rdx, rdx);
  g.jz(slow, near);
  g.mov(r9d, ecx);
  g.and_(r9d, Bus::kPageMask);
  g.cmp(r9d, Bus::kPageSize - 2 * size);  // the refill's second word in the page too
  g.ja(slow, near);
  // A jump within the code page leaves the code page, direct execution
  // and the slots as they are: the caller runs directly from there, and
  // in ARM state its slots are attached; a Thumb caller's may not be.
  g.cmp(eax, dword[rbx + off.code_page]);
  g.jne(other, near);
  if (change && !thumb) {
    g.cmp(eax, dword[rbx + off.slots_page]);
    g.jne(other, near);
  }
  g.L(on);
  if (change && thumb) g.or_(dword[rbx + off.cpsr], psr::T);
  if (change && !thumb) g.and_(dword[rbx + off.cpsr], ~psr::T);
  g.mov(byte[rbx + off.pabort_pending], 0);
  g.mov(byte[rbx + off.seq], 1);
  g.add(r12, qword[rbx + off.refill_cost + (thumb ? 8 : 0)]);
  x64::add_count(g, 1);
  if (thumb) g.mov(rax, qword[rdx + r9 * 4 + static_cast<int32_t>(kArmSlots * 8)]);
  else g.mov(rax, qword[rdx + r9 * 2]);
  g.test(rax, rax);
  g.jz(miss, near);
  g.mov(rax, qword[rax + offsetof(Block, inner_seq)]);
  g.ret();
  g.L(miss);
  g.add(ecx, 2 * size);
  g.mov(dword[rbx + off.r[15]], ecx);
  g.mov(rax, reinterpret_cast<uintptr_t>(thumb ? thumb_dispatch : shared_dispatch));
  g.ret();
  g.L(other);
  // What the interpreter's refill finds in another page (in Thumb state it
  // leaves the slots alone).
  const int32_t ra = kRefillAt;
  static_assert(kCopied == 52 && offsetof(PageRefill, base) == 32);
  g.cmp(qword[rdx + ra + offsetof(PageRefill, host)], 0);
  g.je(slow, near);
  known = g.getCurr();
  // host, page and costs; the refill costs; the base (and in ARM state
  // the slots and their page), as the state lays them out.
  g.movups(xmm0, ptr[rdx + ra]);
  g.movups(ptr[rbx + off.code_host], xmm0);
  g.movups(xmm0, ptr[rdx + ra + 16]);
  g.movups(ptr[rbx + off.code_host + 16], xmm0);
  if (thumb) {
    g.mov(rax, qword[rdx + ra + 32]);
    g.mov(qword[rbx + off.code_host + 32], rax);
  } else {
    g.movups(xmm0, ptr[rdx + ra + 32]);
    g.movups(ptr[rbx + off.code_host + 32], xmm0);
    g.mov(eax, dword[rdx + ra + 48]);
    g.mov(dword[rbx + off.code_host + 48], eax);
  }
  g.jmp(on, near);
  g.L(slow);
  g.mov(rax, r8);
  g.ret();
  return at;
}

void Jit::generation_failed(uint32_t addr) {
  std::fprintf(stderr, "ev40: fast engine: host code for 0x%08x could not be generated: %s\n", addr,
               Xbyak::ConvertErrorToString(Xbyak::GetError()));
  std::abort();
}

void Jit::room_overrun() {
  std::fprintf(stderr, "ev40: fast engine: a block's code overran its room in the code buffer, or no region has room\n");
  std::abort();
}

void Jit::open_perf_map() {
  // perf's own convention; never through a link another user left there.
  char path[64];
  std::snprintf(path, sizeof path, "/tmp/perf-%d.map", int(::getpid()));
  perf_map = ::open(path, O_WRONLY | O_CREAT | O_APPEND | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (perf_map < 0) std::fprintf(stderr, "ev40: EV40_PERF_MAP: cannot write %s: %s\n", path, std::strerror(errno));
}

void Jit::name_code(size_t from, size_t to, uint32_t addr, bool thumb, bool cold) {
  if (to <= from) return;
  char line[96];
  const int n = std::snprintf(line, sizeof line, "%lx %zx %s_%08x%s\n",
                              static_cast<unsigned long>(reinterpret_cast<uintptr_t>(gen.getCode()) + from), to - from,
                              thumb ? "thumb" : "arm", addr, cold ? "_cold" : "");
  if (::write(perf_map, line, size_t(n)) != n) {
    ::close(perf_map);
    perf_map = -1;
  }
}

Jit* jit_create(St& s) {
  Xbyak::ClearError();  // this thread's, from any engine before
  return new Jit(s);
}
void jit_destroy(Jit* j) { delete j; }
JitStats jit_stats(const Jit* j) { return j ? j->stats : JitStats{}; }
void jit_note_stop(St& s) { s.jit->note_stop(); }

namespace {

// The block of the next instruction in the state's part of its page's
// table, if execution is direct in a page and there is one; `w` its slot.
Block* next_block(const Jit& j, const St& s, bool t, Block**& table, unsigned& w) {
  const uint32_t ah = Jit::ahead(t);
  const uint64_t off = uint64_t(s.r[15]) - s.fast_base;
  table = nullptr;
  if (off - ah >= Bus::kPageSize - ah) return nullptr;
  table = j.pages[(s.r[15] - ah) >> Bus::kPageBits];
  w = Jit::index(s.r[15] - ah, t);
  return table ? table[w] : nullptr;
}

template <bool kThumb>
void interpret(St& s) {
  Jit& j = *s.jit;
  Bus& bus = s.bus;
  const uint64_t until = j.interpret_until;
  for (;;) {
    // The page is looked at between runs of up to 32 instructions (a few
    // more may run interpreted in the next one, which changes no result),
    // the bound in a register; a change of state lowers the target (the
    // handlers are the interpreter's).
    const uint64_t base = s.fast_base;
    uint64_t left = s.insns < until ? until - s.insns : 0;
    while (left && s.fast_base == base) {
      uint64_t k = std::min<uint64_t>(left, 32);
      left -= k;
      for (; __builtin_expect(bus.cycles < s.target, 1) && k; --k) {
        s.execute<kThumb>(bus);
        ++s.insns;
      }
      if (k) break;
    }
    if (bus.cycles >= s.target) j.note_stop();
    if (!j.interpret_any || bus.cycles >= s.target || s.insns >= until || !s.direct() || s.thumb() != kThumb) return;
    // Another page: on here unless it has a translation of the next
    // instruction worth the way there and back (a block of a few
    // instructions: a lone call out of the page costs more translated).
    const uint32_t ah = Jit::ahead(kThumb);
    if (uint64_t(s.r[15]) - s.fast_base - ah >= Bus::kPageSize - ah) return;
    Block** p;
    unsigned w;
    if (next_block(j, s, kThumb, p, w) && unsigned(Jit::inside(p)[w + 1] & ~Jit::kStopped) + 1 >= Jit::kWorthEntering)
      return;
  }
}

}  // namespace

// The interpreter up to `interpret_until`, for as long as execution stays
// direct in the page left to it and in the state it began in (a BX in
// the page changes the state without lowering the target), or, for want
// of room, until it reaches an instruction with a translation.
void jit_interpret(St& s) {
  if (s.thumb()) interpret<true>(s);
  else interpret<false>(s);
}

JitRun jit_run(St& s) {
  Jit& j = *s.jit;
  if (__builtin_expect(s.bus.epoch != j.epoch, 0)) {
    j.flush();
    ++j.stats.drops;
    j.epoch = s.bus.epoch;
  }
  bool t = s.cpsr & psr::T;
  uint32_t ahead = Jit::ahead(t);
  const uint64_t off = uint64_t(s.r[15]) - s.fast_base;
  if (off - ahead >= Bus::kPageSize - ahead) return JitRun::Nothing;
  const uint32_t addr = s.r[15] - ahead;
  const bool entry_thumb = t;
  Block* b = j.slot(addr, t);
  if (!b) {
    const uint32_t page = addr >> Bus::kPageBits;
    if (__builtin_expect(j.interpreted(page), 0) || j.resume_inside(addr, t) || !j.make_room())
      return JitRun::Interpret;
    b = j.made(addr, t);
  }
  j.new_generation_if_written();
  int r = j.enter(&s, b->inner);
  // Stale: the code changed since the block at the next instruction was
  // made (the one entered, or one a linked block jumped to, with nothing
  // of it run). The slot's block may be newer than the one that ran; then
  // a fresh one. Either may go on through linked blocks and find another
  // stale one further on.
  while (__builtin_expect(r == 2, 0)) {
    t = s.cpsr & psr::T;  // a block may have changed the state (a BX in the page)
    ahead = Jit::ahead(t);
    const uint32_t at = s.r[15] - ahead;
    if (!s.direct() || uint64_t(s.r[15]) - s.fast_base - ahead >= Bus::kPageSize - ahead) return JitRun::Ran;
    if (Block* cur = j.slot(at, t)) {
      j.new_generation_if_written();
      r = j.enter(&s, cur->inner);
      if (r != 2 || s.r[15] - ahead != at || bool(s.cpsr & psr::T) != t) {
        if (r == 0) r = 1;  // blocks before it ran
        continue;
      }
    }
    if (j.went_stale(at >> Bus::kPageBits) || !j.make_room()) return JitRun::Interpret;
    Block* fresh = j.made(at, t);
    j.new_generation_if_written();
    r = j.enter(&s, fresh->inner);
    if (r == 0) r = 1;
  }
  if (r == 0) {
    // Too close to the target for the block's first segment: the
    // interpreter goes on to the target (or the block's end), rather than
    // one instruction at a time with a fresh block from each.
    j.run_out(addr, entry_thumb);
    return JitRun::Interpret;
  }
  // On from here without the run loop while the next instruction has a
  // block, or, for want of room, is interpreted (a working set larger
  // than the buffer goes back and forth between the two).
  while (r == 1 && s.bus.cycles < s.target && s.direct() && s.insns < j.room_due) {
    Block** table;
    unsigned w;
    if (Block* next = next_block(j, s, s.cpsr & psr::T, table, w)) {
      j.new_generation_if_written();
      // Anything but a run (nothing ran, or stale) goes back to the loop,
      // which deals with it.
      if (j.enter(&s, next->inner) != 1) break;
      continue;
    }
    if (!table && uint64_t(s.r[15]) - s.fast_base - Jit::ahead(s.cpsr & psr::T) >= Bus::kPageSize - Jit::ahead(s.cpsr & psr::T))
      break;
    j.interpret_until = j.room_due;
    j.interpret_any = true;
    jit_interpret(s);
  }
  if (s.bus.cycles >= s.target) j.note_stop();
  return JitRun::Ran;
}

}  // namespace vboard::cpu

#else  // no fast engine on this host

namespace vboard::cpu {
Jit* jit_create(Arm7tdmi::State&) { return nullptr; }
void jit_destroy(Jit*) {}
JitRun jit_run(Arm7tdmi::State&) { return JitRun::Nothing; }
void jit_interpret(Arm7tdmi::State&) {}
void jit_note_stop(Arm7tdmi::State&) {}
JitStats jit_stats(const Jit*) { return {}; }
}  // namespace vboard::cpu

#endif
