#include <gtest/gtest.h>

#include <vector>

#include "clocked_chip.h"

namespace vboard::soc::test {
namespace {

enum : uint32_t { PLLCON = 0x0, CLKCON = 0x4, CLKSLOW = 0x8, LOCKTIME = 0xc };

struct ClockTest : ::testing::Test {
  ClockedChip chip;
  ClockPower& clk = chip.clock;
  uint32_t rd(uint32_t off) { return clk.read(off, Width::Word, false); }
  void wr(uint32_t off, uint32_t v) { clk.write(off, v, Width::Word); }
};

TEST_F(ClockTest, ResetValues) {
  EXPECT_EQ(rd(PLLCON), 0x38080u);
  EXPECT_EQ(rd(CLKCON), 0x7ff8u);
  EXPECT_EQ(rd(CLKSLOW), 0x9u);
  EXPECT_EQ(rd(LOCKTIME), 0xfffu);
  EXPECT_EQ(clk.mclk_hz(), 51'200'000u);  // (56+8) * 8 MHz / (8+2)
}

TEST_F(ClockTest, MclkFromPllAndSlowMode) {
  struct Case { uint32_t pllcon, clkslow; uint64_t mclk; Picos cycle_ps; };
  const Case cases[] = {
      {0x38021, 0x8, 64'000'000, 15625},     // the firmware's setting
      {0x38022, 0x8, 32'000'000, 31250},
      {0x38080, 0x9, 51'200'000, 19531},     // reset; 19531.25 ps rounded
      {0x28011, 0x0, 64'000'000, 15625},     // (40+8) * 8 MHz / (3 * 2)
      {0x38021, 0x18, 500'000, 2'000'000},   // slow mode, SLOW_VAL 8
      {0x38021, 0x10, 8'000'000, 125'000},   // slow mode, SLOW_VAL 0: Fin
      {0x38021, 0x38, 500'000, 2'000'000},   // slow mode with the PLL off
  };
  for (const Case& c : cases) {
    wr(CLKSLOW, c.clkslow);
    wr(PLLCON, c.pllcon);
    EXPECT_EQ(clk.mclk_hz(), c.mclk) << std::hex << c.pllcon << " " << c.clkslow;
    EXPECT_EQ(chip.sched.cycle_ps(), c.cycle_ps) << std::hex << c.pllcon << " " << c.clkslow;
  }
}

// The virtual clock goes on without a jump across a change of MCLK.
TEST_F(ClockTest, CycleLengthChangesFromNowOn) {
  wr(PLLCON, 0x38021);
  chip.bus.cycles += 64'000;  // 1 ms at 64 MHz
  Picos t = chip.sched.now();
  EXPECT_EQ(t, kMs);
  wr(PLLCON, 0x38022);
  EXPECT_EQ(chip.sched.now(), t);
  chip.bus.cycles += 32'000;
  EXPECT_EQ(chip.sched.now(), 2 * kMs);
}

TEST_F(ClockTest, ListenersHearMclkAndGateChangesOnly) {
  std::vector<uint64_t> heard;
  clk.add_listener([&](uint64_t old) { heard.push_back(old); });
  wr(PLLCON, 0x38021);           // 51.2 -> 64 MHz
  wr(PLLCON, 0x38021);           // same value: nothing
  wr(CLKCON, 0x7ff8);            // same gates: nothing
  wr(CLKCON, 0x7ff8 & ~0x8u);    // timer gated
  wr(LOCKTIME, 0x100);
  ASSERT_EQ(heard.size(), 2u);
  EXPECT_EQ(heard[0], 51'200'000u);
  EXPECT_EQ(heard[1], 64'000'000u);
  EXPECT_FALSE(clk.enabled(kClkTimer));
  EXPECT_TRUE(clk.enabled(kClkUart0));
}

// The idle bit halts the core until an interrupt; it stays set, so software
// clears it (a write that keeps it set sleeps again).
TEST_F(ClockTest, IdleBitHaltsUntilAnInterrupt) {
  FakeCore core;
  clk.attach(&FakeCore::kOps, core.handle());
  chip.intc.attach(&FakeCore::kOps, core.handle());
  chip.intc.write(0x0, 0x1, Width::Word);
  chip.intc.write(0xc, 0, Width::Word);
  wr(CLKCON, rd(CLKCON) | 0x4);
  EXPECT_TRUE(core.halted);
  EXPECT_EQ(rd(CLKCON), 0x7ffcu);
  chip.intc.request(kIntTICK);
  EXPECT_FALSE(core.halted);
  EXPECT_EQ(rd(CLKCON), 0x7ffcu);
  chip.intc.write(0x24, 1u << kIntTICK, Width::Word);  // I_ISPC: the request served
  wr(CLKCON, rd(CLKCON) | 0x100);  // a read-modify-write with the bit still set
  EXPECT_TRUE(core.halted);
  chip.intc.request(kIntTICK);
  wr(CLKCON, rd(CLKCON) & ~0x4u);  // cleared by hand: no sleep
  EXPECT_FALSE(core.halted);
  EXPECT_EQ(rd(CLKCON), 0x7ff8u);
}

}  // namespace
}  // namespace vboard::soc::test
