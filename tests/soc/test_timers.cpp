#include <gtest/gtest.h>

#include "clocked_chip.h"
#include "vboard/soc/pwm_timers.h"

namespace vboard::soc::test {
namespace {

enum : uint32_t { TCFG0 = 0x00, TCFG1 = 0x04, TCON = 0x08 };
constexpr uint32_t kTcntb[6] = {0x0c, 0x18, 0x24, 0x30, 0x3c, 0x48};
constexpr uint32_t kTcnto[6] = {0x14, 0x20, 0x2c, 0x38, 0x44, 0x4c};
constexpr unsigned kTconShift[6] = {0, 8, 12, 16, 20, 24};
constexpr IntSource kSrc[6] = {kIntTIMER0, kIntTIMER1, kIntTIMER2, kIntTIMER3, kIntTIMER4, kIntTIMER5};

struct TimersTest : ::testing::Test {
  ClockedChip chip;
  PwmTimers timers{chip.ctx};

  TimersTest() { chip.pll_64mhz(); }
  uint32_t rd(uint32_t off) { return timers.read(off, Width::Word, false); }
  void wr(uint32_t off, uint32_t v) { timers.write(off, v, Width::Word); }
  void field(uint32_t off, unsigned shift, uint32_t mask, uint32_t v) {
    wr(off, (rd(off) & ~(mask << shift)) | (v << shift));
  }
  // The firmware's way: prescaler, divider, count, manual update, start.
  void arm(unsigned n, unsigned prescaler, unsigned mux, uint32_t count, bool reload) {
    field(TCFG0, 8 * (n / 2), 0xff, prescaler);
    field(TCFG1, 4 * n, 0xf, mux);
    wr(kTcntb[n], count);
    uint32_t r = reload ? (n == 5 ? 4 : 8) : 0;
    field(TCON, kTconShift[n], 0xf, r | 2);
    field(TCON, kTconShift[n], 0xf, r | 1);
  }
  Picos next(unsigned n, Picos limit = 100'000 * kMs) { return chip.next_request(kSrc[n], limit); }
};

// A count of N takes N+1 timer clocks: N down to 0, then the reload.
constexpr Picos kWheelPeriod = 11251 * 64 * kUs;  // TCNTB 11250 at 64 us: 720.064 ms

// Timer 4 as the wheel runs it: prescaler 255, 1/16, 11250 counts of 64 us.
TEST_F(TimersTest, Timer4ReloadsEvery11251TicksOf64us) {
  arm(4, 255, 3, 11250, true);
  Picos start = chip.sched.now();
  for (Picos k = 1; k <= 5; ++k) EXPECT_EQ(next(4) - start, k * kWheelPeriod);
}

TEST_F(TimersTest, PeriodIsCountPlusOneTimerClocks) {
  struct Case { unsigned n, prescaler, mux; uint32_t count; Picos tick; };
  const Case cases[] = {
      {3, 0, 0, 32000, 31'250},        // 1/1/2: 32 MHz
      {3, 63, 4, 31250, 32 * kUs},     // 1/64/32: 31.25 kHz
      {0, 49, 4, 4000, 25 * kUs},      // 40 kHz
      {0, 4, 4, 36363, 2'500'000},     // 400 kHz
      {0, 0, 3, 39603, 250'000},       // 4 MHz
      {1, 1, 1, 1000, 125'000},        // 1/2/4: 8 MHz
      {2, 7, 2, 100, 1 * kUs},         // 1/8/8: 1 MHz
      {5, 255, 3, 469, 64 * kUs},      // the button debounce
  };
  for (const Case& c : cases) {
    ClockedChip ch;
    ch.pll_64mhz();
    PwmTimers t(ch.ctx);
    t.write(TCFG0, c.prescaler << (8 * (c.n / 2)), Width::Word);
    t.write(TCFG1, c.mux << (4 * c.n), Width::Word);
    t.write(kTcntb[c.n], c.count, Width::Word);
    t.write(TCON, 2u << kTconShift[c.n], Width::Word);
    t.write(TCON, 1u << kTconShift[c.n], Width::Word);
    Picos start = ch.sched.now();
    EXPECT_EQ(ch.next_request(kSrc[c.n], 10'000 * kMs) - start, (c.count + 1) * c.tick)
        << "timer " << c.n << " count " << c.count;
  }
}

// Timer 3 as the stopwatch: 10 kHz, started at 65535, read as elapsed ticks.
TEST_F(TimersTest, Timer3StopwatchCountsAt10kHz) {
  arm(3, 199, 4, 0xffff, false);
  EXPECT_EQ(timers.tick_ps(3), 100 * kUs);
  EXPECT_EQ(rd(kTcnto[3]), 0xffffu) << "the loaded count is visible at once";
  chip.advance(123'456 * kUs);  // 1234.56 ticks
  EXPECT_EQ(rd(kTcnto[3]), 0xffffu - 1234);
  field(TCON, 16, 1, 0);  // stop
  chip.advance(50 * kMs);
  EXPECT_EQ(static_cast<uint16_t>(~rd(kTcnto[3])), 1234u);
  // Runs out at 6.5536 s (65536 ticks) and stays at 0, with one interrupt.
  arm(3, 199, 4, 0xffff, false);
  Picos start = chip.sched.now();
  EXPECT_EQ(next(3) - start, 6'553'600 * kUs);
  chip.advance(10'000 * kMs);
  EXPECT_EQ(rd(kTcnto[3]), 0u);
  EXPECT_FALSE(chip.intc.pending() & (1u << kIntTIMER3));
  EXPECT_EQ(static_cast<uint16_t>(~rd(kTcnto[3])), 65535u);
}

TEST_F(TimersTest, AutoReloadCountsDownFromTcntbAgain) {
  arm(0, 199, 4, 10, true);  // 100 us ticks
  struct Case { Picos at; uint32_t count; };
  // 10 .. 0, each for one tick, then 10 again: 11 ticks a period.
  const Case cases[] = {{0, 10},           {99 * kUs, 10},   {100 * kUs, 9},   {950 * kUs, 1},
                        {1000 * kUs, 0},   {1099 * kUs, 0},  {1100 * kUs, 10}, {1150 * kUs, 10},
                        {1200 * kUs, 9},   {2200 * kUs, 10}};
  Picos start = chip.sched.now();
  for (const Case& c : cases) {
    chip.advance_to(start + c.at);
    EXPECT_EQ(rd(kTcnto[0]), c.count) << c.at;
  }
}

// A new TCNTB takes effect at the next reload, or at once by manual update.
TEST_F(TimersTest, NewCountAppliesAtReloadOrManualUpdate) {
  arm(4, 255, 3, 11250, true);
  Picos start = chip.sched.now();
  wr(kTcntb[4], 5625);
  EXPECT_EQ(next(4) - start, kWheelPeriod);
  EXPECT_EQ(next(4) - start, kWheelPeriod + 5626 * 64 * kUs);
  chip.advance_to(start + 1200 * kMs);
  wr(kTcntb[4], 11250);
  field(TCON, 20, 0xf, 0xa);
  field(TCON, 20, 0xf, 0x9);
  EXPECT_EQ(next(4) - start, 1200 * kMs + kWheelPeriod) << "a full new period after the load";
}

// A read-modify-write of TCFG0 for timer 3 leaves timer 4's phase alone.
TEST_F(TimersTest, OtherTimersFieldsDoNotDisturbARunningTimer) {
  arm(4, 255, 3, 11250, true);
  Picos start = chip.sched.now();
  chip.advance(300 * kMs);
  arm(3, 199, 4, 0xffff, false);
  field(TCFG0, 8, 0xff, 0);
  field(TCFG1, 12, 0xf, 0);
  EXPECT_EQ(next(4) - start, kWheelPeriod);
}

TEST_F(TimersTest, PllChangeRetimesTheCountInProgress) {
  arm(4, 255, 3, 11250, true);
  Picos start = chip.sched.now();
  chip.advance(360 * kMs);
  chip.clock.write(0x0, 0x38022, Width::Word);  // 32 MHz
  EXPECT_EQ(chip.clock.mclk_hz(), 32'000'000u);
  EXPECT_EQ(rd(kTcnto[4]), 5625u);
  // The other 5626 ticks at half speed, then whole periods at half speed.
  EXPECT_EQ(next(4) - start, 360 * kMs + 5626 * 128 * kUs);
  EXPECT_EQ(next(4) - start, 360 * kMs + 5626 * 128 * kUs + 2 * kWheelPeriod);
}

TEST_F(TimersTest, GatedClockStopsCountingButKeepsRegisters) {
  arm(4, 255, 3, 11250, true);
  Picos start = chip.sched.now();
  chip.advance(360 * kMs);
  uint32_t clkcon = chip.clock.read(0x4, Width::Word, false);
  chip.clock.write(0x4, clkcon & ~(1u << kClkTimer), Width::Word);
  chip.advance(100 * kMs);
  EXPECT_EQ(rd(kTcnto[4]), 5625u);
  wr(kTcntb[5], 1234);
  EXPECT_EQ(rd(kTcntb[5]), 1234u);
  chip.clock.write(0x4, clkcon, Width::Word);
  EXPECT_EQ(next(4) - start, 460 * kMs + 5626 * 64 * kUs);
}

// A count of 0 interrupts after one timer clock (and, reloading 0, at every
// clock); loaded and left stopped it does nothing.
TEST_F(TimersTest, CountOfZero) {
  wr(TCON, 0x02222202);
  wr(TCON, 0);
  chip.advance(100 * kMs);
  EXPECT_EQ(chip.intc.pending(), 0u);
  arm(4, 255, 3, 0, true);
  Picos start = chip.sched.now();
  for (Picos k = 1; k <= 3; ++k) EXPECT_EQ(next(4) - start, k * 64 * kUs);
}

// The timer selected for DMA requests DMA instead of interrupting.
TEST_F(TimersTest, DmaSelectedTimerRaisesNoInterrupt) {
  arm(4, 255, 3, 11250, true);
  field(TCFG1, 24, 0xf, 5);  // timer 4
  Picos start = chip.sched.now();
  EXPECT_EQ(next(4, start + 1000 * kMs), kNever);
  field(TCFG1, 24, 0xf, 0);
  EXPECT_EQ(next(4) - start, 2 * kWheelPeriod);
}

TEST_F(TimersTest, ResetAndRegisterWidths) {
  for (uint32_t off = 0; off < PwmTimers::kSize; off += 4) EXPECT_EQ(rd(off), 0u) << off;
  wr(kTcntb[2], 0x12345);
  EXPECT_EQ(rd(kTcntb[2]), 0x2345u);
  wr(TCON, 0xffffffff);
  EXPECT_EQ(rd(TCON), 0x07ffff1fu);
  wr(kTcnto[2], 77);
  EXPECT_EQ(rd(kTcnto[2]), 0x2345u) << "TCNTO is read-only (the manual update loaded TCNTB)";
}

}  // namespace
}  // namespace vboard::soc::test
