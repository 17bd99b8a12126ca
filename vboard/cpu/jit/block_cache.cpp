// The fast engine's block cache: the shared entry and dispatch, the run
// from the interpreter's loop (look-up, translation on a miss, the stale
// retry) and the engine's life.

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
  g.mov(rbx, rdi);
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
  g.add(rsp, 8);
  g.pop(r15);
  g.pop(r14);
  g.pop(r13);
  g.pop(r12);
  g.pop(rbp);
  g.pop(rbx);
  g.ret();
  emit_thumb_shared();  // after the shared code it jumps to
}

Jit* jit_create(St& s) { return new Jit(s); }
void jit_destroy(Jit* j) { delete j; }
JitStats jit_stats(const Jit* j) { return j ? j->stats : JitStats{}; }
uint64_t jit_interpret_until(const Jit* j) { return j->interpret_until; }

JitRun jit_run(St& s) {
  Jit& j = *s.jit;
  if (__builtin_expect(s.bus.epoch != j.epoch, 0)) {
    j.flush();
    ++j.stats.drops;
    j.flushed_at = s.insns;
    j.translated_at_flush = j.stats.instructions;
    j.epoch = s.bus.epoch;
  }
  // r[15] runs 8 (ARM) or 4 (Thumb) ahead of the next instruction.
  bool t = s.cpsr & psr::T;
  uint32_t ahead = t ? 4 : 8;
  const uint64_t off = uint64_t(s.r[15]) - s.fast_base;
  if (off - ahead >= Bus::kPageSize - ahead) return JitRun::Nothing;
  const uint32_t addr = s.r[15] - ahead;
  Block* b = j.slot(addr, t);
  if (!b) {
    if (__builtin_expect(j.interpreted(addr >> Bus::kPageBits), 0) || !j.make_room()) return JitRun::Interpret;
    b = j.translate_in(t, addr);  // may flush the tables
    j.slot(addr, t) = b;
  }
  ++s.jit_gen;  // anything may have changed since the last run
  int r = j.enter(&s, b->inner);
  // Stale: the code changed since the block at the next instruction was
  // made (the one entered, or one a linked block jumped to, with nothing
  // of it run). The slot's block may be newer than the one that ran; then
  // a fresh one. Either may go on through linked blocks and find another
  // stale one further on.
  while (__builtin_expect(r == 2, 0)) {
    t = s.cpsr & psr::T;  // a linked block may have changed the state
    ahead = t ? 4 : 8;
    const uint32_t at = s.r[15] - ahead;
    if (!s.direct() || uint64_t(s.r[15]) - s.fast_base - ahead >= Bus::kPageSize - ahead) return JitRun::Ran;
    if (Block* cur = j.slot(at, t)) {
      ++s.jit_gen;
      r = j.enter(&s, cur->inner);
      if (r != 2 || s.r[15] - ahead != at) {
        if (r == 0) r = 1;  // blocks before it ran
        continue;
      }
    }
    if (j.went_stale(at >> Bus::kPageBits) || !j.make_room()) return JitRun::Interpret;
    Block* fresh = j.translate_in(t, at);
    j.slot(at, t) = fresh;
    ++s.jit_gen;
    r = j.enter(&s, fresh->inner);
    if (r == 0) r = 1;
  }
  return r != 0 ? JitRun::Ran : JitRun::Nothing;
}

}  // namespace vboard::cpu

#else  // no fast engine on this host

namespace vboard::cpu {
Jit* jit_create(Arm7tdmi::State&) { return nullptr; }
void jit_destroy(Jit*) {}
JitRun jit_run(Arm7tdmi::State&) { return JitRun::Nothing; }
uint64_t jit_interpret_until(const Jit*) { return 0; }
JitStats jit_stats(const Jit*) { return {}; }
}  // namespace vboard::cpu

#endif
