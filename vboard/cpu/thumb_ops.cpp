// Thumb-state instruction handlers and their decode table, built at compile
// time: 1024 entries indexed by bits 15..6 of the instruction. On entry the
// prefetch is done and r[15] reads as the instruction's address + 4.

#include <utility>

#include "vboard/cpu/ops.h"
#include "vboard/cpu/thumb_decode.h"

namespace vboard::cpu {
namespace {

using namespace ops;
using St = Arm7tdmi::State;

inline uint32_t insn_addr(const St& s) { return s.r[15] - 4; }
inline void next(St& s) { s.r[15] += 2; }

// Format 1: shift by immediate.
template <unsigned Shift>
void shift_i(St& s, uint32_t op) {
  uint32_t c = carry_flag(s);
  uint32_t res = shift_imm<Shift>(s, s.r[(op >> 3) & 7], (op >> 6) & 31, c);
  s.r[op & 7] = res;
  set_nzc(s, res, c);
  next(s);
}

// Format 2: add/subtract register or 3-bit immediate.
template <bool Imm, bool Sub>
void add_sub(St& s, uint32_t op) {
  uint32_t a = s.r[(op >> 3) & 7];
  uint32_t b = Imm ? (op >> 6) & 7 : s.r[(op >> 6) & 7];
  s.r[op & 7] = Sub ? adc(s, a, ~b, 1, true) : adc(s, a, b, 0, true);
  next(s);
}

// Format 3: MOV/CMP/ADD/SUB with 8-bit immediate.
template <unsigned Op, unsigned Rd>
void imm8(St& s, uint32_t op) {
  uint32_t v = op & 0xff;
  if constexpr (Op == 0) {
    s.r[Rd] = v;
    set_nz(s, v);
  } else if constexpr (Op == 1) {
    adc(s, s.r[Rd], ~v, 1, true);
  } else if constexpr (Op == 2) {
    s.r[Rd] = adc(s, s.r[Rd], v, 0, true);
  } else {
    s.r[Rd] = adc(s, s.r[Rd], ~v, 1, true);
  }
  next(s);
}

// Format 4: register ALU operations.
template <unsigned Op>
void alu(St& s, uint32_t op) {
  uint32_t& d = s.r[op & 7];
  uint32_t m = s.r[(op >> 3) & 7];
  uint32_t c = carry_flag(s);
  if constexpr (Op == 0) { d &= m; set_nz(s, d); }
  else if constexpr (Op == 1) { d ^= m; set_nz(s, d); }
  else if constexpr (Op == 2 || Op == 3 || Op == 4 || Op == 7) {
    constexpr unsigned kType = Op == 2 ? kLsl : Op == 3 ? kLsr : Op == 4 ? kAsr : kRor;
    s.bus.cycles += 1;
    d = shift_reg<kType>(d, m & 0xff, c);
    set_nzc(s, d, c);
  }
  else if constexpr (Op == 5) d = adc(s, d, m, c, true);
  else if constexpr (Op == 6) d = adc(s, d, ~m, c, true);
  else if constexpr (Op == 8) set_nz(s, d & m);
  else if constexpr (Op == 9) d = adc(s, 0, ~m, 1, true);
  else if constexpr (Op == 10) adc(s, d, ~m, 1, true);
  else if constexpr (Op == 11) adc(s, d, m, 0, true);
  else if constexpr (Op == 12) { d |= m; set_nz(s, d); }
  else if constexpr (Op == 13) {
    s.bus.cycles += mul_cycles_signed(d);
    d *= m;
    set_nz(s, d);
  }
  else if constexpr (Op == 14) { d &= ~m; set_nz(s, d); }
  else { d = ~m; set_nz(s, d); }
  next(s);
}

// Format 5: high-register ADD/CMP/MOV and BX.
template <unsigned Op, bool H1, bool H2>
void hireg(St& s, uint32_t op) {
  unsigned rd = (op & 7) | (H1 ? 8 : 0);
  uint32_t v = s.r[((op >> 3) & 7) | (H2 ? 8 : 0)];
  if constexpr (Op == 3) {
    if (!(v & 1)) s.set_thumb(false);
    return s.branch(v);
  } else if constexpr (Op == 1) {
    adc(s, s.r[rd], ~v, 1, true);
  } else {
    uint32_t res = Op == 0 ? s.r[rd] + v : v;
    if (rd == 15) return s.branch(res);
    s.r[rd] = res;
  }
  next(s);
}

// Format 6: PC-relative load.
template <unsigned Rd>
void ldr_pc(St& s, uint32_t op) {
  uint32_t addr = (s.r[15] & ~2u) + (op & 0xff) * 4;
  if (do_load<kWord>(s, Rd, addr, 0, false, 0, insn_addr(s))) next(s);
}

// Formats 7 and 8: register offset.
template <unsigned Kind, bool L>
void ldst_reg(St& s, uint32_t op) {
  unsigned rd = op & 7;
  uint32_t addr = s.r[(op >> 3) & 7] + s.r[(op >> 6) & 7];
  bool ok = L ? do_load<Kind>(s, rd, addr, 0, false, 0, insn_addr(s))
              : do_store<Kind>(s, s.r[rd], addr, 0, false, 0, insn_addr(s));
  if (ok) next(s);
}

// Formats 9 and 10: immediate offset.
template <unsigned Kind, bool L>
void ldst_imm(St& s, uint32_t op) {
  constexpr unsigned kScale = Kind == kWord ? 4 : Kind == kHalf ? 2 : 1;
  unsigned rd = op & 7;
  uint32_t addr = s.r[(op >> 3) & 7] + ((op >> 6) & 31) * kScale;
  bool ok = L ? do_load<Kind>(s, rd, addr, 0, false, 0, insn_addr(s))
              : do_store<Kind>(s, s.r[rd], addr, 0, false, 0, insn_addr(s));
  if (ok) next(s);
}

// Format 11: SP-relative.
template <bool L, unsigned Rd>
void ldst_sp(St& s, uint32_t op) {
  uint32_t addr = s.r[13] + (op & 0xff) * 4;
  bool ok = L ? do_load<kWord>(s, Rd, addr, 0, false, 0, insn_addr(s))
              : do_store<kWord>(s, s.r[Rd], addr, 0, false, 0, insn_addr(s));
  if (ok) next(s);
}

// Format 12: load address.
template <bool Sp, unsigned Rd>
void load_addr(St& s, uint32_t op) {
  s.r[Rd] = (Sp ? s.r[13] : (s.r[15] & ~2u)) + (op & 0xff) * 4;
  next(s);
}

// Format 13: adjust SP.
template <bool Neg>
void add_sp(St& s, uint32_t op) {
  uint32_t v = (op & 0x7f) * 4;
  s.r[13] = Neg ? s.r[13] - v : s.r[13] + v;
  next(s);
}

// Format 14: PUSH {list, LR} / POP {list, PC}.
template <bool Pop, bool R>
void push_pop(St& s, uint32_t op) {
  uint32_t list = op & 0xff;
  if (R) list |= Pop ? 0x8000 : 0x4000;
  bool ok = Pop ? block_transfer(s, 13, list, true, false, true, true, false, insn_addr(s))
                : block_transfer(s, 13, list, false, true, false, true, false, insn_addr(s));
  if (ok) next(s);
}

// Format 15: LDMIA/STMIA.
template <bool L, unsigned Rb>
void ldm_stm(St& s, uint32_t op) {
  if (block_transfer(s, Rb, op & 0xff, L, false, true, true, false, insn_addr(s))) next(s);
}

// Format 16: conditional branch.
template <unsigned Cond>
void bcond(St& s, uint32_t op) {
  if (!s.cond_is<Cond>()) return next(s);
  uint32_t off = static_cast<uint32_t>(static_cast<int32_t>(op << 24) >> 23);
  s.branch_in<true>(s.r[15] + off);
}

void swi_thumb(St& s, uint32_t op) { swi(s, op & 0xff, s.r[15] - 2); }
void und(St& s, uint32_t) { undefined(s, s.r[15] - 2); }

// Format 18: unconditional branch.
void b(St& s, uint32_t op) {
  uint32_t off = static_cast<uint32_t>(static_cast<int32_t>(op << 21) >> 20);
  s.branch_in<true>(s.r[15] + off);
}

// Format 19: BL in two halves; the first leaves the high part of the
// offset in LR.
void bl_hi(St& s, uint32_t op) {
  uint32_t off = static_cast<uint32_t>(static_cast<int32_t>(op << 21) >> 9);
  s.r[14] = s.r[15] + off;
  next(s);
}
void bl_lo(St& s, uint32_t op) {
  uint32_t target = s.r[14] + ((op & 0x7ff) << 1);
  s.r[14] = (s.r[15] - 2) | 1;
  s.branch_in<true>(target);
}

// The handler of each index, picked by its class in thumb_decode.h.
template <unsigned I>
constexpr ThumbHandler thumb_entry() {
  constexpr ThumbClass c = thumb_class(I);
  constexpr unsigned top5 = I >> 5;
  using C = ThumbClass;
  if constexpr (c == C::Shift) return &shift_i<top5>;
  else if constexpr (c == C::AddSub) return &add_sub<(I >> 4) & 1, (I >> 3) & 1>;
  else if constexpr (c == C::Imm8) return &imm8<top5 & 3, (I >> 2) & 7>;
  else if constexpr (c == C::Alu) return &alu<I & 15>;
  else if constexpr (c == C::HiReg || c == C::Bx) return &hireg<(I >> 2) & 3, (I >> 1) & 1, I & 1>;
  else if constexpr (c == C::LdrPc) return &ldr_pc<(I >> 2) & 7>;
  else if constexpr (c == C::LdStReg) {
    constexpr unsigned sel = (I >> 4) & 3;  // bits 11..10
    return &ldst_reg<(sel & 1) ? kByte : kWord, (sel >> 1) != 0>;
  } else if constexpr (c == C::LdStSign) {
    constexpr unsigned sel = (I >> 4) & 3;
    if constexpr (sel == 0) return &ldst_reg<kHalf, false>;
    else if constexpr (sel == 1) return &ldst_reg<kSByte, true>;
    else if constexpr (sel == 2) return &ldst_reg<kHalf, true>;
    else return &ldst_reg<kSHalf, true>;
  }
  else if constexpr (c == C::LdStImm) return &ldst_imm<((I >> 6) & 1) ? kByte : kWord, (I >> 5) & 1>;
  else if constexpr (c == C::LdStHalf) return &ldst_imm<kHalf, top5 & 1>;
  else if constexpr (c == C::LdStSp) return &ldst_sp<top5 & 1, (I >> 2) & 7>;
  else if constexpr (c == C::LoadAddr) return &load_addr<top5 & 1, (I >> 2) & 7>;
  else if constexpr (c == C::AddSp) return &add_sp<(I >> 1) & 1>;
  else if constexpr (c == C::PushPop) return &push_pop<(I >> 5) & 1, (I >> 2) & 1>;
  else if constexpr (c == C::LdmStm) return &ldm_stm<top5 & 1, (I >> 2) & 7>;
  else if constexpr (c == C::CondBranch) return &bcond<(I >> 2) & 15>;
  else if constexpr (c == C::Swi) return &swi_thumb;
  else if constexpr (c == C::Branch) return &b;
  else if constexpr (c == C::BlHi) return &bl_hi;
  else if constexpr (c == C::BlLo) return &bl_lo;
  else return &und;
}

template <size_t... I>
constexpr std::array<ThumbHandler, 1024> make_thumb_table(std::index_sequence<I...>) {
  return {{thumb_entry<I>()...}};
}

}  // namespace

const std::array<ThumbHandler, 1024> kThumbTable = make_thumb_table(std::make_index_sequence<1024>{});

}  // namespace vboard::cpu
