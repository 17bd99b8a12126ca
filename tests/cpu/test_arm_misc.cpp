// ARM PSR transfers, multiplies, branches and undefined encodings.

#include "cpu_fixture.h"

namespace cputest {
namespace {

std::string name_of(const char* s) {
  std::string n = s;
  for (char& ch : n)
    if (!isalnum(static_cast<unsigned char>(ch))) ch = '_';
  return n;
}

struct MsrCase {
  const char* name;
  uint32_t cpsr_in;
  uint32_t op;
  uint32_t r1;
  uint32_t cpsr_out;
  uint32_t spsr_out;  // of the mode after the instruction
};

constexpr uint32_t kSvc = 0x13 | psr::I | psr::F;
constexpr uint32_t kSpsr0 = 0x10;

const MsrCase kMsrCases[] = {
    {"flags only", kSvc, 0xe128f001, 0xf00000ff, kSvc | 0xf0000000, kSpsr0},
    {"flags and control switch mode", kSvc, 0xe129f001, 0x60000012, 0x60000012, 0},
    {"user mode changes only the flags", 0x10, 0xe129f001, 0x900000d3, 0x90000010, 0},
    {"immediate control field", kSvc, 0xe321f01f, 0, 0x1f, 0},
    {"msr never sets T", kSvc, 0xe129f001, 0xd3 | psr::T, 0xd3, kSpsr0},
    {"spsr all fields", kSvc, 0xe16ff001, 0x12345678, kSvc, 0x12345678},
    {"spsr flags immediate", kSvc, 0xe368f20f, 0, kSvc, kSpsr0 | 0xf0000000},
};

class ArmMsr : public CpuTest, public ::testing::WithParamInterface<MsrCase> {};

TEST_P(ArmMsr, WritesMaskedFields) {
  const MsrCase& c = GetParam();
  cpu.set_spsr_banked(Mode::Supervisor, kSpsr0);
  cpu.set_cpsr(c.cpsr_in);
  arm({c.op});
  cpu.set_reg(1, c.r1);
  cpu.step();
  EXPECT_EQ(cpu.cpsr(), c.cpsr_out);
  EXPECT_EQ(cpu.spsr(), c.spsr_out);
}

INSTANTIATE_TEST_SUITE_P(Cases, ArmMsr, ::testing::ValuesIn(kMsrCases),
                         [](const auto& info) { return name_of(info.param.name); });

using ArmMisc = CpuTest;

TEST_F(ArmMisc, MrsReadsCpsrAndSpsr) {
  cpu.set_cpsr(0x60000013);
  cpu.set_spsr(0x80000010);
  arm({0xe10f0000, 0xe14f1000});  // mrs r0, cpsr; mrs r1, spsr
  cpu.step();
  cpu.step();
  EXPECT_EQ(cpu.reg(0), 0x60000013u);
  EXPECT_EQ(cpu.reg(1), 0x80000010u);
}

TEST_F(ArmMisc, ModeSwitchSwapsBanks) {
  // r8..r14 banked for FIQ, r13..r14 for IRQ; r0..r7 shared.
  cpu.set_cpsr(0xd3);
  for (unsigned n = 0; n < 15; ++n) cpu.set_reg(n, 100 + n);
  cpu.set_cpsr(0xd1);  // FIQ
  for (unsigned n = 8; n < 15; ++n) EXPECT_EQ(cpu.reg(n), 0u) << n;
  cpu.set_reg(8, 800);
  cpu.set_reg(13, 1300);
  cpu.set_cpsr(0xd2);  // IRQ
  EXPECT_EQ(cpu.reg(8), 108u);
  EXPECT_EQ(cpu.reg(13), 0u);
  EXPECT_EQ(cpu.reg(0), 100u);
  cpu.set_cpsr(0xd3);
  EXPECT_EQ(cpu.reg(13), 113u);
  EXPECT_EQ(cpu.reg_banked(Mode::Fiq, 8), 800u);
  EXPECT_EQ(cpu.reg_banked(Mode::Fiq, 13), 1300u);
  EXPECT_EQ(cpu.reg_banked(Mode::User, 8), 108u);
  EXPECT_EQ(cpu.reg_banked(Mode::System, 13), 0u);
}

struct MulCase {
  const char* name;
  uint32_t op;
  uint32_t r0, r1, r2, r3;
  uint32_t r0_out, r1_out;
  unsigned nzcv_out;  // from nzcv 0b0011 (C and V must survive)
};

const MulCase kMulCases[] = {
    {"mul", 0xe0000291, 0, 7, 6, 0, 42, 7, 0x3},
    {"mla", 0xe0203291, 0, 7, 6, 8, 50, 7, 0x3},
    {"muls zero", 0xe0100291, 1, 0, 6, 0, 0, 0, 0x7},
    {"umull", 0xe0810392, 0, 0, 0xffffffff, 2, 0xfffffffe, 1, 0x3},
    {"umlal", 0xe0a10392, 5, 1, 0xffffffff, 2, 3, 3, 0x3},
    {"smull", 0xe0c10392, 0, 0, 0xffffffff, 2, 0xfffffffe, 0xffffffff, 0x3},
    {"smlals negative", 0xe0f10392, 0, 0, 0xffffffff, 2, 0xfffffffe, 0xffffffff, 0xb},
};

class ArmMul : public CpuTest, public ::testing::WithParamInterface<MulCase> {};

TEST_P(ArmMul, Results) {
  const MulCase& c = GetParam();
  arm({c.op});
  cpu.set_reg(0, c.r0);
  cpu.set_reg(1, c.r1);
  cpu.set_reg(2, c.r2);
  cpu.set_reg(3, c.r3);
  flags(0x3);
  cpu.step();
  EXPECT_EQ(cpu.reg(0), c.r0_out);
  EXPECT_EQ(cpu.reg(1), c.r1_out);
  EXPECT_EQ(nzcv(), c.nzcv_out);
}

INSTANTIATE_TEST_SUITE_P(Cases, ArmMul, ::testing::ValuesIn(kMulCases),
                         [](const auto& info) { return name_of(info.param.name); });

TEST_F(ArmMisc, BranchAndLink) {
  arm({0xeb000002});  // bl .+16
  cpu.step();
  EXPECT_EQ(cpu.pc(), kCode + 16);
  EXPECT_EQ(cpu.reg(14), kCode + 4);
  arm({0xeafffffe});  // b . (offset -8 from pc+8)
  cpu.step();
  EXPECT_EQ(cpu.pc(), kCode);
}

TEST_F(ArmMisc, BxEntersThumbAndFailedConditionSkips) {
  arm({0x112fff11, 0xe12fff11});  // bxne r1; bx r1
  cpu.set_reg(1, 0x2001);
  flags(0x4);  // Z: ne fails
  cpu.step();
  EXPECT_EQ(cpu.pc(), kCode + 4);
  cpu.step();
  EXPECT_TRUE(cpu.thumb());
  EXPECT_EQ(cpu.pc(), 0x2000u);
}

TEST_F(ArmMisc, NeverConditionDoesNotExecute) {
  arm({0xf3a00001});  // mov r0, #1 with condition NV
  cpu.set_reg(0, 0);
  cpu.step();
  EXPECT_EQ(cpu.reg(0), 0u);
  EXPECT_EQ(cpu.pc(), kCode + 4);
}

class ArmUndefined : public CpuTest, public ::testing::WithParamInterface<uint32_t> {};

TEST_P(ArmUndefined, TakesTheUndefinedException) {
  cpu.set_cpsr(0x10);  // User, interrupts enabled
  arm({GetParam()});
  cpu.step();
  EXPECT_EQ(cpu.mode(), Mode::Undefined);
  EXPECT_EQ(cpu.pc(), 0x04u);
  EXPECT_EQ(cpu.reg(14), kCode + 4);
  EXPECT_EQ(cpu.spsr(), 0x10u);
  EXPECT_EQ(cpu.cpsr() & (psr::I | psr::F | psr::T), psr::I);
}

INSTANTIATE_TEST_SUITE_P(Encodings, ArmUndefined,
                         ::testing::Values(0xee010f10u,   // mcr p15
                                           0xed900100u,   // ldc p1
                                           0xee010102u,   // cdp p1
                                           0xe7f000f0u,   // architecturally undefined
                                           0xe1c000d0u,   // ldrd (ARMv5E) is not there
                                           0xe16f0f11u)); // clz (ARMv5) is not there

}  // namespace
}  // namespace cputest
