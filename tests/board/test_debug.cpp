// What a debugger relies on: breakpoints hold wherever a run's slices end
// and under idle skip, a single step can leave a pending interrupt waiting,
// and the signals a trace reads follow the board.

#include <gtest/gtest.h>

#include "ev40_paths.h"
#include "vboard/board/board.h"
#include "vboard/cpu/arm7tdmi.h"

namespace vboard::board {
namespace {

constexpr Picos kMs = soc::kPicosPerSecond / 1000;
constexpr Picos kCycle = 15625;  // at 64 MHz
const char* const kWheel = EV40_ARM_TESTS_DIR "/wheel_probe.elf";

class Debug : public ::testing::TestWithParam<Picos> {};

// The first revolution falls at 49.98 ms. Runs of any slice length stop
// at its breakpoint exactly once, however the slices fall on it.
TEST_P(Debug, ABreakpointStopsOnceWhateverTheSlices) {
  for (bool idle : {true, false}) {
    BoardConfig cfg;
    cfg.idle_skip = idle;
    Board b(cfg);
    b.load_elf(kWheel);
    ASSERT_EQ(b.run_for(49 * kMs).end, RunEnd::Duration);
    const uint32_t bp = b.symbol("on_revolution")->addr;
    b.cpu().add_breakpoint(bp);
    int stops = 0;
    while (b.now() < 51 * kMs) {
      RunResult r = b.run_for(GetParam());
      if (r.end == RunEnd::Breakpoint) {
        ++stops;
        EXPECT_EQ(b.cpu().pc(), bp);
        EXPECT_EQ(b.cpu().reg(0), 1u);  // n, the first revolution
      } else {
        ASSERT_EQ(r.end, RunEnd::Duration) << r.message;
      }
    }
    EXPECT_EQ(stops, 1) << (idle ? "with" : "without") << " idle skip";
    EXPECT_EQ(b.read32(b.symbol("revs")->addr), 1u);
  }
}

INSTANTIATE_TEST_SUITE_P(Slices, Debug, ::testing::Values(kCycle, 3 * kCycle, 1000 * kCycle, 10 * kMs));

// A breakpoint in the idle loop stops every pass: idle skip does not jump
// over it.
TEST(DebugIdle, ABreakpointInTheIdleLoopStopsEachPass) {
  Board b;
  b.load_elf(kWheel);
  ASSERT_EQ(b.run_for(10 * kMs).end, RunEnd::Duration);
  const uint32_t loop = b.cpu().pc();  // in main's loop, waiting
  b.cpu().add_breakpoint(loop);
  uint64_t c0 = b.cpu().cycles(), pass = 0;
  for (int i = 0; i < 5; ++i) {
    ASSERT_EQ(b.run_for(10 * kMs).end, RunEnd::Breakpoint);
    EXPECT_EQ(b.cpu().pc(), loop);
    uint64_t c = b.cpu().cycles();
    if (i > 0) {
      if (pass == 0) pass = c - c0;
      EXPECT_EQ(c - c0, pass);  // one pass of the loop, not thousands
    }
    c0 = c;
  }
  EXPECT_LT(pass, 100u);
}

// The same loop reads `sleepy` each pass: a read watchpoint on it stops
// every pass too, and a write watchpoint on `revs` stops at the timer's
// store, not past it.
TEST(DebugIdle, AWatchpointInTheIdleLoopStopsEachPassAndAtItsStore) {
  Board b;
  b.load_elf(kWheel);
  ASSERT_EQ(b.run_for(10 * kMs).end, RunEnd::Duration);
  const auto sleepy = b.symbol("sleepy"), revs = b.symbol("revs");
  ASSERT_TRUE(sleepy && revs);
  b.cpu().add_watchpoint(sleepy->addr, 4, cpu::kWatchRead);
  uint64_t c0 = b.cpu().cycles();
  for (int i = 0; i < 5; ++i) {
    ASSERT_EQ(b.run_for(10 * kMs).end, RunEnd::Watchpoint);
    EXPECT_EQ(b.cpu().watch_address(), sleepy->addr);
    EXPECT_FALSE(b.cpu().watch_was_write());
    EXPECT_LT(b.cpu().cycles() - c0, 100u) << "pass " << i;
    c0 = b.cpu().cycles();
  }
  b.cpu().remove_watchpoint(sleepy->addr, 4, cpu::kWatchRead);
  b.cpu().add_watchpoint(revs->addr, 4, cpu::kWatchWrite);
  RunResult r = b.run_for(100 * kMs);
  ASSERT_EQ(r.end, RunEnd::Watchpoint);
  EXPECT_TRUE(b.cpu().watch_was_write());
  EXPECT_EQ(b.read32(revs->addr), 1u);
  // Timer 4's first period ends at 49.98 ms; the handler stores soon after.
  EXPECT_GT(b.now(), 49 * kMs);
  EXPECT_LT(b.now(), 51 * kMs);
}

TEST(DebugStep, AStepCanLeaveAPendingInterruptWaiting) {
  Board b;
  b.load_elf(kWheel);
  // Up to the timer's first underflow: the core's IRQ input is high, the
  // interrupt not yet taken.
  RunResult r = b.run_until([&] { return b.signals().irq; }, 100 * kMs);
  ASSERT_EQ(r.end, RunEnd::Condition);
  EXPECT_EQ(b.signals().int_pending, 1u << 9);  // TIMER4
  ASSERT_EQ(b.cpu().mode(), cpu::Mode::Supervisor);
  const uint32_t pc = b.cpu().pc();
  const uint64_t insns = b.cpu().instructions();
  b.step(false);
  EXPECT_EQ(b.cpu().mode(), cpu::Mode::Supervisor);
  EXPECT_EQ(b.cpu().instructions(), insns + 1);
  EXPECT_NE(b.cpu().pc(), pc);
  EXPECT_TRUE(b.signals().irq);
  // The next step that may takes it.
  b.step(true);
  EXPECT_EQ(b.cpu().mode(), cpu::Mode::Irq);
}

TEST(DebugSignals, TheLedAndTheLatchFollowTheRevolutions) {
  Board b;
  b.load_elf(kWheel);
  ASSERT_EQ(b.run_for(45 * kMs).end, RunEnd::Duration);
  Signals s0 = b.signals();
  EXPECT_FALSE(s0.led_left);
  ASSERT_EQ(b.run_for(10 * kMs).end, RunEnd::Duration);
  Signals s1 = b.signals();
  EXPECT_TRUE(s1.led_left);
  EXPECT_FALSE(s1.led_right);
  EXPECT_EQ(s1.segments, 0x9f);  // the digit 1
  b.key(5, true);
  b.button(Button::Right, true);
  Signals s2 = b.signals();
  EXPECT_EQ(s2.keys, 1u << 5);
  EXPECT_TRUE(s2.keypad_line);
  EXPECT_TRUE(s2.button_right);
  EXPECT_FALSE(s2.button_left);
}

}  // namespace
}  // namespace vboard::board
