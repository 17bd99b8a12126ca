// The shared decoding's facts (arm_decode.h) against what the interpreter's
// handlers do: for every decode index, random instructions of it run one
// by one; one the table says never writes PC, never stores, never sets the
// flags or never changes the mode must not, and an instruction whose cost
// the fast engine bounds before it runs stays within the bound.

#include <random>
#include <sstream>

#include "cpu_fixture.h"
#include "vboard/cpu/arm_decode.h"
#include "vboard/cpu/thumb_decode.h"

namespace cputest {
namespace {

class WriteSeen : public Bus::Observer {
 public:
  void bus_access(uint32_t, Width, uint32_t, bool write, uint8_t) override { writes += write; }
  unsigned writes = 0;
};

class DecodeInfo : public CpuTest {};

bool writes_back_base(uint32_t op, ArmClass c) {
  const bool p = (op >> 24) & 1, w = (op >> 21) & 1;
  if (c == ArmClass::Single || c == ArmClass::Halfword) return !p || w;
  return c == ArmClass::Block && w;
}

TEST_F(DecodeInfo, TableFactsHoldForTheInterpreterOnEveryDecodeIndex) {
  cpu.set_engine(Engine::Interp);
  WriteSeen seen;
  bus.set_observer(&seen);
  bus.set_slow(0, kRamSize, true);
  std::mt19937 rng(0x5eed);
  unsigned ran = 0, failures = 0;
  for (unsigned i = 0; i < 4096; ++i) {
    const ArmInfo& info = kArmInfo[i];
    for (unsigned sample = 0; sample < 8; ++sample) {
      uint32_t op = 0xe0000000u | ((i & 0xff0u) << 16) | ((i & 15u) << 4) | (rng() & 0x000fff0fu);
      if (sample == 0) op |= 0xf000;  // Rd (or RdLo) of PC
      if (writes_back_base(op, info.cls) && ((op >> 16) & 15) == 15) op &= ~0x00010000u;  // unpredictable
      cpu.reset();
      const uint32_t mode = static_cast<uint32_t>(Mode::Supervisor);
      cpu.set_cpsr((rng() & 0xf0000000u) | psr::I | psr::F | mode);
      cpu.set_spsr(cpu.cpsr());
      for (unsigned r = 0; r < 15; ++r) cpu.set_reg(r, kData + (rng() & 0x3ffcu));
      arm({op, 0xe1a00000u});
      const uint32_t cpsr0 = cpu.cpsr();
      seen.writes = 0;
      const uint64_t cycles = steps(1);
      if ((cpu.cpsr() & 0x1f) == static_cast<uint32_t>(Mode::Abort)) continue;  // a data abort
      ++ran;
      std::ostringstream what;
      if (!arm_may_write_pc(op) && cpu.pc() != kCode + 4) what << " wrote PC";
      if (!info.stores && seen.writes) what << " stored";
      if (!info.sets_flags && (cpu.cpsr() ^ cpsr0) >> 28) what << " set the flags";
      if (!info.psr && !arm_may_write_pc(op) && ((cpu.cpsr() ^ cpsr0) & 0xff)) what << " changed the mode";
      const bool bounded = info.cls == ArmClass::Dp || info.cls == ArmClass::DpImm || info.cls == ArmClass::Mul ||
                           info.cls == ArmClass::MulLong || info.cls == ArmClass::Mrs;
      if (bounded && !arm_may_write_pc(op) && cycles > 1u + info.internal) what << " took " << cycles << " cycles";
      if (!what.str().empty() && failures++ < 10)
        ADD_FAILURE() << "index " << std::hex << i << " op " << op << std::dec << ":" << what.str();
    }
  }
  EXPECT_EQ(failures, 0u);
  EXPECT_GT(ran, 4096u * 6);  // most samples ran (not aborted)
}

// The interpreter's table is made from the same classes: a sample of each
// class decodes to the handler the class names.
TEST_F(DecodeInfo, ClassesCoverTheIndexSpaceAsTheArchitectureSplitsIt) {
  EXPECT_EQ(arm_class(arm_index(0xe0810002u)), ArmClass::Dp);         // ADD r0, r1, r2
  EXPECT_EQ(arm_class(arm_index(0xe2810001u)), ArmClass::DpImm);      // ADD r0, r1, #1
  EXPECT_EQ(arm_class(arm_index(0xe0000291u)), ArmClass::Mul);        // MUL r0, r1, r2
  EXPECT_EQ(arm_class(arm_index(0xe0810392u)), ArmClass::MulLong);    // UMULL
  EXPECT_EQ(arm_class(arm_index(0xe1010092u)), ArmClass::Swp);        // SWP
  EXPECT_EQ(arm_class(arm_index(0xe1d100b0u)), ArmClass::Halfword);   // LDRH
  EXPECT_EQ(arm_class(arm_index(0xe10f0000u)), ArmClass::Mrs);
  EXPECT_EQ(arm_class(arm_index(0xe128f000u)), ArmClass::Msr);
  EXPECT_EQ(arm_class(arm_index(0xe328f20fu)), ArmClass::MsrImm);
  EXPECT_EQ(arm_class(arm_index(0xe12fff1eu)), ArmClass::Bx);         // BX lr
  EXPECT_EQ(arm_class(arm_index(0xe5910000u)), ArmClass::Single);     // LDR
  EXPECT_EQ(arm_class(arm_index(0xe7910002u)), ArmClass::Single);     // LDR, register offset
  EXPECT_EQ(arm_class(arm_index(0xe7910012u)), ArmClass::Undefined);  // bit 4 set: undefined
  EXPECT_EQ(arm_class(arm_index(0xe8bd8000u)), ArmClass::Block);      // LDMIA sp!, {pc}
  EXPECT_EQ(arm_class(arm_index(0xeb000000u)), ArmClass::Branch);     // BL
  EXPECT_EQ(arm_class(arm_index(0xef000000u)), ArmClass::Swi);
  EXPECT_EQ(arm_class(arm_index(0xee000000u)), ArmClass::Undefined);  // coprocessor space
  EXPECT_TRUE(arm_may_write_pc(0xe8bd8000u));
  EXPECT_FALSE(arm_may_write_pc(0xe8bd4000u));
  EXPECT_TRUE(arm_may_write_pc(0xe00f0291u));                         // MUL pc, ...
  EXPECT_FALSE(arm_may_write_pc(0xe15f0001u));                        // CMP pc, r1: no write
}


// The same for the Thumb table (thumb_decode.h): random instructions of
// each of its 1024 indices, from random registers pointing into RAM.
TEST_F(DecodeInfo, ThumbTableFactsHoldForTheInterpreterOnEveryDecodeIndex) {
  cpu.set_engine(Engine::Interp);
  WriteSeen seen;
  bus.set_observer(&seen);
  bus.set_slow(0, kRamSize, true);
  std::mt19937 rng(0x7b);
  unsigned ran = 0, failures = 0;
  for (unsigned i = 0; i < 1024; ++i) {
    const ThumbInfo& info = kThumbInfo[i];
    for (unsigned sample = 0; sample < 16; ++sample) {
      uint16_t op = static_cast<uint16_t>((i << 6) | (rng() & 0x3f));
      if (sample == 0) op |= 7;  // Rd (or H1's register) of 7: PC with H1
      if (sample == 1 && (info.cls == ThumbClass::PushPop || info.cls == ThumbClass::LdmStm)) op &= 0xff00;  // empty list
      cpu.reset();
      const uint32_t mode = static_cast<uint32_t>(Mode::Supervisor);
      cpu.set_cpsr((rng() & 0xf0000000u) | psr::I | psr::F | mode);
      cpu.set_spsr(cpu.cpsr());
      for (unsigned r = 0; r < 15; ++r) cpu.set_reg(r, kData + (rng() & 0x3ffcu));
      thumb({op, 0x46c0});  // then a NOP
      const uint32_t cpsr0 = cpu.cpsr();
      seen.writes = 0;
      const uint64_t cycles = steps(1);
      if ((cpu.cpsr() & 0x1f) == static_cast<uint32_t>(Mode::Abort)) continue;  // a data abort
      ++ran;
      std::ostringstream what;
      if (!thumb_may_write_pc(op) && cpu.pc() != kCode + 2) what << " wrote PC";
      if (thumb_may_write_pc(op) && info.pc != ThumbPcWrite::Always && cpu.pc() == kCode + 2 &&
          (info.cls != ThumbClass::HiReg || ((op >> 3) & 15) != 15))
        what << " said to write PC, went on";
      if (!info.stores && seen.writes) what << " stored";
      if (info.stores && !seen.writes && (info.cls == ThumbClass::LdStReg || info.cls == ThumbClass::LdStImm ||
                                           info.cls == ThumbClass::LdStSp || info.cls == ThumbClass::LdStHalf))
        what << " said to store, did not";
      if (!info.sets_flags && (cpu.cpsr() ^ cpsr0) >> 28) what << " set the flags";
      if (!info.psr && !thumb_may_write_pc(op) && ((cpu.cpsr() ^ cpsr0) & 0xff)) what << " changed the mode or state";
      const bool bounded = info.cls == ThumbClass::Shift || info.cls == ThumbClass::AddSub ||
                           info.cls == ThumbClass::Imm8 || info.cls == ThumbClass::Alu ||
                           info.cls == ThumbClass::HiReg || info.cls == ThumbClass::LoadAddr ||
                           info.cls == ThumbClass::AddSp || info.cls == ThumbClass::BlHi;
      if (bounded && !thumb_may_write_pc(op) && cycles > 1u + info.internal) what << " took " << cycles << " cycles";
      if (!what.str().empty() && failures++ < 10)
        ADD_FAILURE() << "index " << std::hex << i << " op " << op << std::dec << ":" << what.str();
    }
  }
  EXPECT_EQ(failures, 0u);
  EXPECT_GT(ran, 1024u * 12);
}

TEST_F(DecodeInfo, ThumbClassesCoverTheIndexSpaceAsTheArchitectureSplitsIt) {
  static const struct {
    uint16_t op;
    ThumbClass cls;
  } kCases[] = {
      {0x0088, ThumbClass::Shift},      {0x1888, ThumbClass::AddSub},   {0x2001, ThumbClass::Imm8},
      {0x4148, ThumbClass::Alu},        {0x4448, ThumbClass::HiReg},    {0x4770, ThumbClass::Bx},
      {0x4801, ThumbClass::LdrPc},      {0x5888, ThumbClass::LdStReg},  {0x5e88, ThumbClass::LdStSign},
      {0x6848, ThumbClass::LdStImm},    {0x8848, ThumbClass::LdStHalf}, {0x9801, ThumbClass::LdStSp},
      {0xa801, ThumbClass::LoadAddr},   {0xb081, ThumbClass::AddSp},    {0xbd00, ThumbClass::PushPop},
      {0xc9ff, ThumbClass::LdmStm},     {0xd0fe, ThumbClass::CondBranch}, {0xdf00, ThumbClass::Swi},
      {0xdeff, ThumbClass::Undefined},  {0xe7fe, ThumbClass::Branch},   {0xf000, ThumbClass::BlHi},
      {0xf800, ThumbClass::BlLo},       {0xe800, ThumbClass::Undefined}, {0xb100, ThumbClass::Undefined},
  };
  for (const auto& c : kCases) EXPECT_EQ(thumb_info(c.op).cls, c.cls) << std::hex << c.op;
  EXPECT_TRUE(thumb_may_write_pc(0xbd00));   // pop {pc}
  EXPECT_FALSE(thumb_may_write_pc(0xbc01));  // pop {r0}
  EXPECT_TRUE(thumb_may_write_pc(0xc800));   // ldmia r0!, {}: loads PC alone
  EXPECT_TRUE(thumb_may_write_pc(0x46f7));   // mov pc, lr
  EXPECT_FALSE(thumb_may_write_pc(0x45f7));  // cmp pc, lr
  EXPECT_FALSE(thumb_may_write_pc(0xf000));  // the BL prefix
  EXPECT_EQ(thumb_info(0x4348).internal, 4u);  // mul
  EXPECT_EQ(thumb_info(0x4088).internal, 1u);  // lsl by register
}

}  // namespace
}  // namespace cputest
