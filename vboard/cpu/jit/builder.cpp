// The exits, links and recording that ARM and Thumb blocks share.

#if defined(EV40_HAVE_FAST_ENGINE)

#include "vboard/cpu/jit/builder.h"

#include "vboard/cpu/thumb_decode.h"

namespace vboard::cpu::x64 {

namespace {
constexpr auto near = Xbyak::CodeGenerator::T_NEAR;
}

void BlockBase::call_interpreter(uint32_t op) {
  g.mov(esi, op);
  g.mov(rax, thumb ? reinterpret_cast<uintptr_t>(kThumbTable[thumb_index(op)])
                   : reinterpret_cast<uintptr_t>(arm_handler(op)));
  g.call(j.call_thunk);
}

void BlockBase::emit_slow_paths() {
  for (auto& emit : later) emit();
  for (Slow& sl : slows) {
    g.L(sl.label);
    cache.store(sl.dirty);
    g.mov(dword[rbx + off.r[15]], sl.a + Jit::ahead(thumb));
    add_count(g, sl.uncounted);
    call_interpreter(sl.op);
    add_count(g, -int64_t(sl.uncounted));
    if (!((sl.arm >> 20) & 1)) {
      // A store (a block store across pages among them) may have changed
      // this block's own words: leave, with the state as the handler left it.
      g.add(qword[rbx + off.gen], 1);
      g.jmp(*sl.clean, near);
      continue;
    }
    // An exception, a device that wants a look (the target lowered), or
    // the end of direct execution: leave with the state as the handler
    // left it. Else on, if the segment that follows fits below the target.
    if (sl.rest_bound) {
      g.lea(rax, ptr[r12 + static_cast<int32_t>(sl.rest_bound)]);
      g.cmp(rax, qword[rbx + off.target]);
    } else {
      g.cmp(r12, qword[rbx + off.target]);
    }
    g.jae(*sl.clean, near);
    g.mov(rax, uint64_t(page_base));
    g.cmp(qword[rbx + off.fast_base], rax);
    g.jne(*sl.clean, near);
    cache.reload(sl.reload);
    if (sl.seq_later) g.mov(byte[rbx + off.seq], 1);  // the handler cleared it; the next fetch is charged N
    g.jmp(sl.back, near);
  }
}

void BlockBase::handler_later(Xbyak::Label& slow, uint32_t op, uint32_t a) {
  later.push_back([this, &slow, op, a] {
    g.L(slow);
    g.mov(dword[rbx + off.r[15]], a + Jit::ahead(thumb));
    call_interpreter(op);
    add_count(g, 1);
    g.jmp(dispatch, near);
  });
}

namespace {
void refill_there(St* s, uint32_t v) { s->branch(v); }
}  // namespace

void BlockBase::refill_at_r15() {
  g.mov(esi, dword[rbx + off.r[15]]);
  g.mov(rax, reinterpret_cast<uintptr_t>(&refill_there));
  g.call(j.call_thunk);
  add_count(g, 1);
  g.jmp(dispatch, near);
}

// Links wait for a block by its address, a Thumb one with bit 0 set, which
// no ARM block's address has.
void BlockBase::link_to(uint32_t target, bool seq) {
  Block* t = j.pages[page] ? j.pages[page][Jit::index(target, thumb)] : nullptr;
  if (target == addr) {
    g.jmp(seq ? inner_seq_label : inner_label, near);
  } else if (t) {
    g.jmp(reinterpret_cast<const void*>(seq ? t->inner_seq : t->inner), near);
  } else {
    own_cells.push_back(Cell{target, Xbyak::Label()});
    g.jmp(own_cells.back().stub, near);  // until the target is made
    j.waiting[thumb ? target | 1 : target].push_back({const_cast<uint8_t*>(g.getCurr()), seq});
  }
}

void BlockBase::emit_exits() {
  const uint32_t ahead = Jit::ahead(thumb);
  std::vector<bool> done(exits.size());
  for (size_t i = 0; i < exits.size(); ++i) {
    if (done[i]) continue;
    Exit& e = exits[i];
    for (size_t d = i; d < exits.size(); ++d) {
      const Exit& o = exits[d];
      if (done[d] || o.regs != e.regs || o.seq0 != e.seq0 || o.r15 != e.r15 || o.result != e.result ||
          o.count - o.counted != e.count - e.counted)
        continue;
      done[d] = true;
      g.L(exits[d].label);
    }
    cache.store(e.regs);
    if (e.seq0) g.mov(byte[rbx + off.seq], 0);
    if (e.r15) g.mov(dword[rbx + off.r[15]], e.r15);
    if (e.count > e.counted) add_count(g, e.count - e.counted);
    g.mov(eax, e.result);
    g.jmp(epilogue, near);
  }
  for (Cell& c : own_cells) {
    g.L(c.stub);
    g.mov(dword[rbx + off.r[15]], c.target + ahead);
    g.jmp(state_dispatch(), near);
  }
  g.L(stale);
  g.mov(dword[rbx + off.r[15]], addr + ahead);  // the loop looks at the stale block's address
  g.mov(eax, 2);
  g.L(epilogue);
  g.jmp(j.shared_epilogue, near);
}

Block* BlockBase::finish(const uint8_t* inner, const uint8_t* inner_seq) {
  if (auto w = j.waiting.find(thumb ? addr | 1 : addr); w != j.waiting.end()) {
    for (const Jit::Waiting& l : w->second) Jit::point(l, l.seq ? inner_seq : inner);
    j.waiting.erase(w);
  }
  j.blocks.push_back(Block{inner, inner_seq});
  ++j.stats.blocks;
  j.stats.instructions += n;
  j.stats.code_bytes = g.getSize();
  return &j.blocks.back();
}

}  // namespace vboard::cpu::x64

#endif  // EV40_HAVE_FAST_ENGINE
