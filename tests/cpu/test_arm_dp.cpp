// ARM data processing: results, flags and the shifter's carry.

#include "cpu_fixture.h"

namespace cputest {
namespace {

struct DpCase {
  const char* name;
  uint32_t op;
  uint32_t r1, r2, r3;
  unsigned nzcv_in;
  uint32_t r0_out;  // r0 starts as 0xdeadbeef
  unsigned nzcv_out;
};

constexpr unsigned N = 8, Z = 4, C = 2, V = 1;

const DpCase kDpCases[] = {
    {"adds carry and zero", 0xe0910002, 0xffffffff, 1, 0, 0, 0, Z | C},
    {"adds signed overflow", 0xe0910002, 0x7fffffff, 1, 0, 0, 0x80000000, N | V},
    {"subs equal sets C", 0xe0510002, 5, 5, 0, 0, 0, Z | C},
    {"subs borrow clears C", 0xe0510002, 3, 5, 0, C, 0xfffffffe, N},
    {"subs overflow", 0xe0510002, 0x80000000, 1, 0, 0, 0x7fffffff, C | V},
    {"rsbs", 0xe0710002, 3, 5, 0, 0, 2, C},
    {"adcs adds carry", 0xe0b10002, 1, 1, 0, C, 3, 0},
    {"sbcs borrows without carry", 0xe0d10002, 5, 3, 0, 0, 1, C},
    {"rscs", 0xe0f10002, 5, 3, 0, 0, 0xfffffffd, N},
    {"ands carry from lsl #1", 0xe0110082, 2, 0x80000001, 0, 0, 2, C},
    {"eors keeps C and V with lsl #0", 0xe0310001, 7, 0, 0, C | V, 0, Z | C | V},
    {"lsr #32 encoded as #0", 0xe1910022, 0, 0x80000000, 0, 0, 0, Z | C},
    {"asr #32 encoded as #0", 0xe1b00042, 0, 0x80000000, 0, 0, 0xffffffff, N | C},
    {"rrx shifts the carry in", 0xe1b00062, 0, 1, 0, C, 0x80000000, N | C},
    {"ror #4", 0xe1b00262, 0, 0xf, 0, 0, 0xf0000000, N | C},
    {"lsl #31", 0xe1b00f82, 0, 3, 0, 0, 0x80000000, N | C},
    {"lsr #1 carry out", 0xe1b000a2, 0, 1, 0, 0, 0, Z | C},
    {"bics immediate keeps C", 0xe3d100ff, 0x1ff, 0, 0, C, 0x100, C},
    {"rotated immediate sets C", 0xe3b00102, 0, 0, 0, 0, 0x80000000, N | C},
    {"mvns", 0xe3f00000, 0, 0, 0, 0, 0xffffffff, N},
    {"tst writes no register", 0xe1110002, 0xf0, 0x0f, 0, 0, 0xdeadbeef, Z},
    {"teq", 0xe1310002, 0x80000000, 0, 0, 0, 0xdeadbeef, N},
    {"cmp", 0xe1510002, 1, 2, 0, 0, 0xdeadbeef, N},
    {"cmn", 0xe1710002, 0xffffffff, 1, 0, 0, 0xdeadbeef, Z | C},
    {"mov without S keeps flags", 0xe1a00001, 0, 0, 0, N | Z | C | V, 0, N | Z | C | V},
    // Shift by register: amount 0, 32 and above.
    {"lsl by 0 keeps C", 0xe1b00312, 0, 5, 0, C, 5, C},
    {"lsl by 32", 0xe1b00312, 0, 3, 32, 0, 0, Z | C},
    {"lsl by 33", 0xe1b00312, 0, 3, 33, C, 0, Z},
    {"lsr by 32", 0xe1b00332, 0, 0x80000000, 32, 0, 0, Z | C},
    {"lsr by 33", 0xe1b00332, 0, 0x80000000, 33, C, 0, Z},
    {"asr by 40", 0xe1b00352, 0, 0x80000000, 40, 0, 0xffffffff, N | C},
    {"ror by 32 keeps value, C from bit 31", 0xe1b00372, 0, 0x80000001, 32, 0, 0x80000001, N | C},
    {"ror by 0x104 uses the bottom byte", 0xe1b00372, 0, 0x10, 0x104, 0, 1, 0},
    {"ror by 0x100 is a shift by 0", 0xe1b00372, 0, 0x10, 0x100, C, 0x10, C},
};

class ArmDp : public CpuTest, public ::testing::WithParamInterface<DpCase> {};

TEST_P(ArmDp, ResultAndFlags) {
  const DpCase& c = GetParam();
  arm({c.op});
  cpu.set_reg(0, 0xdeadbeef);
  cpu.set_reg(1, c.r1);
  cpu.set_reg(2, c.r2);
  cpu.set_reg(3, c.r3);
  flags(c.nzcv_in);
  cpu.step();
  EXPECT_EQ(cpu.reg(0), c.r0_out);
  EXPECT_EQ(nzcv(), c.nzcv_out);
  EXPECT_EQ(cpu.pc(), kCode + 4);
}

INSTANTIATE_TEST_SUITE_P(Cases, ArmDp, ::testing::ValuesIn(kDpCases), [](const auto& info) {
  std::string n = info.param.name;
  for (char& ch : n)
    if (!isalnum(static_cast<unsigned char>(ch))) ch = '_';
  return n;
});

using ArmDpPc = CpuTest;

TEST_F(ArmDpPc, PcReadsEightAheadOrTwelveWithRegisterShift) {
  arm({0xe28f0000,    // add r0, pc, #0
       0xe081131f});  // add r1, r1, pc, lsl r3
  cpu.set_reg(1, 0);
  cpu.set_reg(3, 0);
  cpu.step();
  cpu.step();
  EXPECT_EQ(cpu.reg(0), kCode + 8);
  EXPECT_EQ(cpu.reg(1), kCode + 4 + 12);
}

TEST_F(ArmDpPc, WritingPcBranches) {
  arm({0xe1a0f001});  // mov pc, r1
  cpu.set_reg(1, 0x2003);  // bits 1..0 ignored in ARM state
  cpu.step();
  EXPECT_EQ(cpu.pc(), 0x2000u);
  EXPECT_FALSE(cpu.thumb());
}

TEST_F(ArmDpPc, SWithPcCopiesSpsrIntoCpsr) {
  // In IRQ mode with SPSR = User, Thumb, flags NZ: movs pc, lr returns there.
  cpu.set_cpsr(0x12 | psr::I | psr::F);
  cpu.set_spsr(psr::N | psr::Z | psr::T | 0x10);
  arm({0xe1b0f00e});  // movs pc, lr
  cpu.set_reg(14, 0x3001);
  cpu.step();
  EXPECT_EQ(cpu.mode(), Mode::User);
  EXPECT_TRUE(cpu.thumb());
  EXPECT_EQ(cpu.pc(), 0x3000u);
  EXPECT_EQ(nzcv(), N | Z);
}

}  // namespace
}  // namespace cputest
