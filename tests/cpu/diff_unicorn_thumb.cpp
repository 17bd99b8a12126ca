// Differential test, Thumb state: random instructions of each format on the
// core and on Unicorn. See diff_harness.h for the method.
//
// Left out, each for the reason given:
// - UNPREDICTABLE: ADD/CMP/MOV of the high-register format with two low
//   registers, BX with H1 set, BX to an ARM address with bit 1 set (BX PC
//   from a halfword-aligned address), MUL with Rd = Rm and its C flag,
//   PUSH/POP/LDMIA/STMIA with an empty list, LDMIA with the base in the list,
//   STMIA with the base listed but not first, unaligned halfword access.
// - Where the TI925T model differs from the ARM7TDMI: unaligned LDR rotates
//   the word on the ARM7TDMI and unaligned STR forces alignment; Unicorn
//   accesses unaligned. Word accesses are therefore generated aligned.
// - SWI and the undefined conditional-branch condition 1110: Unicorn does
//   not enter the exception (see the ARM file); the table-driven tests cover
//   them.
//
// The BL prefix and suffix are separate instructions on the ARM7TDMI (an
// interrupt may come between them); Unicorn runs a prefix only together with
// the suffix that follows it. So pairs run as two steps of the core against
// one of Unicorn, and suffixes also run alone, from a random LR. That LR is
// even: Unicorn adds 1 to the target instead of setting bit 0, so from an
// odd LR it would land in ARM state; a prefix always leaves LR even.

#include "diff_harness.h"

