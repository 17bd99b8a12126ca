// Timer block set-up, the 10 kHz stopwatch, the calibrated delays and the
// timer-0 interrupt service.

#include "fw_board.h"

namespace fwtest {
namespace {

using namespace reg;

TEST(Timers, InitLeavesOnlyTheCalibrationBehind) {
  FwBoard fw;
  fw.boot();
  auto log = fw.accesses([&] { fw.call("timers_init"); });
  const std::vector<uint32_t> bufs = {TCFG0,      TCFG1,      TCNTB0,     TCMPB0,     0x01D50018,
                                      0x01D5001C, 0x01D50024, 0x01D50028, TCNTB3,     0x01D50034,
                                      0x01D5003C, 0x01D50040, 0x01D50048};
  auto w = writes(log);
  ASSERT_GE(w.size(), bufs.size() + 2);
  for (size_t i = 0; i < bufs.size(); i++) EXPECT_EQ(w[i + 1], (Write{bufs[i], 0})) << i;
  // The value 0x02222202 sets the manual-update bit of all six timers, which loads the zeroed
  // buffers into the counters; the 0 after it leaves every timer stopped.
  EXPECT_EQ(w[bufs.size() + 1], (Write{TCON, 0x02222202}));
  EXPECT_EQ(w[bufs.size() + 2], (Write{TCON, 0}));

  EXPECT_EQ(fw.b.read32(TCON), 0u);
  // Timer 3 keeps its stopwatch setting: 64 MHz / (199 + 1) / 32 gives 10 kHz, counting down from
  // 65535.
  EXPECT_EQ(fw.b.read32(TCFG0), 199u << 8);
  EXPECT_EQ(fw.b.read32(TCFG1), 4u << 12);
  EXPECT_EQ(fw.b.read32(TCNTB3), 65535u);
  for (uint32_t r : {TCNTB0, TCMPB0, 0x01D50018u, 0x01D5001Cu, 0x01D50024u, 0x01D50028u, 0x01D50034u,
                     0x01D5003Cu, 0x01D50040u, 0x01D50048u})
    EXPECT_EQ(fw.b.read32(r), 0u) << std::hex << r;
}

TEST(Timers, SoftwareDelayMatchesTheBoardsSpeed) {
  FwBoard fw;
  fw.boot();
  fw.call("timers_init");
  const uint32_t loop_ms = fw.b.read32(fw.sym("loop_ms"));
  EXPECT_EQ(loop_ms, fw.b.read32(fw.sym("loop_s")) / 1000);
  for (uint32_t ms : {0u, 1u, 100u}) {
    const Picos t0 = fw.b.now();
    fw.call("sw_delay_ms", {ms});
    const double took = double(fw.b.now() - t0) / double(kMs);
    // The 2% part grows with the delay; the fixed 0.05 ms covers the call itself and is the whole
    // allowance when ms is 0.
    EXPECT_NEAR(took, double(ms), 0.02 * ms + 0.05) << ms << " ms";
  }
  const Picos t0 = fw.b.now();
  fw.call("timer3_delay_ms", {20});
  EXPECT_NEAR(double(fw.b.now() - t0) / double(kMs), 20.0, 0.1);
}

// Timer 3 is (re)armed field by field: prescaler, divider, count, then a
// manual update and a start without auto-reload in its TCON group, and the
// wait for the loaded count; the other timers' fields are left alone.
TEST(Timers, Timer3IsArmedInOrder) {
  struct Case {
    const char* fn;
    uint32_t arg;
    uint32_t prescaler, divider, count;
  };
  // The counts follow from the 64 MHz clock. The first two run at 10 kHz, so 1234 is 123.4 ms;
  // divider code 0 halves the clock, so 32000 counts make 1 ms; 64 MHz / 64 / 32 is 31250 Hz, so
  // 31250 counts make 1 s.
  const Case cases[] = {
      {"timer3_start", 0, 199, 4, 65535},
      {"timer3_start_timeout", 1234, 199, 4, 1234},
      {"timer3_delay_ms", 1, 0, 0, 32000},
      {"timer3_delay_s", 1, 63, 4, 31250},
  };
  FwBoard fw;
  fw.boot();
  fw.call("timers_init");
  // Timer 3's own fields start at zero here and the neighbours hold marks. Neither register is
  // reset between cases, so the third case also shows that the old prescaler 199 is cleared and
  // not merely ORed over.
  fw.b.write32(TCFG0, 0x00ab00cd);
  fw.b.write32(TCFG1, 0x00560007);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.fn);
    fw.b.write32(TCON, 0x00800009);  // timer 0 running, timer 4's auto-reload: both kept
    auto log = fw.accesses([&] { fw.call(c.fn, {c.arg}, 2'000'000'000); });
    const auto w = writes(log);
    const std::vector<Write> expect = {{TCFG0, 0x00ab00cd | c.prescaler << 8},
                                       {TCFG1, 0x00560007 | c.divider << 12},
                                       {TCNTB3, c.count},
                                       {TCON, 0x00820009},
                                       {TCON, 0x00810009}};
    EXPECT_EQ(w, expect);
    // The wait reads TCNTO3 only after the start.
    const auto last_write = std::find_if(log.rbegin(), log.rend(), [](const DeviceAccess& a) { return a.write; });
    // The range from rbegin to last_write is the tail of the log after the final TCON write, in
    // reverse, which does not matter when only the presence of a read is asked.
    EXPECT_FALSE(reads(std::vector<DeviceAccess>(log.rbegin(), last_write), TCNTO3, TCNTO3).empty());
    fw.call("timer3_stop");
  }
}

TEST(Timers, StopwatchCountsTenthsOfMilliseconds) {
  FwBoard fw;
  fw.boot();
  fw.call("timer3_start");
  EXPECT_LE(fw.call("timer3_stop"), 2u);
  fw.call("timer3_start");
  fw.b.run_for(250 * kMs);
  EXPECT_NEAR(double(fw.call("timer3_stop")), 2500.0, 2.0);
  fw.call("timer3_start");
  fw.b.run_for(7 * kS);
  // Seven seconds are 70000 ticks. Without auto-reload the counter stops at zero; a reloading one
  // would give about 4464.
  EXPECT_EQ(fw.call("timer3_stop"), 65535u) << "saturates after 65536 ticks (6.5536 s)";

  // Ten ticks are 1 ms, so the timeout is still pending right after the start and has passed 2 ms
  // later.
  fw.call("timer3_start_timeout", {10});
  EXPECT_EQ(fw.call("timer3_timeout"), 0u);
  fw.b.run_for(2 * kMs);
  EXPECT_EQ(fw.call("timer3_timeout"), 1u);
}

// A wrapping product n * loop_ms would make a long delay return at once;
// the delay keeps to its longest count instead.
TEST(Timers, SoftwareDelayClampsInsteadOfWrapping) {
  FwBoard fw;
  fw.boot();
  fw.call("timers_init");
  fw.b.write32(fw.sym("loop_ms"), 0x80000000u);  // 2 * loop_ms wraps to 0
  // The exception is the passing result: the call must still be looping when its run limit is used
  // up.
  EXPECT_THROW(fw.call("sw_delay_ms", {2}, 5'000'000), vboard::board::BoardError);
}

TEST(Timer0, TickCountsPerRange) {
  struct Case {
    uint32_t tps, prescaler, divider, count;
  };
  // The rates sit on both sides of each change of range. The count is the timer's input clock over
  // tps, rounded down: 11 gives 64 MHz / 5 / 32 / 11 = 36363, and 101 gives 64 MHz / 16 / 101 =
  // 39603.
  const Case cases[] = {{10, 49, 4, 4000},    {11, 4, 4, 36363},  {100, 4, 4, 4000},
                        {101, 0, 3, 39603},   {1000, 0, 3, 4000}, {1001, 0, 0, 31968},
                        {65535, 0, 0, 488}};
  FwBoard fw;
  fw.boot();
  fw.call("timers_init");
  const uint32_t isr = fw.sym("isr_TIMER3_dummy");  // any address will do
  for (const auto& c : cases) {
    SCOPED_TRACE(c.tps);
    fw.call("timer0_open_tick", {isr, c.tps});
    EXPECT_EQ(fw.b.read32(TCFG0) & 0xff, c.prescaler);
    EXPECT_EQ(fw.b.read32(TCFG1) & 0xf, c.divider);
    EXPECT_EQ(fw.b.read32(TCNTB0), c.count);
    // Start and auto-reload are set, and the manual-update bit is clear again.
    EXPECT_EQ(fw.b.read32(TCON) & 0xf, 0x9u);
    EXPECT_EQ(fw.b.read32(TCFG0) & 0xff00, 199u << 8) << "timer 3's prescaler kept";
    fw.call("timer0_close");
  }
}

TEST(Timer0, OpenMsAndItsInterrupt) {
  FwBoard fw;
  fw.boot();
  fw.call("timers_init");
  // Timer 3's dummy serves as timer 0's handler so that the fatal message tells it apart from the
  // dummy that start-up puts in timer 0's slot.
  const uint32_t isr = fw.sym("isr_TIMER3_dummy");
  for (uint32_t mode : {0u, 1u}) {
    auto log = fw.accesses([&] { fw.call("timer0_open_ms", {isr, 250, mode}); });
    EXPECT_EQ(fw.b.read32(TCNTB0), 2500u);
    const auto tcon = writes(log, {TCON});
    ASSERT_EQ(tcon.size(), 2u);
    // The mode lands in the auto-reload bit: 0 gives 2 then 1, a single shot, and 1 gives 0xa then
    // 9, a repeating tick.
    EXPECT_EQ(tcon[0].value & 0xf, (mode << 3) | 2);
    EXPECT_EQ(tcon[1].value & 0xf, (mode << 3) | 1);
    fw.call("timer0_close");
    EXPECT_EQ(fw.b.read32(TCON) & 0xf, 0u);
  }
  // Open for good: the interrupt reaches the handler given, 250 ms later.
  fw.call("timer0_open_ms", {isr, 250, 1});
  // Silence at 240 ms also shows that neither of the two timers closed in the loop fired later.
  fw.b.run_for(240 * kMs);
  EXPECT_EQ(fw.b.uart_output(0).find("ERROR FATAL"), std::string::npos);
  fw.b.run_for(20 * kMs);
  EXPECT_NE(fw.b.uart_output(0).find("ejecutando isr_TIMER3_dummy"), std::string::npos);
}

}  // namespace
}  // namespace fwtest
