#include <gtest/gtest.h>

#include "clocked_chip.h"
#include "vboard/soc/watchdog.h"

namespace vboard::soc::test {
namespace {

enum : uint32_t { WTCON = 0x0, WTDAT = 0x4, WTCNT = 0x8 };

struct WatchdogTest : ::testing::Test {
  ClockedChip chip;
  Watchdog wdt{chip.ctx};
  int resets = 0;
  WatchdogTest() { wdt.set_reset_callback([this] { ++resets; }); }
  uint32_t rd(uint32_t off) { return wdt.read(off, Width::Word, false); }
  void wr(uint32_t off, uint32_t v) { wdt.write(off, v, Width::Word); }
};

// From reset the watchdog runs (prescaler 128, 1/16) and resets the board
// after 0x8000 counts unless software stops it.
TEST_F(WatchdogTest, RunsFromResetAndResetsTheBoard) {
  EXPECT_EQ(rd(WTCON), 0x8021u);
  EXPECT_EQ(rd(WTDAT), 0x8000u);
  EXPECT_EQ(rd(WTCNT), 0x8000u);
  Picos timeout = Picos(0x8000) * 129 * 16 * chip.sched.cycle_ps();
  chip.advance_to(timeout - chip.sched.cycle_ps());
  EXPECT_EQ(resets, 0);
  chip.advance_to(timeout);
  EXPECT_EQ(resets, 1);
  EXPECT_FALSE(chip.intc.pending() & (1u << kIntWDT)) << "interrupt not enabled at reset";
}

TEST_F(WatchdogTest, StoppedByTheFirmwareNeverFires) {
  wr(WTCON, 0);
  chip.advance(10'000 * kMs);
  EXPECT_EQ(resets, 0);
  EXPECT_EQ(chip.sched.pending(), 0u);
}

// Interrupt only: 40 kHz (64 MHz / 100 / 16), WTCNT 40000 then WTDAT 20000.
TEST_F(WatchdogTest, InterruptModeReloadsWtdat) {
  chip.pll_64mhz();
  wr(WTCON, 0);
  wr(WTDAT, 20000);
  wr(WTCNT, 40000);
  wr(WTCON, (99u << 8) | 0x20 | 0x4);
  Picos start = chip.sched.now();
  chip.advance(500 * kMs);
  EXPECT_EQ(rd(WTCNT), 20000u);
  EXPECT_EQ(chip.next_request(kIntWDT, 10'000 * kMs) - start, 1000 * kMs);
  EXPECT_EQ(chip.next_request(kIntWDT, 10'000 * kMs) - start, 1500 * kMs);
  chip.advance(250 * kMs);
  wr(WTCNT, 40000);  // software services the watchdog while it runs
  EXPECT_EQ(rd(WTCNT), 40000u);
  EXPECT_EQ(chip.next_request(kIntWDT, 10'000 * kMs) - start, 2750 * kMs);
  EXPECT_EQ(resets, 0);
}

TEST_F(WatchdogTest, ClockSelectDivides) {
  chip.pll_64mhz();
  struct Case { uint32_t select; Picos tick; };
  const Case cases[] = {{0, 16 * 15625}, {1, 32 * 15625}, {2, 64 * 15625}, {3, 128 * 15625}};
  for (const Case& c : cases) {
    wr(WTCON, 0x20 | (c.select << 3));
    EXPECT_EQ(wdt.tick_ps(), c.tick) << c.select;
  }
}

}  // namespace
}  // namespace vboard::soc::test
