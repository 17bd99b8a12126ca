#pragma once
// What a Thumb instruction is, by its decode index (bits 15..6): the one
// decoding both engines read, as arm_decode.h is for ARM state. The
// interpreter's table picks its handler by the class; the fast engine
// takes from the same facts which instructions end a block, store or
// write PC, and their worst-case cost.

#include <array>
#include <cstdint>
#include <utility>

namespace vboard::cpu {

enum class ThumbClass : uint8_t {
  Shift,       // LSL, LSR, ASR by an immediate
  AddSub,      // ADD, SUB of a register or a 3-bit immediate
  Imm8,        // MOV, CMP, ADD, SUB with an 8-bit immediate
  Alu,         // the register ALU operations (shifts by register and MUL among them)
  HiReg,       // ADD, CMP, MOV with a high register
  Bx,
  LdrPc,       // LDR Rd, [PC, #imm]
  LdStReg,     // LDR, STR, LDRB, STRB with a register offset
  LdStSign,    // STRH, LDRSB, LDRH, LDRSH with a register offset
  LdStImm,     // LDR, STR, LDRB, STRB with an immediate offset
  LdStHalf,    // LDRH, STRH with an immediate offset
  LdStSp,      // LDR, STR [SP, #imm]
  LoadAddr,    // ADD Rd, PC/SP, #imm
  AddSp,       // ADD SP, #+-imm
  PushPop,
  LdmStm,      // LDMIA, STMIA
  CondBranch,
  Swi,
  Branch,      // B
  BlHi,        // the first half of BL (the offset's high part into LR)
  BlLo,        // the second half (the branch)
  Undefined,
};

// Which field, when it names r15 (or an empty list), makes the instruction write PC.
enum class ThumbPcWrite : uint8_t {
  Never,
  HiRd,     // ADD, MOV with a high register: H1 with bits 2..0 of 7
  List,     // POP with R, or LDMIA/POP of an empty list (which loads PC alone)
  Always,   // branches, BX, SWI, undefined (an exception)
};

struct ThumbInfo {
  ThumbClass cls;
  ThumbPcWrite pc;
  bool stores;      // the handler may write memory (or take an exception whose hook may)
  bool load;        // the handler reads data memory
  bool psr;         // may change the mode or the state
  bool sets_flags;  // may write N, Z, C or V
  uint8_t internal; // worst-case internal cycles, for a class whose cost is known before it runs
};

constexpr unsigned thumb_index(uint32_t op) { return (op >> 6) & 0x3ff; }

constexpr ThumbClass thumb_class(unsigned i) {
  const unsigned top5 = i >> 5;
  if (top5 <= 2) return ThumbClass::Shift;
  if (top5 == 3) return ThumbClass::AddSub;
  if ((top5 >> 2) == 1) return ThumbClass::Imm8;
  if ((i >> 4) == 0x10) return ThumbClass::Alu;
  if ((i >> 4) == 0x11) return ((i >> 2) & 3) == 3 ? ThumbClass::Bx : ThumbClass::HiReg;
  if (top5 == 9) return ThumbClass::LdrPc;
  if ((i >> 6) == 5) return ((i >> 3) & 1) ? ThumbClass::LdStSign : ThumbClass::LdStReg;
  if ((i >> 7) == 3) return ThumbClass::LdStImm;
  if (top5 == 0x10 || top5 == 0x11) return ThumbClass::LdStHalf;
  if (top5 == 0x12 || top5 == 0x13) return ThumbClass::LdStSp;
  if (top5 == 0x14 || top5 == 0x15) return ThumbClass::LoadAddr;
  if (top5 == 0x16 || top5 == 0x17) {
    const unsigned b118 = (i >> 2) & 15;
    if (b118 == 0) return ThumbClass::AddSp;
    if ((b118 & 6) == 4) return ThumbClass::PushPop;
    return ThumbClass::Undefined;
  }
  if (top5 == 0x18 || top5 == 0x19) return ThumbClass::LdmStm;
  if (top5 == 0x1a || top5 == 0x1b) {
    const unsigned cond = (i >> 2) & 15;
    return cond == 15 ? ThumbClass::Swi : cond == 14 ? ThumbClass::Undefined : ThumbClass::CondBranch;
  }
  if (top5 == 0x1c) return ThumbClass::Branch;
  if (top5 == 0x1e) return ThumbClass::BlHi;
  if (top5 == 0x1f) return ThumbClass::BlLo;
  return ThumbClass::Undefined;  // 11101: the BLX suffix of later cores
}

constexpr ThumbInfo thumb_info_of(unsigned i) {
  const bool l = (i >> 5) & 1;  // bit 11
  using C = ThumbClass;
  using P = ThumbPcWrite;
  switch (thumb_class(i)) {
    case C::Shift: return {C::Shift, P::Never, false, false, false, true, 0};
    case C::AddSub: return {C::AddSub, P::Never, false, false, false, true, 0};
    case C::Imm8: return {C::Imm8, P::Never, false, false, false, true, 0};
    case C::Alu: {
      const unsigned op = i & 15;
      const bool shift = op == 2 || op == 3 || op == 4 || op == 7;
      return {C::Alu, P::Never, false, false, false, true, uint8_t(shift ? 1 : op == 13 ? 4 : 0)};
    }
    case C::HiReg: {
      const bool cmp = ((i >> 2) & 3) == 1;
      return {C::HiReg, cmp ? P::Never : P::HiRd, false, false, false, cmp, 0};
    }
    case C::Bx: return {C::Bx, P::Always, false, false, true, false, 0};
    case C::LdrPc: return {C::LdrPc, P::Never, false, true, false, false, 0};
    case C::LdStReg: return {C::LdStReg, P::Never, !l, l, false, false, 0};
    case C::LdStSign: {
      const bool store = ((i >> 4) & 3) == 0;  // STRH
      return {C::LdStSign, P::Never, store, !store, false, false, 0};
    }
    case C::LdStImm: return {C::LdStImm, P::Never, !l, l, false, false, 0};
    case C::LdStHalf: return {C::LdStHalf, P::Never, !l, l, false, false, 0};
    case C::LdStSp: return {C::LdStSp, P::Never, !l, l, false, false, 0};
    case C::LoadAddr: return {C::LoadAddr, P::Never, false, false, false, false, 0};
    case C::AddSp: return {C::AddSp, P::Never, false, false, false, false, 0};
    case C::PushPop: return {C::PushPop, l ? P::List : P::Never, !l, l, false, false, 0};
    case C::LdmStm: return {C::LdmStm, l ? P::List : P::Never, !l, l, false, false, 0};
    case C::CondBranch: return {C::CondBranch, P::Always, false, false, false, false, 0};
    case C::Swi: return {C::Swi, P::Always, true, false, true, false, 0};
    case C::Branch: return {C::Branch, P::Always, false, false, false, false, 0};
    case C::BlHi: return {C::BlHi, P::Never, false, false, false, false, 0};
    case C::BlLo: return {C::BlLo, P::Always, false, false, false, false, 0};
    case C::Undefined: break;
  }
  return {C::Undefined, P::Always, true, false, true, false, 0};
}

template <std::size_t... I>
constexpr std::array<ThumbInfo, 1024> make_thumb_info(std::index_sequence<I...>) {
  return {{thumb_info_of(I)...}};
}
inline constexpr std::array<ThumbInfo, 1024> kThumbInfo = make_thumb_info(std::make_index_sequence<1024>{});

inline constexpr const ThumbInfo& thumb_info(uint32_t op) { return kThumbInfo[thumb_index(op)]; }

// Whether the instruction, when it executes, may write PC.
constexpr bool thumb_may_write_pc(uint32_t op) {
  switch (thumb_info(op).pc) {
    case ThumbPcWrite::Never: return false;
    case ThumbPcWrite::HiRd: return ((op >> 7) & 1) && (op & 7) == 7;
    case ThumbPcWrite::List:
      if (thumb_info(op).cls == ThumbClass::PushPop && ((op >> 8) & 1)) return true;  // POP {.., PC}
      return (op & 0xff) == 0;
    case ThumbPcWrite::Always: break;
  }
  return true;
}

}  // namespace vboard::cpu
