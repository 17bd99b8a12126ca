// Differential test, ARM state: random instructions of each class on the
// core and on Unicorn. See diff_harness.h for the method.
//
// Left out, each for the reason given:
// - Encodings the architecture calls UNPREDICTABLE: condition 1111; R15 in
//   a register-shifted operand, a multiply, SWP, a halfword transfer, as a
//   written-back base or as a register offset; S with Rd = R15 in User and
//   System mode; multiply Rd = Rm and long multiply with overlapping
//   registers; load/store with write-back and Rn = Rd; post-indexed Rm = Rn;
//   LDRB into R15; LDM/STM with an empty list, LDM with write-back and the
//   base in the list, STM with write-back and the base listed but not first;
//   user-bank LDM/STM (S, no PC) with write-back or in User/System mode;
//   MRS/MSR of the SPSR in User/System mode; MSR that changes T or writes an
//   invalid mode; BX to an ARM address with bit 1 set; unaligned halfword
//   access; the C flag of MUL/MLA and C, V of the long multiplies; non-zero
//   should-be-zero fields (Rd of compares, Rn of moves and of MUL), which
//   Unicorn decodes as undefined; MSR with an empty field mask.
// - Values of the reserved PSR bits: the ARM7TDMI's documentation says
//   software must preserve them and not rely on what they read; the core
//   keeps what MSR writes, Unicorn reads zero. PSRs are compared on their
//   architectural bits, and no block writes reserved bits and reads them back.
// - Data processing with S and Rd = R15 returns from an exception (CPSR =
//   SPSR) for every opcode on the ARM7TDMI; Unicorn does so only for SUB and
//   MOV and sets the flags for the others, so only SUBS and MOVS are used.
// - Where the TI925T model differs from the ARM7TDMI: a store of R15 (STR,
//   STM) writes PC+12 on the ARM7TDMI and PC+8 in Unicorn; unaligned LDR and
//   SWP rotate the word on the ARM7TDMI, Unicorn reads unaligned; unaligned
//   STR and LDM/STM force word alignment on the ARM7TDMI, Unicorn writes
//   unaligned. Word accesses are therefore generated aligned.
// - Exceptions: Unicorn does not enter SWI or undefined-instruction handlers
//   (it stops with an error or a hook call), and every access is kept inside
//   mapped memory, so SWI, the undefined and coprocessor spaces and aborts
//   are covered by the table-driven tests instead.
//
// Compared: r0-r15 of every bank (Unicorn's banks are read by switching its
// mode), the CPSR and every SPSR (architectural bits), and the memory window.

#include "diff_harness.h"

