// Thumb state: the 19 formats.

#include "cpu_fixture.h"

namespace cputest {
namespace {

std::string name_of(const char* s) {
  std::string n = s;
  for (char& ch : n)
    if (!isalnum(static_cast<unsigned char>(ch))) ch = '_';
  return n;
}

constexpr unsigned N = 8, Z = 4, C = 2, V = 1;

struct AluCase {
  const char* name;
  uint16_t op;
  uint32_t r0, r1, r2;
  unsigned nzcv_in;
  uint32_t r0_out;
  unsigned nzcv_out;
};

const AluCase kAluCases[] = {
    // Formats 1 to 3.
    {"lsl #4", 0x0108, 0, 0x10000001, 0, 0, 0x10, C},
    {"lsl #0 keeps C", 0x0008, 0, 5, 0, C | V, 5, C | V},
    {"lsr #32 encoded as #0", 0x0808, 0, 0x80000000, 0, 0, 0, Z | C},
    {"asr #1", 0x1048, 0, 0x80000001, 0, 0, 0xc0000000, N | C},
    {"add registers", 0x1888, 0, 0xffffffff, 1, 0, 0, Z | C},
    {"sub immediate 3", 0x1ec8, 0, 3, 0, 0, 0, Z | C},
    {"mov immediate", 0x20c8, 0, 0, 0, N | C | V, 200, C | V},
    {"cmp immediate", 0x28c8, 200, 0, 0, 0, 200, Z | C},
    {"add immediate overflows", 0x3001, 0x7fffffff, 0, 0, 0, 0x80000000, N | V},
    {"sub immediate borrows", 0x3801, 0, 0, 0, 0, 0xffffffff, N},
    // Format 4.
    {"and", 0x4008, 0xff, 0x0f, 0, C, 0x0f, C},
    {"eor", 0x4048, 0xff, 0xff, 0, 0, 0, Z},
    {"lsl by register 32", 0x4088, 1, 32, 0, 0, 0, Z | C},
    {"lsr by register 0 keeps C", 0x40c8, 8, 0, 0, C, 8, C},
    {"asr by register 33", 0x4108, 0x80000000, 33, 0, 0, 0xffffffff, N | C},
    {"adc", 0x4148, 1, 1, 0, C, 3, 0},
    {"sbc", 0x4188, 5, 3, 0, 0, 1, C},
    {"ror by register", 0x41c8, 0x11, 4, 0, 0, 0x10000001, 0},
    {"tst", 0x4208, 0xf0, 0x0f, 0, 0, 0xf0, Z},
    {"neg", 0x4248, 0, 1, 0, 0, 0xffffffff, N},
    {"neg of zero sets C", 0x4248, 9, 0, 0, 0, 0, Z | C},
    {"cmp register", 0x4288, 1, 2, 0, 0, 1, N},
    {"cmn register", 0x42c8, 0xffffffff, 1, 0, 0, 0xffffffff, Z | C},
    {"orr", 0x4308, 0xf0, 0x0f, 0, 0, 0xff, 0},
    {"mul keeps C and V", 0x4348, 0x10000, 0x10000, 0, C | V, 0, Z | C | V},
    {"bic", 0x4388, 0xff, 0x0f, 0, 0, 0xf0, 0},
    {"mvn", 0x43c8, 0, 0, 0, 0, 0xffffffff, N},
};

class ThumbAlu : public CpuTest, public ::testing::WithParamInterface<AluCase> {};

TEST_P(ThumbAlu, ResultAndFlags) {
  const AluCase& c = GetParam();
  thumb({c.op});
  cpu.set_reg(0, c.r0);
  cpu.set_reg(1, c.r1);
  cpu.set_reg(2, c.r2);
  flags(c.nzcv_in);
  cpu.step();
  EXPECT_EQ(cpu.reg(0), c.r0_out);
  EXPECT_EQ(nzcv(), c.nzcv_out);
  EXPECT_EQ(cpu.pc(), kCode + 2);
}

INSTANTIATE_TEST_SUITE_P(Cases, ThumbAlu, ::testing::ValuesIn(kAluCases),
                         [](const auto& info) { return name_of(info.param.name); });

struct MemCase {
  const char* name;
  uint16_t op;
  uint32_t r0, r1, r2;
  uint32_t r0_out;
  uint32_t check_addr = 0, check_word = 0;
};

const MemCase kMemCases[] = {
    {"ldr register offset", 0x5888, 0, kData, 4, 0x55667788},
    {"ldr misaligned rotates", 0x5888, 0, kData, 1, 0x44112233},
    {"strb register offset", 0x5488, 0xab, kData, 1, 0xab, kData, 0x1122ab44},
    {"strh register offset", 0x5288, 0xbeef, kData, 2, 0xbeef, kData, 0xbeef3344},
    {"ldrsb", 0x5688, 0, kData, 4, 0xffffff88},
    {"ldrh", 0x5a88, 0, kData, 6, 0x5566},
    {"ldrsh odd address", 0x5e88, 0, kData, 7, 0x55},
    {"ldr immediate", 0x6888, 0, kData - 8, 0, 0x11223344},
    {"strb immediate", 0x70c8, 0x99, kData, 0, 0x99, kData, 0x99223344},
    {"ldrh immediate", 0x8848, 0, kData, 0, 0x1122},
};

class ThumbMem : public CpuTest, public ::testing::WithParamInterface<MemCase> {
 protected:
  ThumbMem() {
    w32(kData - 8, 0xcafef00d);
    w32(kData, 0x11223344);
    w32(kData + 4, 0x55667788);
  }
};

TEST_P(ThumbMem, Transfers) {
  const MemCase& c = GetParam();
  thumb({c.op});
  cpu.set_reg(0, c.r0);
  cpu.set_reg(1, c.r1);
  cpu.set_reg(2, c.r2);
  cpu.step();
  EXPECT_EQ(cpu.reg(0), c.r0_out);
  if (c.check_addr) {
    EXPECT_EQ(r32(c.check_addr), c.check_word);
  }
}

INSTANTIATE_TEST_SUITE_P(Cases, ThumbMem, ::testing::ValuesIn(kMemCases),
                         [](const auto& info) { return name_of(info.param.name); });

using Thumb = CpuTest;

TEST_F(Thumb, HighRegistersAndPc) {
  thumb({0x4440,    // add r0, r8
         0x4680,    // mov r8, r0
         0x4540,    // cmp r0, r8
         0x4678});  // mov r0, pc
  cpu.set_reg(0, 5);
  cpu.set_reg(8, 7);
  flags(N | C | V);
  cpu.step();
  EXPECT_EQ(cpu.reg(0), 12u);
  EXPECT_EQ(nzcv(), N | C | V);  // no flags from ADD
  cpu.step();
  EXPECT_EQ(cpu.reg(8), 12u);
  cpu.step();
  EXPECT_EQ(nzcv(), Z | C);
  cpu.step();
  EXPECT_EQ(cpu.reg(0), kCode + 6 + 4);
}

TEST_F(Thumb, PcAndSpRelative) {
  // At kCode + 2, PC reads kCode + 6 and is word-aligned down for these.
  w32(kCode + 4 + 8, 0x600df00d);
  thumb({0x46c0,    // nop (mov r8, r8)
         0x4802,    // ldr r0, [pc, #8]
         0xa002,    // add r0, pc, #8
         0xa902,    // add r1, sp, #8
         0xb004,    // add sp, #16
         0xb084});  // sub sp, #16
  cpu.set_reg(13, kData);
  cpu.step();
  cpu.step();
  EXPECT_EQ(cpu.reg(0), 0x600df00du);
  cpu.step();
  EXPECT_EQ(cpu.reg(0), kCode + 4 + 4 + 8);
  cpu.step();
  EXPECT_EQ(cpu.reg(1), kData + 8);
  cpu.step();
  EXPECT_EQ(cpu.reg(13), kData + 16);
  cpu.step();
  EXPECT_EQ(cpu.reg(13), kData);
}

TEST_F(Thumb, SpRelativeStoreAndLoad) {
  thumb({0x9002, 0x9902});  // str r0, [sp, #8]; ldr r1, [sp, #8]
  cpu.set_reg(13, kData);
  cpu.set_reg(0, 0x1234);
  cpu.step();
  cpu.step();
  EXPECT_EQ(r32(kData + 8), 0x1234u);
  EXPECT_EQ(cpu.reg(1), 0x1234u);
}

TEST_F(Thumb, PushAndPopWithLrAndPc) {
  thumb({0xb503,    // push {r0, r1, lr}
         0xbd0c});  // pop {r2, r3, pc}
  cpu.set_reg(13, kData);
  cpu.set_reg(0, 10);
  cpu.set_reg(1, 11);
  cpu.set_reg(14, 0x2001);
  cpu.step();
  EXPECT_EQ(cpu.reg(13), kData - 12);
  EXPECT_EQ(r32(kData - 12), 10u);
  EXPECT_EQ(r32(kData - 4), 0x2001u);
  cpu.step();
  EXPECT_EQ(cpu.reg(2), 10u);
  EXPECT_EQ(cpu.reg(3), 11u);
  EXPECT_EQ(cpu.reg(13), kData);
  EXPECT_EQ(cpu.pc(), 0x2000u);
  EXPECT_TRUE(cpu.thumb());  // POP into PC never leaves Thumb on ARMv4T
}

TEST_F(Thumb, LdmiaAndStmia) {
  thumb({0xc105,    // stmia r1!, {r0, r2}
         0xc905,    // ldmia r1!, {r0, r2}
         0xc903});  // ldmia r1, {r0, r1}: base in the list, no write-back
  cpu.set_reg(1, kData);
  cpu.set_reg(0, 1);
  cpu.set_reg(2, 2);
  cpu.step();
  EXPECT_EQ(cpu.reg(1), kData + 8);
  EXPECT_EQ(r32(kData + 4), 2u);
  w32(kData + 8, 30);
  w32(kData + 12, 32);
  cpu.step();
  EXPECT_EQ(cpu.reg(0), 30u);
  EXPECT_EQ(cpu.reg(2), 32u);
  cpu.set_reg(1, kData);
  cpu.step();
  EXPECT_EQ(cpu.reg(0), 1u);
  EXPECT_EQ(cpu.reg(1), 2u);
}

TEST_F(Thumb, Branches) {
  thumb({0xd002,    // beq .+8
         0xe002});  // b .+8
  flags(0);
  cpu.step();
  EXPECT_EQ(cpu.pc(), kCode + 2);
  cpu.step();
  EXPECT_EQ(cpu.pc(), kCode + 2 + 8);
  thumb({0xd0fe});  // beq .
  flags(Z);
  cpu.step();
  EXPECT_EQ(cpu.pc(), kCode);
}

TEST_F(Thumb, BranchWithLinkInTwoHalves) {
  thumb({0xf000, 0xfffe});  // bl .+0x1000
  cpu.step();
  EXPECT_EQ(cpu.reg(14), kCode + 4);  // high half: PC + (offset_hi << 12)
  cpu.step();
  EXPECT_EQ(cpu.pc(), kCode + 0x1000);
  EXPECT_EQ(cpu.reg(14), (kCode + 4) | 1);
}

TEST_F(Thumb, BxAndMovIntoPc) {
  thumb({0x4708});  // bx r1 (to ARM)
  cpu.set_reg(1, 0x2000);
  cpu.step();
  EXPECT_FALSE(cpu.thumb());
  EXPECT_EQ(cpu.pc(), 0x2000u);
  thumb({0x468f});  // mov pc, r1 stays in Thumb
  cpu.set_reg(1, 0x3001);
  cpu.step();
  EXPECT_TRUE(cpu.thumb());
  EXPECT_EQ(cpu.pc(), 0x3000u);
}

class ThumbUndefined : public CpuTest, public ::testing::WithParamInterface<uint16_t> {};

TEST_P(ThumbUndefined, TakesTheUndefinedException) {
  cpu.set_cpsr(0x1f);
  thumb({GetParam()});
  cpu.step();
  EXPECT_EQ(cpu.mode(), Mode::Undefined);
  EXPECT_FALSE(cpu.thumb());
  EXPECT_EQ(cpu.pc(), 0x04u);
  EXPECT_EQ(cpu.reg(14), kCode + 2);
  EXPECT_EQ(cpu.spsr(), 0x1fu | psr::T);
}

INSTANTIATE_TEST_SUITE_P(Encodings, ThumbUndefined,
                         ::testing::Values(uint16_t(0xde00),    // b with condition 1110
                                           uint16_t(0xe800),    // BLX suffix (ARMv5)
                                           uint16_t(0xb100),    // 1011 0001 space
                                           uint16_t(0xbe00)));  // BKPT (ARMv5)

}  // namespace
}  // namespace cputest
