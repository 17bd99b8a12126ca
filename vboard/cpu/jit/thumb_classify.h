#pragma once
// The fast engine's view of a Thumb instruction, from the shared decoding
// (thumb_decode.h): its block end, load or bounded cost, and the ARM
// instruction it is a short form of, which the ARM emitters make inline.

#include <cstdint>

#include "vboard/cpu/jit/classify.h"
#include "vboard/cpu/thumb_decode.h"

namespace vboard::cpu::x64 {

struct ThumbForm {
  Kind kind = kEnd;
  uint8_t internal = 0;  // worst-case internal cycles (kStatic)
  // The ARM equivalent (condition always), or 0: the handler.
  uint32_t arm = 0;
  // What the ARM form's PC operand reads: the instruction's address + 4,
  // word-aligned for PC-relative loads and ADD Rd, PC.
  uint32_t pc = 0;
  // B, B<cond>, the BL suffix: the target (for the suffix, the offset
  // added to LR) and the condition.
  bool branch = false, bl_lo = false, bl_hi = false;
  uint32_t cond = 0xe, target = 0;
  uint32_t bl_hi_lr = 0;  // the BL prefix: the LR it leaves
};

namespace thumb_arm {
constexpr uint32_t dp(unsigned opc, bool s, unsigned rn, unsigned rd, uint32_t op2, bool imm = false) {
  return 0xe0000000u | (imm ? 1u << 25 : 0) | (opc << 21) | (s ? 1u << 20 : 0) | (rn << 16) | (rd << 12) | op2;
}
constexpr uint32_t kRot30 = 15u << 8;  // an 8-bit immediate rotated right by 30: shifted left by 2
}  // namespace thumb_arm

// The ARM instruction that does what Thumb instruction `op` does, with
// the same flags and cycles, or 0 where there is none the emitters take
// (the instruction then calls its handler).
inline uint32_t thumb_arm_form(uint32_t op) {
  using namespace thumb_arm;
  const unsigned rd = op & 7, rs = (op >> 3) & 7, rn3 = (op >> 6) & 7, r8 = (op >> 8) & 7;
  const uint32_t imm8 = op & 0xff, off5 = (op >> 6) & 31;
  const bool l = (op >> 11) & 1;
  switch (thumb_info(op).cls) {
    case ThumbClass::Shift:
      return dp(13, true, 0, rd, (off5 << 7) | (((op >> 11) & 3) << 5) | rs);
    case ThumbClass::AddSub: {
      const bool imm = (op >> 10) & 1, sub = (op >> 9) & 1;
      return dp(sub ? 2 : 4, true, rs, rd, rn3, imm);
    }
    case ThumbClass::Imm8:
      switch ((op >> 11) & 3) {
        case 0: return dp(13, true, 0, r8, imm8, true);   // MOV
        case 1: return dp(10, true, r8, 0, imm8, true);   // CMP
        case 2: return dp(4, true, r8, r8, imm8, true);   // ADD
        default: return dp(2, true, r8, r8, imm8, true);  // SUB
      }
    case ThumbClass::Alu: {
      const unsigned a = (op >> 6) & 15;
      auto shift = [&](unsigned type) { return dp(13, true, 0, rd, (rs << 8) | (type << 5) | 0x10 | rd); };
      switch (a) {
        case 0: return dp(0, true, rd, rd, rs);             // AND
        case 1: return dp(1, true, rd, rd, rs);             // EOR
        case 2: return shift(0);                            // LSL
        case 3: return shift(1);                            // LSR
        case 4: return shift(2);                            // ASR
        case 5: return dp(5, true, rd, rd, rs);             // ADC
        case 6: return dp(6, true, rd, rd, rs);             // SBC
        case 7: return shift(3);                            // ROR
        case 8: return dp(8, true, rd, 0, rs);              // TST
        case 9: return dp(3, true, rs, rd, 0, true);        // NEG: RSBS Rd, Rs, #0
        case 10: return dp(10, true, rd, 0, rs);            // CMP
        case 11: return dp(11, true, rd, 0, rs);            // CMN
        case 12: return dp(12, true, rd, rd, rs);           // ORR
        case 13: return 0xe0100090u | (rd << 16) | (rd << 8) | rs;  // MULS Rd, Rs, Rd: the cycles by Rd
        case 14: return dp(14, true, rd, rd, rs);           // BIC
        default: return dp(15, true, 0, rd, rs);            // MVN
      }
    }
    case ThumbClass::HiReg: {
      const unsigned d = rd | ((op >> 4) & 8), m = rs | ((op >> 3) & 8);
      switch ((op >> 8) & 3) {
        case 0: return d == 15 ? 0 : dp(4, false, d, d, m);  // ADD
        case 1: return dp(10, true, d, 0, m);                // CMP
        default: return d == 15 ? 0 : dp(13, false, 0, d, m);  // MOV
      }
    }
    case ThumbClass::LdrPc: return 0xe59f0000u | (r8 << 12) | (imm8 << 2);
    case ThumbClass::LdStReg:
      return 0xe7800000u | (((op >> 10) & 1) << 22) | (l ? 1u << 20 : 0) | (rs << 16) | (rd << 12) | rn3;
    case ThumbClass::LdStSign: {
      static constexpr uint32_t kForm[4] = {0x0b0, 0x1000d0, 0x1000b0, 0x1000f0};  // STRH, LDRSB, LDRH, LDRSH
      return 0xe1800000u | kForm[(op >> 10) & 3] | (rs << 16) | (rd << 12) | rn3;
    }
    case ThumbClass::LdStImm: {
      const bool b = (op >> 12) & 1;
      return 0xe5800000u | (b ? 1u << 22 : 0) | (l ? 1u << 20 : 0) | (rs << 16) | (rd << 12) | (b ? off5 : off5 << 2);
    }
    case ThumbClass::LdStHalf: {
      const uint32_t o = off5 << 1;
      return 0xe1c000b0u | (l ? 1u << 20 : 0) | (rs << 16) | (rd << 12) | ((o >> 4) << 8) | (o & 15);
    }
    case ThumbClass::LdStSp: return 0xe58d0000u | (l ? 1u << 20 : 0) | (r8 << 12) | (imm8 << 2);
    case ThumbClass::LoadAddr: return dp(4, false, l ? 13 : 15, r8, kRot30 | imm8, true);
    case ThumbClass::AddSp: return dp((op >> 7) & 1 ? 2 : 4, false, 13, 13, kRot30 | (op & 0x7f), true);
    case ThumbClass::PushPop: {
      const bool r = (op >> 8) & 1;
      if (l) return r || !imm8 ? 0 : 0xe8bd0000u | imm8;                       // LDMIA sp!, {list}
      return !r && !imm8 ? 0 : 0xe92d0000u | imm8 | (r ? 0x4000u : 0);      // STMDB sp!, {list, lr}
    }
    case ThumbClass::LdmStm:
      return imm8 ? (l ? 0xe8b00000u : 0xe8a00000u) | (r8 << 16) | imm8 : 0;  // LDMIA/STMIA Rb!, {list}
    default: return 0;
  }
}

// Everything the translator needs of the Thumb instruction `op` at `a`.
inline ThumbForm thumb_form(uint32_t op, uint32_t a) {
  const ThumbInfo& in = thumb_info(op);
  ThumbForm f;
  f.arm = thumb_arm_form(op);
  f.pc = a + 4;
  switch (in.cls) {
    case ThumbClass::LdrPc:
    case ThumbClass::LoadAddr: f.pc = (a + 4) & ~2u; break;
    case ThumbClass::CondBranch:
      f.branch = true;
      f.cond = (op >> 8) & 15;
      f.target = a + 4 + static_cast<uint32_t>(static_cast<int32_t>(op << 24) >> 23);
      break;
    case ThumbClass::Branch:
      f.branch = true;
      f.target = a + 4 + static_cast<uint32_t>(static_cast<int32_t>(op << 21) >> 20);
      break;
    case ThumbClass::BlHi:
      f.bl_hi = true;
      f.bl_hi_lr = a + 4 + static_cast<uint32_t>(static_cast<int32_t>(op << 21) >> 9);
      break;
    case ThumbClass::BlLo:
      f.branch = f.bl_lo = true;
      f.target = (op & 0x7ff) << 1;
      break;
    default: break;
  }
  if (thumb_may_write_pc(op) || in.psr) {
    f.kind = kEnd;
  } else if (in.load || in.stores) {
    // A transfer goes on in the block only inline (its slow path looks at
    // what the handler did); a store by a handler ends it.
    f.kind = f.arm && xfer_inline(f.arm) ? kLoad : kEnd;
  } else {
    f.kind = kStatic;
    f.internal = in.internal;
  }
  return f;
}

}  // namespace vboard::cpu::x64