namespace ev40::diff {
namespace {

uint32_t cond(Rng& rng) { return (rng.chance(50) ? 0xeu : rng.below(15)) << 28; }

unsigned reg_not(Rng& rng, std::initializer_list<unsigned> avoid, unsigned n = 16) {
  for (;;) {
    unsigned r = rng.reg(n);
    bool ok = true;
    for (unsigned a : avoid) ok &= r != a;
    if (ok) return r;
  }
}

// A mode that has an SPSR.
void privileged(Rng& rng, Case& c) {
  if (!c.st.has_spsr()) c.st.set_mode(rng.pick(kModesWithSpsr));
}

// Value of an immediate-shifted register, as the address offset needs it.
uint32_t shifted(uint32_t v, unsigned type, unsigned amount, bool carry) {
  switch (type) {
    case 0: return v << amount;
    case 1: return amount ? v >> amount : 0;
    case 2: return amount ? static_cast<uint32_t>(static_cast<int32_t>(v) >> amount) : (v & 0x80000000 ? ~0u : 0);
    default: return amount ? (v >> amount) | (v << (32 - amount)) : (v >> 1) | (carry ? 0x80000000 : 0);
  }
}

// A data address inside the window, aligned to `align`, leaving `room`
// bytes on both sides.
uint32_t data_address(Rng& rng, uint32_t align, uint32_t room = 0x100) {
  return rng.range(kWindowBase + room, kWindowEnd - room) & ~(align - 1);
}

// ---------------------------------------------------------------- data processing

// operand: 0 immediate, 1 register shifted by immediate, 2 by register.
void gen_data_processing(Rng& rng, Case& c, int operand) {
  unsigned op = rng.below(16);
  bool test = op >= 8 && op <= 11;
  bool s = test || rng.chance(50);
  unsigned rn = rng.reg(), rd = rng.reg();
  uint32_t insn = cond(rng) | op << 21 | (s ? 1u << 20 : 0);
  if (operand == 0) {
    insn |= 1u << 25 | rng.below(16) << 8 | rng.below(256);
  } else if (operand == 1) {
    insn |= rng.below(32) << 7 | rng.below(4) << 5 | rng.reg();
  } else {
    unsigned rs = rng.reg(15), rm = rng.reg(15);
    rn = reg_not(rng, {15});
    rd = reg_not(rng, {15});
    insn |= rs << 8 | rng.below(4) << 5 | 1u << 4 | rm;
    // The bottom byte is the amount: favour 0, 1-31, 32 and above.
    static constexpr uint32_t amounts[] = {0, 1, 4, 31, 32, 33, 64, 255};
    uint32_t amount = rng.chance(50) ? rng.pick(amounts) : rng.below(256);
    c.st.cur(rs) = (rng.u32() & ~0xffu) | amount;
  }
  if (rd == 15 && !test) {
    c.align_pc = true;
    if (s) {  // restores the CPSR from the SPSR
      privileged(rng, c);
      if (op != 2 && op != 13) {  // Unicorn returns only from SUBS and MOVS
        op = rng.chance(50) ? 2 : 13;
        insn = (insn & ~(15u << 21)) | op << 21;
      }
    }
  }
  if (test) rd = 0;                 // should-be-zero fields: Unicorn decodes
  if (op == 13 || op == 15) rn = 0;  // other values as undefined
  c.insn = insn | rn << 16 | rd << 12;
}

// ---------------------------------------------------------------- multiply

void gen_multiply(Rng& rng, Case& c) {
  bool s = rng.chance(50);
  uint32_t insn = cond(rng) | (s ? 1u << 20 : 0) | 0x90;
  if (rng.chance(40)) {  // MUL, MLA
    unsigned rd = rng.reg(15), rm = reg_not(rng, {15, rd});
    bool acc = rng.chance(50);
    insn |= (acc ? 1u << 21 : 0) | rd << 16 | (acc ? rng.reg(15) << 12 : 0) | rng.reg(15) << 8 | rm;
    if (s) c.ignore_flags = psr::C;
  } else {  // UMULL, UMLAL, SMULL, SMLAL
    unsigned hi = rng.reg(15), lo = reg_not(rng, {15, hi}), rm = reg_not(rng, {15, hi, lo});
    insn |= 1u << 23 | rng.below(4) << 21 | hi << 16 | lo << 12 | rng.reg(15) << 8 | rm;
    if (s) c.ignore_flags = psr::C | psr::V;
  }
  c.insn = insn;
}

// ---------------------------------------------------------------- single transfers

void gen_single_transfer(Rng& rng, Case& c) {
  bool reg_offset = rng.chance(50), pre = rng.chance(60), up = rng.chance(50), byte = rng.chance(40),
       wb = rng.chance(40), load = rng.chance(50);
  bool writeback = !pre || wb;  // post-indexing always writes back (P=0 W=1: LDRT/STRT)
  unsigned rn = rng.reg(), rd = rng.reg();
  if (writeback) rn = reg_not(rng, {15, rd});
  if (!load || byte) rd = reg_not(rng, {15, rn});
  uint32_t align = byte ? 1 : 4;
  uint32_t offset, field;
  if (!reg_offset) {
    offset = rng.below(4096) & ~(rn == 15 ? align - 1 : 0);
    field = offset;
  } else {
    unsigned rm = reg_not(rng, {15, rn});
    unsigned type = rng.below(4), amount = rng.below(32);
    uint32_t v = rng.value();
    if (rn == 15) {  // the base is the PC: keep the offset small
      type = 0;
      amount = rng.below(3);
      v = rng.below(0x400 >> amount) & ~(align - 1);
    }
    c.st.cur(rm) = v;
    offset = shifted(v, type, amount, c.st.cpsr & psr::C);
    field = 1u << 25 | amount << 7 | type << 5 | rm;
  }
  uint32_t insn = cond(rng) | 1u << 26 | field | (pre ? 1u << 24 : 0) | (up ? 1u << 23 : 0) | (byte ? 1u << 22 : 0) |
                  (wb ? 1u << 21 : 0) | (load ? 1u << 20 : 0) | rn << 16 |
                  rd << 12;
  if (rn != 15) {
    uint32_t addr = data_address(rng, align);
    c.st.cur(rn) = pre ? addr - (up ? offset : -offset) : addr;
  }
  if (load && rd == 15) c.align_pc = true;
  c.insn = insn;
}

void gen_halfword_transfer(Rng& rng, Case& c) {
  bool imm = rng.chance(50), pre = rng.chance(60), up = rng.chance(50), load = rng.chance(60);
  bool wb = pre && rng.chance(40);
  unsigned sh = load ? rng.range(1, 4) : 1;  // STRH only: SH 10/11 with L=0 are ARMv5TE doublewords
  uint32_t align = sh == 2 ? 1 : 2;
  unsigned rd = rng.reg(15);
  unsigned rn = (!pre || wb) ? reg_not(rng, {15, rd}) : rng.reg();
  uint32_t offset, field;
  if (imm) {
    offset = rng.below(256) & ~(rn == 15 ? align - 1 : 0);
    field = 1u << 22 | (offset >> 4) << 8 | (offset & 15);
  } else {
    unsigned rm = reg_not(rng, {15, rn});
    offset = rng.value();
    if (rn == 15) offset = rng.below(0x400) & ~(align - 1);
    c.st.cur(rm) = offset;
    field = rm;
  }
  uint32_t insn = cond(rng) | field | (pre ? 1u << 24 : 0) | (up ? 1u << 23 : 0) | (wb ? 1u << 21 : 0) |
                  (load ? 1u << 20 : 0) | rn << 16 | rd << 12 | 0x90 | sh << 5;
  if (rn != 15) {
    uint32_t addr = data_address(rng, align);
    c.st.cur(rn) = pre ? addr - (up ? offset : -offset) : addr;
  }
  c.insn = insn;
}

// ---------------------------------------------------------------- block transfers

void gen_block_transfer(Rng& rng, Case& c) {
  bool pre = rng.chance(50), up = rng.chance(50), s = rng.chance(25), wb = rng.chance(50), load = rng.chance(50);
  unsigned rn = rng.reg(15);
  uint32_t list;
  switch (rng.below(4)) {
    case 0: list = 1u << rng.reg(); break;
    case 1: list = 0xffff; break;
    default: list = rng.u32() & 0xffff; break;
  }
  if (!load) list &= 0x7fff;  // a stored R15 differs (see the top of the file)
  if (wb && load) list &= ~(1u << rn);
  if (wb && !load && (list & (1u << rn)) && (list & ((1u << rn) - 1))) list &= ~(1u << rn);
  if (list == 0) list = 1u << reg_not(rng, {15, rn});
  bool user_bank = s && !(load && (list & 0x8000));
  if (s) privileged(rng, c);
  if (user_bank) wb = false;
  if (load && (list & 0x8000)) c.align_pc = true;
  c.st.cur(rn) = data_address(rng, 4);
  c.insn = cond(rng) | 1u << 27 | (pre ? 1u << 24 : 0) | (up ? 1u << 23 : 0) | (s ? 1u << 22 : 0) |
           (wb ? 1u << 21 : 0) | (load ? 1u << 20 : 0) | rn << 16 | list;
}

void gen_swap(Rng& rng, Case& c) {
  bool byte = rng.chance(50);
  unsigned rn = rng.reg(15), rd = reg_not(rng, {15, rn}), rm = reg_not(rng, {15, rn});
  c.st.cur(rn) = data_address(rng, byte ? 1 : 4);
  c.insn = cond(rng) | 1u << 24 | (byte ? 1u << 22 : 0) | rn << 16 | rd << 12 | 0x90 | rm;
}

// ---------------------------------------------------------------- PSR transfers

void gen_psr_transfer(Rng& rng, Case& c) {
  bool spsr = rng.chance(40);
  if (spsr) privileged(rng, c);
  if (rng.chance(25)) {  // MRS
    c.insn = cond(rng) | 0x010f0000 | (spsr ? 1u << 22 : 0) | reg_not(rng, {15}) << 12;
    return;
  }
  unsigned fields = rng.range(1, 16);  // no field at all is the v6 hint space
  // A control-field write to the CPSR from a privileged mode switches mode:
  // only to a valid one, and never changing T.
  uint32_t control = (rng.u32() & 0xc0) | static_cast<uint32_t>(rng.pick(kAllModes)) |
                     (spsr ? rng.u32() & psr::T : c.st.cpsr & psr::T);
  uint32_t insn = cond(rng) | 0x0120f000 | (spsr ? 1u << 22 : 0) | fields << 16;
  if (rng.chance(50)) {  // immediate
    if (fields & 1)
      insn |= 1u << 25 | control;
    else
      insn |= 1u << 25 | rng.below(16) << 8 | rng.below(256);
  } else {
    unsigned rm = rng.reg(15);
    c.st.cur(rm) = (rng.u32() & ~0xffu) | control;
    insn |= rm;
  }
  c.insn = insn;
}

// ---------------------------------------------------------------- branches

void gen_branch(Rng& rng, Case& c) {
  if (rng.chance(60)) {  // B, BL
    c.insn = cond(rng) | 0x0a000000 | (rng.chance(50) ? 1u << 24 : 0) | (rng.u32() & 0xffffff);
    return;
  }
  unsigned rm = rng.reg(15);  // BX
  uint32_t target = rng.u32();
  if (!(target & 1)) target &= ~3u;
  c.st.cur(rm) = target;
  c.insn = cond(rng) | 0x012fff10 | rm;
}

// ---------------------------------------------------------------- straight-line blocks

// Instructions that run one after another from one prepared state: nothing
// writes SP or the PC, memory is reached through SP (see
// straight_line_setup) and nothing leaves a flag UNPREDICTABLE.
void gen_straight_line(Rng& rng, Case& c) {
  const unsigned rd = reg_not(rng, {13, 15});
  const bool up = rng.chance(50), load = rng.chance(50);
  switch (rng.below(9)) {
    case 0:
    case 1:
    case 2: {
      gen_data_processing(rng, c, static_cast<int>(rng.below(3)));
      unsigned op = (c.insn >> 21) & 15, d = (c.insn >> 12) & 15;
      if ((op < 8 || op > 11) && (d == 13 || d == 15)) c.insn = (c.insn & ~(15u << 12)) | rd << 12;
      c.align_pc = false;
      break;
    }
    case 3:
      do gen_multiply(rng, c);
      while (((c.insn >> 16) & 15) == 13 || ((c.insn & (1u << 23)) && ((c.insn >> 12) & 15) == 13));
      c.insn &= ~(1u << 20);  // no S: its C (and V) would spread through the block
      c.ignore_flags = 0;
      break;
    case 4: {  // LDR/STR(B) [sp, #+-imm]
      bool byte = rng.chance(40);
      c.insn = cond(rng) | 0x05000000 | (up ? 1u << 23 : 0) | (byte ? 1u << 22 : 0) | (load ? 1u << 20 : 0) |
               13u << 16 | rd << 12 | (rng.below(4096) & (byte ? ~0u : ~3u));
      break;
    }
    case 5: {  // halfword and signed [sp, #+-imm]
      unsigned sh = load ? rng.range(1, 4) : 1;
      uint32_t off = rng.below(256) & (sh == 2 ? ~0u : ~1u);
      c.insn = cond(rng) | 0x01400090 | (up ? 1u << 23 : 0) | (load ? 1u << 20 : 0) | 13u << 16 | rd << 12 |
               (off >> 4) << 8 | sh << 5 | (off & 15);
      break;
    }
    case 6: {  // LDM/STM sp, no write-back
      uint32_t list = rng.u32() & 0x5fff;
      if (!list) list = 1u << rd;
      c.insn = cond(rng) | 0x08000000 | rng.below(4) << 23 | (load ? 1u << 20 : 0) | 13u << 16 | list;
      break;
    }
    case 7:  // SWP(B) rd, rm, [sp]
      c.insn = cond(rng) | 0x01000090 | (rng.chance(50) ? 1u << 22 : 0) | 13u << 16 | rd << 12 | reg_not(rng, {13, 15});
      break;
    default: {  // MRS, or MSR of N Z C V (an immediate: reserved bits stay zero)
      bool spsr = c.st.has_spsr() && rng.chance(30);
      if (rng.chance(50))
        c.insn = cond(rng) | 0x010f0000 | (spsr ? 1u << 22 : 0) | rd << 12;
      else
        c.insn = cond(rng) | 0x0328f400 | (spsr ? 1u << 22 : 0) | (rng.below(256) & 0xf0);
      break;
    }
  }
}

struct ArmClass {
  const char* name;
  void (*gen)(Rng&, Case&);
};
void PrintTo(const ArmClass& c, std::ostream* os) { *os << c.name; }
const ArmClass kArmClasses[] = {
    {"DataProcessingImmediate", [](Rng& r, Case& c) { gen_data_processing(r, c, 0); }},
    {"DataProcessingShiftImmediate", [](Rng& r, Case& c) { gen_data_processing(r, c, 1); }},
    {"DataProcessingShiftRegister", [](Rng& r, Case& c) { gen_data_processing(r, c, 2); }},
    {"Multiply", gen_multiply},
    {"SingleTransfer", gen_single_transfer},
    {"HalfwordTransfer", gen_halfword_transfer},
    {"BlockTransfer", gen_block_transfer},
    {"Swap", gen_swap},
    {"PsrTransfer", gen_psr_transfer},
    {"Branch", gen_branch},
};

class DiffArm : public testing::TestWithParam<ArmClass> {};

TEST_P(DiffArm, MatchesUnicorn) { run_diff(GetParam().name, false, GetParam().gen); }

// Blocks of 16: flags, registers and the pipeline carry from one
// instruction to the next.
TEST(DiffArmBlocks, MatchUnicorn) { run_diff("ArmStraightLine", false, gen_straight_line, 16, straight_line_setup); }

// A flag-setting ALU instruction, then a conditional one that sets none,
// by turns: every condition read straight after its flags were made (the
// fast engine reads the host's flags there) and one further on.
void gen_flags_then_condition(Rng& rng, Case& c) {
  const bool setter = (c.addr >> 2) & 1;
  static constexpr unsigned kSetters[] = {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 14};
  static constexpr unsigned kOthers[] = {0, 1, 2, 3, 4, 5, 6, 7, 12, 13, 14, 15};
  const unsigned op = setter ? rng.pick(kSetters) : rng.pick(kOthers);
  const unsigned rd = op >= 8 && op <= 11 ? 0 : reg_not(rng, {13, 15});
  const unsigned rn = op == 13 || op == 15 ? 0 : rng.reg();  // (MOV and MVN: should be zero)
  uint32_t insn = (setter ? 0xeu : rng.below(14)) << 28 | op << 21 | (setter ? 1u << 20 : 0) | rn << 16 | rd << 12;
  if (rng.chance(50)) insn |= 1u << 25 | rng.below(16) << 8 | rng.below(256);
  else insn |= rng.below(32) << 7 | rng.below(4) << 5 | rng.reg();
  c.insn = insn;
}
TEST(DiffArmBlocks, FlagsThenConditionsMatchUnicorn) {
  run_diff("ArmFlagsThenCondition", false, gen_flags_then_condition, 16, straight_line_setup);
}

INSTANTIATE_TEST_SUITE_P(Classes, DiffArm, testing::ValuesIn(kArmClasses),
                         [](const testing::TestParamInfo<ArmClass>& i) { return std::string(i.param.name); });

}  // namespace
}  // namespace ev40::diff
