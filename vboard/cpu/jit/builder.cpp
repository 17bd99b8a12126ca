// The exits, links and recording that ARM and Thumb blocks share.

#if defined(EV40_HAVE_FAST_ENGINE)

#include "vboard/cpu/jit/builder.h"

namespace vboard::cpu::x64 {

namespace {
constexpr auto near = Xbyak::CodeGenerator::T_NEAR;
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
    j.waiting[thumb ? target | 1 : target].push_back({nullptr, const_cast<uint8_t*>(g.getCurr()), seq});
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
    if (e.count > e.counted) g.add(qword[rbx + off.insns], e.count - e.counted);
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