namespace ev40::diff {
namespace {

uint32_t data_address(Rng& rng, uint32_t align) {
  return rng.range(kWindowBase + 0x100, kWindowEnd - 0x100) & ~(align - 1);
}

// Formats 1-3: shift by immediate, add/subtract, move/compare/add/subtract
// immediate.
void gen_immediate(Rng& rng, Case& c) {
  switch (rng.below(3)) {
    case 0: c.insn = rng.below(3) << 11 | rng.below(32) << 6 | rng.reg(8) << 3 | rng.reg(8); break;
    case 1: c.insn = 0x1800 | rng.below(4) << 9 | rng.reg(8) << 6 | rng.reg(8) << 3 | rng.reg(8); break;
    default: c.insn = 0x2000 | rng.below(4) << 11 | rng.reg(8) << 8 | rng.below(256); break;
  }
}

// Format 4: ALU operations.
void gen_alu(Rng& rng, Case& c) {
  unsigned op = rng.below(16), rs = rng.reg(8), rd = rng.reg(8);
  if (op == 13) {  // MUL
    while (rd == rs) rd = rng.reg(8);
    c.ignore_flags = psr::C;
  }
  if (op == 2 || op == 3 || op == 4 || op == 7) {  // shifts by register: favour the amount's edges
    static constexpr uint32_t amounts[] = {0, 1, 31, 32, 33, 255};
    c.st.cur(rs) = (rng.u32() & ~0xffu) | (rng.chance(60) ? rng.pick(amounts) : rng.below(256));
  }
  c.insn = 0x4000 | op << 6 | rs << 3 | rd;
}

// Format 5: high-register operations and BX.
void gen_hi_register(Rng& rng, Case& c) {
  unsigned op = rng.below(4);
  if (op == 3) {
    unsigned rm = rng.reg();
    if (rm == 15 && (c.addr & 2)) rm = 14;
    uint32_t target = rm == 15 ? 0 : rng.u32();
    if (!(target & 1)) target &= ~3u;
    if (rm != 15) c.st.cur(rm) = target;
    c.insn = 0x4700 | rm << 3;
    return;
  }
  unsigned rs = rng.reg(), rd = rng.reg();
  while (rs < 8 && rd < 8) rs = rng.reg();
  if (rd == 15 && op != 1) c.align_pc = true;
  c.insn = 0x4400 | op << 8 | (rd >> 3) << 7 | rs << 3 | (rd & 7);
}

// Formats 6-11: loads and stores.
void gen_load_store(Rng& rng, Case& c) {
  unsigned rd = rng.reg(8), rb = rng.reg(8);
  switch (rng.below(6)) {
    case 0:  // LDR Rd, [PC, #imm]
      c.insn = 0x4800 | rd << 8 | rng.below(256);
      break;
    case 1:    // register offset, word and byte
    case 2: {  // register offset, halfword and signed
      bool sign_ext = rng.chance(50);
      unsigned op = rng.below(4);  // L B, or H S
      uint32_t align = sign_ext ? (op == 1 ? 1 : 2) : (op & 1 ? 1 : 4);
      unsigned ro = rng.reg(8);
      while (ro == rb) ro = rng.reg(8);
      uint32_t off = rng.chance(50) ? rng.below(0x200) : rng.value();
      off &= ~(align - 1);
      c.st.cur(ro) = off;
      c.st.cur(rb) = data_address(rng, align) - off;
      c.insn = 0x5000 | op << 10 | (sign_ext ? 1u << 9 : 0) | ro << 6 | rb << 3 | rd;
      break;
    }
    case 3: {  // immediate offset, word and byte
      bool byte = rng.chance(50), load = rng.chance(50);
      uint32_t imm = rng.below(32), off = byte ? imm : imm * 4;
      c.st.cur(rb) = data_address(rng, byte ? 1 : 4) - off;
      c.insn = 0x6000 | (byte ? 1u << 12 : 0) | (load ? 1u << 11 : 0) | imm << 6 | rb << 3 | rd;
      break;
    }
    case 4: {  // halfword immediate
      uint32_t imm = rng.below(32);
      c.st.cur(rb) = data_address(rng, 2) - imm * 2;
      c.insn = 0x8000 | (rng.chance(50) ? 1u << 11 : 0) | imm << 6 | rb << 3 | rd;
      break;
    }
    default: {  // SP-relative
      uint32_t imm = rng.below(256);
      c.st.cur(13) = data_address(rng, 4) - imm * 4;
      c.insn = 0x9000 | (rng.chance(50) ? 1u << 11 : 0) | rd << 8 | imm;
      break;
    }
  }
}

// Formats 12-15: address generation, SP adjust, PUSH/POP, LDMIA/STMIA.
void gen_address_stack(Rng& rng, Case& c) {
  switch (rng.below(4)) {
    case 0: c.insn = 0xa000 | (rng.chance(50) ? 1u << 11 : 0) | rng.reg(8) << 8 | rng.below(256); break;
    case 1: c.insn = 0xb000 | (rng.chance(50) ? 1u << 7 : 0) | rng.below(128); break;
    case 2: {
      bool pop = rng.chance(50), r = rng.chance(30);
      uint32_t list = rng.chance(25) ? 1u << rng.reg(8) : rng.below(256);
      if (!list && !r) list = 1;
      if (pop && r) c.align_pc = true;
      c.st.cur(13) = data_address(rng, 4);
      c.insn = 0xb400 | (pop ? 1u << 11 : 0) | (r ? 1u << 8 : 0) | list;
      break;
    }
    default: {
      bool load = rng.chance(50);
      unsigned rb = rng.reg(8);
      uint32_t list = rng.chance(25) ? 1u << rng.reg(8) : rng.below(256);
      if (load) list &= ~(1u << rb);
      if (!load && (list & (1u << rb)) && (list & ((1u << rb) - 1))) list &= ~(1u << rb);
      if (!list) list = 1u << ((rb + 1) & 7);
      c.st.cur(rb) = data_address(rng, 4);
      c.insn = 0xc000 | (load ? 1u << 11 : 0) | rb << 8 | list;
      break;
    }
  }
}

// Formats 16, 18 and 19: conditional and unconditional branches, BL halves.
void gen_branch(Rng& rng, Case& c) {
  switch (rng.below(3)) {
    case 0: c.insn = 0xd000 | rng.below(14) << 8 | rng.below(256); break;
    case 1: c.insn = 0xe000 | rng.below(2048); break;
    default:
      if (rng.chance(50)) {
        c.insn = 0xf800 | rng.below(2048);  // suffix alone, from a random even LR
        c.st.cur(14) &= ~1u;
      } else {
        c.bl_pair = true;
        if ((c.addr & 0x3ff) == 0x3fe) c.addr -= 2;  // Unicorn splits a pair across its 1 KB pages
        c.insn = 0xf000 | rng.below(2048) | (0xf800u | rng.below(2048)) << 16;
      }
      break;
  }
}

// Instructions that run one after another from one prepared state: nothing
// writes SP or the PC, memory is reached through SP or the PC, and MUL (its
// C flag is UNPREDICTABLE) is left out.
void gen_straight_line(Rng& rng, Case& c) {
  switch (rng.below(6)) {
    case 0: gen_immediate(rng, c); break;
    case 1:
      do gen_alu(rng, c);
      while (((c.insn >> 6) & 15) == 13);
      break;
    case 2: {  // ADD/CMP/MOV with a high register
      unsigned rs = rng.reg(), rd = rng.reg(15);
      while (rd == 13) rd = rng.reg(15);
      while (rs < 8 && rd < 8) rs = rng.reg();
      c.insn = 0x4400 | rng.below(3) << 8 | (rd >> 3) << 7 | rs << 3 | (rd & 7);
      break;
    }
    case 3: c.insn = 0x4800 | rng.reg(8) << 8 | rng.below(256); break;                           // LDR [pc, #]
    case 4: c.insn = 0x9000 | (rng.chance(50) ? 1u << 11 : 0) | rng.reg(8) << 8 | rng.below(256); break;  // [sp, #]
    default: c.insn = 0xa000 | (rng.chance(50) ? 1u << 11 : 0) | rng.reg(8) << 8 | rng.below(256); break;  // ADD pc/sp
  }
}

struct ThumbClass {
  const char* name;
  void (*gen)(Rng&, Case&);
};
void PrintTo(const ThumbClass& c, std::ostream* os) { *os << c.name; }
const ThumbClass kThumbClasses[] = {
    {"ShiftAddSubtractImmediate", gen_immediate}, {"Alu", gen_alu},
    {"HighRegistersAndBx", gen_hi_register},      {"LoadStore", gen_load_store},
    {"AddressStackMultiple", gen_address_stack},  {"Branch", gen_branch},
};

class DiffThumb : public testing::TestWithParam<ThumbClass> {};

TEST_P(DiffThumb, MatchesUnicorn) { run_diff(GetParam().name, true, GetParam().gen); }

// Blocks of 16: flags, registers and the pipeline carry from one
// instruction to the next.
TEST(DiffThumbBlocks, MatchUnicorn) { run_diff("ThumbStraightLine", true, gen_straight_line, 16, straight_line_setup); }

INSTANTIATE_TEST_SUITE_P(Classes, DiffThumb, testing::ValuesIn(kThumbClasses),
                         [](const testing::TestParamInfo<ThumbClass>& i) { return std::string(i.param.name); });

}  // namespace
}  // namespace ev40::diff
