// ARM loads and stores: addressing modes, write-back, misaligned accesses,
// halfwords and signed loads, block transfers, swaps.

#include "cpu_fixture.h"

namespace cputest {
namespace {

// Memory around kData, by word.
constexpr uint32_t kWords[] = {0xcafef00d, 0x8badf00d, 0x11223344, 0x55667788, 0x99aabbcc};
constexpr uint32_t kFirst = kData - 8;

class ArmMemTest : public CpuTest {
 protected:
  ArmMemTest() {
    for (unsigned i = 0; i < 5; ++i) w32(kFirst + 4 * i, kWords[i]);
  }
};

struct SdtCase {
  const char* name;
  uint32_t op;
  uint32_t r0, r1, r2;
  uint32_t r0_out, r1_out;
  uint32_t check_addr = 0, check_word = 0;  // for stores
};

const SdtCase kSdtCases[] = {
    {"ldr offset", 0xe5910004, 0, kData, 0, 0x55667788, kData},
    {"ldr pre-indexed write-back", 0xe5310004, 0, kData, 0, 0x8badf00d, kData - 4},
    {"ldr post-indexed", 0xe4910004, 0, kData, 0, 0x11223344, kData + 4},
    {"ldr scaled register", 0xe7910102, 0, kData, 2, 0x99aabbcc, kData},
    {"ldr post negative scaled", 0xe6110102, 0, kData, 1, 0x11223344, kData - 4},
    {"ldr misaligned rotates", 0xe5910004, 0, kData + 1, 0, 0x88556677, kData + 1},
    {"ldrb", 0xe5d10001, 0, kData, 0, 0x33, kData},
    {"ldrt post-indexed", 0xe4b10004, 0, kData, 0, 0x11223344, kData + 4},
    {"ldrh", 0xe1d100b2, 0, kData, 0, 0x1122, kData},
    {"ldrh odd address rotates", 0xe1d100b2, 0, kData + 1, 0, 0x22000011, kData + 1},
    {"ldrh register pre write-back", 0xe13100b2, 0, kData, 4, 0xf00d, kData - 4},
    {"ldrsb post", 0xe0d100d1, 0, kData + 4, 0, 0xffffff88, kData + 5},
    {"ldrsh negative", 0xe1d100f0, 0, kData + 10, 0, 0xffff99aa, kData + 10},
    {"ldrsh odd address loads a signed byte", 0xe1d100f0, 0, kData + 11, 0, 0xffffff99, kData + 11},
    {"ldr into the base wins over write-back", 0xe5b11004, 0, kData, 0, 0, 0x55667788},
    {"str", 0xe5810004, 0x12345678, kData, 0, 0x12345678, kData, kData + 4, 0x12345678},
    {"str misaligned stores aligned", 0xe5810004, 0x12345678, kData + 2, 0, 0x12345678, kData + 2, kData + 4,
     0x12345678},
    {"strb pre write-back", 0xe5e10001, 0xab, kData, 0, 0xab, kData + 1, kData, 0x1122ab44},
    {"strh", 0xe1c100b6, 0xbeef, kData, 0, 0xbeef, kData, kData + 4, 0xbeef7788},
    {"strh odd address stores aligned", 0xe1c100b6, 0xbeef, kData + 1, 0, 0xbeef, kData + 1, kData + 4,
     0xbeef7788},
    {"str pc stores address + 12", 0xe581f000, 0, kData, 0, 0, kData, kData, kCode + 12},
};

class ArmSdt : public ArmMemTest, public ::testing::WithParamInterface<SdtCase> {};

TEST_P(ArmSdt, Transfers) {
  const SdtCase& c = GetParam();
  arm({c.op});
  cpu.set_reg(0, c.r0);
  cpu.set_reg(1, c.r1);
  cpu.set_reg(2, c.r2);
  cpu.step();
  EXPECT_EQ(cpu.reg(0), c.r0_out);
  EXPECT_EQ(cpu.reg(1), c.r1_out);
  if (c.check_addr) {
    EXPECT_EQ(r32(c.check_addr), c.check_word);
  }
  EXPECT_EQ(cpu.pc(), kCode + 4);
}

std::string name_of(const char* s) {
  std::string n = s;
  for (char& ch : n)
    if (!isalnum(static_cast<unsigned char>(ch))) ch = '_';
  return n;
}

INSTANTIATE_TEST_SUITE_P(Cases, ArmSdt, ::testing::ValuesIn(kSdtCases),
                         [](const auto& info) { return name_of(info.param.name); });

struct BdtCase {
  const char* name;
  uint32_t op;
  uint32_t r0, r1, r2;
  uint32_t r0_out, r1_out, r2_out;
  uint32_t check_addr = 0, check_word = 0;  // for stores
};

const BdtCase kBdtCases[] = {
    {"ldmia write-back", 0xe8b10005, 0, kData, 0, 0x11223344, kData + 8, 0x55667788},
    {"ldmib", 0xe9910005, 0, kData, 0, 0x55667788, kData, 0x99aabbcc},
    {"ldmda write-back", 0xe8310005, 0, kData, 0, 0x8badf00d, kData - 8, 0x11223344},
    {"ldmdb", 0xe9110005, 0, kData, 0, 0xcafef00d, kData, 0x8badf00d},
    {"ldm with the base in the list: loaded value wins", 0xe8b10003, 0, kData, 7, 0x11223344, 0x55667788, 7},
    {"stmia write-back", 0xe8a10005, 1, kData, 2, 1, kData + 8, 2, kData + 4, 2},
    {"stm base first in list stores the old base", 0xe8a10006, 0, kData, 5, 0, kData + 8, 5, kData, kData},
    {"stm base later in list stores the new base", 0xe9210003, 9, kData, 0, 9, kData - 8, 0, kData - 4,
     kData - 8},
    {"stm pc stores address + 12", 0xe8818001, 3, kData, 0, 3, kData, 0, kData + 4, kCode + 12},
    {"empty stm stores pc and moves the base by 64", 0xe8a10000, 0, kData, 0, 0, kData + 0x40, 0, kData,
     kCode + 12},
};

class ArmBdt : public ArmMemTest, public ::testing::WithParamInterface<BdtCase> {};

TEST_P(ArmBdt, Transfers) {
  const BdtCase& c = GetParam();
  arm({c.op});
  cpu.set_reg(0, c.r0);
  cpu.set_reg(1, c.r1);
  cpu.set_reg(2, c.r2);
  cpu.step();
  EXPECT_EQ(cpu.reg(0), c.r0_out);
  EXPECT_EQ(cpu.reg(1), c.r1_out);
  EXPECT_EQ(cpu.reg(2), c.r2_out);
  if (c.check_addr) {
    EXPECT_EQ(r32(c.check_addr), c.check_word);
  }
}

INSTANTIATE_TEST_SUITE_P(Cases, ArmBdt, ::testing::ValuesIn(kBdtCases),
                         [](const auto& info) { return name_of(info.param.name); });

using ArmMem = ArmMemTest;

TEST_F(ArmMem, EmptyLdmLoadsPcAndMovesTheBaseBy64) {
  w32(kData, 0x2000);
  arm({0xe8b10000});  // ldmia r1!, {}
  cpu.set_reg(1, kData);
  cpu.step();
  EXPECT_EQ(cpu.pc(), 0x2000u);
  EXPECT_EQ(cpu.reg(1), kData + 0x40);
}

TEST_F(ArmMem, LoadIntoPcBranchesWithoutChangingState) {
  w32(kData, 0x2001);
  arm({0xe591f000});  // ldr pc, [r1]
  cpu.set_reg(1, kData);
  cpu.step();
  EXPECT_EQ(cpu.pc(), 0x2000u);
  EXPECT_FALSE(cpu.thumb());
}

TEST_F(ArmMem, SBitTransfersTheUserBank) {
  cpu.set_cpsr(0x12 | psr::I);  // IRQ mode
  cpu.set_reg_banked(Mode::User, 13, 0x1111);
  cpu.set_reg_banked(Mode::User, 14, 0x2222);
  cpu.set_reg(13, kData);
  arm({0xe94d6000,    // stmdb sp, {sp, lr}^
       0xe8dd6000});  // ldmia sp, {sp, lr}^  (after the words are changed)
  cpu.step();
  EXPECT_EQ(r32(kData - 8), 0x1111u);
  EXPECT_EQ(r32(kData - 4), 0x2222u);
  EXPECT_EQ(cpu.reg(13), kData);  // no write-back, IRQ's own SP
  w32(kData, 0x3333);
  w32(kData + 4, 0x4444);
  cpu.step();
  EXPECT_EQ(cpu.reg_banked(Mode::User, 13), 0x3333u);
  EXPECT_EQ(cpu.reg_banked(Mode::User, 14), 0x4444u);
  EXPECT_EQ(cpu.reg(13), kData);
}

TEST_F(ArmMem, LdmWithPcAndSBitRestoresCpsr) {
  cpu.set_cpsr(0x13 | psr::I);  // Supervisor
  cpu.set_spsr(0x10 | psr::C);
  w32(kData, 42);
  w32(kData + 4, 0x2004);
  cpu.set_reg(13, kData);
  arm({0xe8fd8001});  // ldmia sp!, {r0, pc}^
  cpu.step();
  EXPECT_EQ(cpu.mode(), Mode::User);
  EXPECT_EQ(cpu.cpsr(), 0x10 | psr::C);
  EXPECT_EQ(cpu.reg(0), 42u);
  EXPECT_EQ(cpu.pc(), 0x2004u);
  EXPECT_EQ(cpu.reg_banked(Mode::Supervisor, 13), kData + 8);
}

TEST_F(ArmMem, SwapWordAndByte) {
  arm({0xe1010092,    // swp r0, r2, [r1]
       0xe1410092});  // swpb r0, r2, [r1]
  cpu.set_reg(1, kData);
  cpu.set_reg(2, 0xa5a5a5a5);
  cpu.step();
  EXPECT_EQ(cpu.reg(0), 0x11223344u);
  EXPECT_EQ(r32(kData), 0xa5a5a5a5u);
  cpu.set_reg(2, 0x77);
  cpu.step();
  EXPECT_EQ(cpu.reg(0), 0xa5u);
  EXPECT_EQ(r32(kData), 0xa5a5a577u);
}

}  // namespace
}  // namespace cputest
