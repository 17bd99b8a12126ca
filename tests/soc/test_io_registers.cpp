// Port registers read back what was written, from reset on, and narrow
// writes change only their own lane of what the register holds.

#include <gtest/gtest.h>

#include <string>

#include "block_fixture.h"
#include "vboard/soc/io_ports.h"

namespace vboard::soc {
namespace {

using testing::Chip;
using Drive = IoPorts::Drive;

struct IoRegistersTest : ::testing::Test {
  Chip chip;
  IoPorts io{chip.ctx};
  uint32_t reg(uint32_t off) { return io.read(off, Width::Word, false); }
  void set(uint32_t off, uint32_t v, Width w = Width::Word) { io.write(off, v, w); }
};

TEST_F(IoRegistersTest, ConfigurationRegistersReadBackFromReset) {
  struct Case {
    const char* name;
    uint32_t off, reset, mask;
  } cases[] = {
      {"PCONA", IoPorts::kPCONA, 0x3ff, 0x3ff},           {"PCONB", IoPorts::kPCONB, 0x7ff, 0x7ff},
      {"PCONC", IoPorts::kPCONC, 0xaaaaaaaa, 0xffffffff}, {"PUPC", IoPorts::kPUPC, 0, 0xffff},
      {"PCOND", IoPorts::kPCOND, 0, 0xffff},               {"PUPD", IoPorts::kPUPD, 0, 0xff},
      {"PCONE", IoPorts::kPCONE, 0, 0x3ffff},              {"PUPE", IoPorts::kPUPE, 0, 0xff},
      {"PCONF", IoPorts::kPCONF, 0, 0x3fffff},             {"PUPF", IoPorts::kPUPF, 0, 0x1ff},
      {"PCONG", IoPorts::kPCONG, 0, 0xffff},               {"PUPG", IoPorts::kPUPG, 0, 0xff},
      {"SPUCR", IoPorts::kSPUCR, 0x4, 0x7},                {"EXTINT", IoPorts::kEXTINT, 0, 0x77777777},
  };
  for (const Case& c : cases) EXPECT_EQ(reg(c.off), c.reset) << c.name;
  for (const Case& c : cases) {
    set(c.off, 0xffffffff);
    EXPECT_EQ(reg(c.off), c.mask) << c.name;
    set(c.off, 0);
    EXPECT_EQ(reg(c.off), 0u) << c.name;
  }
}

TEST_F(IoRegistersTest, PortAConfigurationChangesAreReported) {
  std::string seen;
  io.set_output_listener([&](char p) { seen += p; });
  set(IoPorts::kPCONA, 0x0);
  set(IoPorts::kPUPC, 0x0);
  EXPECT_EQ(seen, "A");
}

TEST_F(IoRegistersTest, NarrowWritesReplaceOnlyTheirLane) {
  // EXTINTPND: a byte in the upper lanes clears nothing.
  set(IoPorts::kPCONG, 0xf000);
  set(IoPorts::kEXTINT, 0x22000000);
  io.drive_pin('G', 6, Drive::Low);
  io.drive_pin('G', 7, Drive::Low);
  ASSERT_EQ(reg(IoPorts::kEXTINTPND), 0xcu);
  set(IoPorts::kEXTINTPND + 1, 0x00, Width::Byte);
  set(IoPorts::kEXTINTPND + 2, 0x00, Width::Half);
  EXPECT_EQ(reg(IoPorts::kEXTINTPND), 0xcu);
  set(IoPorts::kEXTINTPND, 0x4, Width::Byte);
  EXPECT_EQ(reg(IoPorts::kEXTINTPND), 0x8u);

  // A data register keeps its latch in the other lanes, not the levels its
  // input pins read.
  set(IoPorts::kPCONC, 0);  // inputs
  set(IoPorts::kPDATC, 0xffff);
  io.drive_pin('C', 0, Drive::Low);
  set(IoPorts::kPDATC + 1, 0x12, Width::Byte);
  set(IoPorts::kPCONC, 0x55555555);  // outputs: the latch shows
  EXPECT_EQ(reg(IoPorts::kPDATC), 0x12ffu);
}

}  // namespace
}  // namespace vboard::soc
