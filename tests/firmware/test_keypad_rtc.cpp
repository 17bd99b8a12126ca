// The keypad, the real-time clock, and the open and close protocol that
// every interrupting driver follows.

#include <map>

#include "fw_board.h"

namespace fwtest {
namespace {

using namespace reg;

constexpr uint32_t BIT_TIMER0 = 1u << 13, BIT_TICK = 1u << 20, BIT_EINT1 = 1u << 24;
constexpr uint32_t kIntBits = 0x7ffffff;  // INTMSK bits 26..0
constexpr uint32_t KEYPAD_FAILURE = 0xff, KEYPAD_TIMEOUT = 0xfe;

TEST(Keypad, ScanFindsTheLowestHeldKey) {
  struct Case {
    std::vector<unsigned> held;
    uint32_t scan;
    size_t rows_read;
  };
  const Case cases[] = {
      {{}, KEYPAD_FAILURE, 4}, {{0}, 0, 1},        {{1, 2}, 1, 1},  {{5, 3}, 3, 1},
      {{7}, 7, 2},             {{15, 12}, 12, 4},  {{10}, 10, 3},
  };
  for (const auto& c : cases) {
    FwBoard fw;
    fw.boot();
    fw.call("keypad_init");
    for (unsigned k : c.held) fw.b.key(k, true);
    fw.b.run_for(1 * kMs);
    uint32_t got = 0;
    auto log = fw.accesses([&] { got = fw.call("keypad_scan"); });
    EXPECT_EQ(got, c.scan) << ::testing::PrintToString(c.held);
    const std::vector<uint32_t> order = {0x0600001C, 0x0600001A, 0x06000016, 0x0600000E};
    EXPECT_EQ(reads(log, 0x06000000, 0x060000FF),
              std::vector<uint32_t>(order.begin(), order.begin() + c.rows_read));
    for (const auto& a : log) {
      if (a.addr >= 0x06000000 && a.addr <= 0x060000FF) {
        EXPECT_EQ(a.width, 1);
      }
    }
  }
}

TEST(Keypad, StatusReadsItsOwnRowOffsets) {
  FwBoard fw;
  fw.boot();
  fw.call("keypad_init");
  fw.b.key(6, true);
  fw.b.run_for(1 * kMs);
  const uint32_t row_addr[4] = {0x060000FD, 0x060000FB, 0x060000F7, 0x060000EF};
  for (uint32_t sc = 0; sc < 16; sc++) {
    uint32_t st = 0;
    auto log = fw.accesses([&] { st = fw.call("keypad_status", {sc}); });
    EXPECT_EQ(st, sc == 6 ? 1u : 0u) << sc;
    EXPECT_EQ(reads(log, 0x06000000, 0x060000FF), std::vector<uint32_t>{row_addr[sc / 4]}) << sc;
  }
  for (uint32_t sc : {16u, 255u}) {
    uint32_t st = 1;
    auto log = fw.accesses([&] { st = fw.call("keypad_status", {sc}); });
    EXPECT_EQ(st, 0u);
    EXPECT_TRUE(reads(log, 0x06000000, 0x060000FF).empty()) << sc;
  }
}

TEST(Keypad, TimeoutGetcharKeepsToTheStopwatchRange) {
  struct Case {
    uint32_t ms;
    bool key_held;
    double min_s, max_s;
  };
  const Case cases[] = {
      {1000, false, 0.99, 1.01},
      {1000, true, 0.99, 1.01},  // held past the limit: a time-out, without the final pause
      // 7000 ms * 10 does not fit the timer: the longest count, not a wrapped one
      {7000, false, 6.55, 6.56},
      {0, false, 0.0, 0.01},     // the shortest count rather than a timer that never arms
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.ms);
    FwBoard fw;
    fw.boot();
    fw.call("keypad_init");
    if (c.key_held) fw.b.key(3, true);
    const Picos t0 = fw.b.now();
    EXPECT_EQ(fw.call("keypad_timeout_getchar", {c.ms}, 2'000'000'000), KEYPAD_TIMEOUT);
    const double took = double(fw.b.now() - t0) / double(kS);
    EXPECT_GE(took, c.min_s);
    EXPECT_LE(took, c.max_s);
  }
}

// Presses and releases at set virtual times while a blocking read runs.
TEST(Keypad, BlockingReadsDebounce) {
  struct Press {
    unsigned key;
    Picos down, up;  // from the call
  };
  // Expected durations: the press, the 30 ms pause, the release, the 100 ms pause.
  struct Case {
    const char* what;
    const char* fn;
    std::vector<Press> presses;
    uint32_t result;
    Picos min_took, max_took;
    uint32_t held_ms;  // keypad_getchartime only
  };
  const Case cases[] = {
      {"a key", "keypad_getchar", {{9, 5 * kMs, 200 * kMs}}, 9, 299 * kMs, 301 * kMs, 0},
      {"a bounce shorter than the 30 ms pause", "keypad_getchar", {{9, 5 * kMs, 15 * kMs}},
       KEYPAD_FAILURE, 134 * kMs, 136 * kMs, 0},
      {"a 2 s hold", "keypad_getchartime", {{2, 5 * kMs, 2005 * kMs}}, 2, 2104 * kMs, 2106 * kMs, 2000},
      {"a 10 s hold", "keypad_getchartime", {{2, 5 * kMs, 10005 * kMs}}, 2, 10104 * kMs,
       10106 * kMs, 6553},
      // other keys are pressed and released first; key 5 returns while still down
      {"key 5 among others", "keypad_wait_keydown", {{3, 5 * kMs, 80 * kMs}, {5, 300 * kMs, 900 * kMs}},
       0, 329 * kMs, 331 * kMs, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    FwBoard fw;
    fw.boot();
    fw.call("keypad_init");
    for (const auto& p : c.presses) {
      fw.after(p.down, [&fw, k = p.key] { fw.b.key(k, true); });
      fw.after(p.up, [&fw, k = p.key] { fw.b.key(k, false); });
    }
    const std::string fn = c.fn;
    const bool waits = fn == "keypad_wait_keydown";
    std::vector<uint32_t> args;
    if (fn == "keypad_getchartime") args = {kScratch};
    if (waits) args = {5};
    const Picos t0 = fw.b.now();
    const uint32_t r = fw.call(fn, args, 2'000'000'000);
    const Picos took = fw.b.now() - t0;
    EXPECT_GE(took, c.min_took);
    EXPECT_LE(took, c.max_took);
    if (waits) {
      EXPECT_EQ(fw.call("keypad_scan"), 5u) << "returns while the key is down";
    } else {
      EXPECT_EQ(r, c.result);
    }
    if (c.held_ms) {
      EXPECT_NEAR(fw.b.read16(kScratch), c.held_ms, 2);
    }
  }
}

TEST(Keypad, InitConfiguresTheLine) {
  FwBoard fw;
  fw.boot();
  auto w = writes(fw.accesses([&] { fw.call("keypad_init"); }));
  // Then timers_init, which begins with the timer clock.
  ASSERT_GE(w.size(), 6u);
  w.resize(6);
  EXPECT_EQ(w, (std::vector<Write>{{CLKCON, 0x7ff8}, {PCONB, 0x14f}, {PCONG, 0xf5ff},
                                   {PUPG, 0x30 & ~0x2u}, {EXTINT, 0x22000220}, {CLKCON, 0x7ff8}}));
  EXPECT_EQ(fw.b.read32(PCONG) & 0xc, 0xcu);
  EXPECT_EQ(fw.b.read32(PUPG) & 0x2, 0u);
  EXPECT_EQ(fw.b.read32(EXTINT), (0x22000220u & ~0xf0u) | 0x20u);
  EXPECT_EQ(fw.b.read32(PCONB) & 0x100, 0x100u);
}

// Opening writes the slot, clears the stale request, unmasks the source and
// the global bit in one read-modify-write, then starts the device; closing
// stops the device, masks the source and puts the dummy back. Every write
// of both, the slot's included, in order and with its value: the bits of
// `mask` are `value`, the others as the register held them.
constexpr uint32_t kSlot = 0;                      // the driver's vector slot
constexpr uint32_t kHandler = 1, kDummy = 2;       // the slot's values
constexpr uint32_t kAll = ~0u;

struct Step {
  uint32_t addr, mask, value;
};

struct Driver {
  const char* open;
  std::vector<uint32_t> extra_args;
  std::vector<Step> open_writes;
  const char* close;
  std::vector<Step> close_writes;
  uint32_t slot;
  const char* dummy;
};

const Driver kDrivers[] = {
    {"rtc_open", {127},
     {{kSlot, kAll, kHandler}, {I_ISPC, kAll, BIT_TICK}, {INTMSK, BIT_TICK | BIT_GLOBAL, 0},
      {TICNT, kAll, 0x80 | 127}},  // enable bit and the count
     "rtc_close", {{TICNT, kAll, 0}, {INTMSK, BIT_TICK, BIT_TICK}, {kSlot, kAll, kDummy}}, 0x0C7FFF70,
     "isr_TICK_dummy"},
    {"keypad_open", {},
     {{kSlot, kAll, kHandler}, {I_ISPC, kAll, BIT_EINT1}, {INTMSK, BIT_EINT1 | BIT_GLOBAL, 0}},
     "keypad_close", {{INTMSK, BIT_EINT1, BIT_EINT1}, {kSlot, kAll, kDummy}}, 0x0C7FFF80, "isr_KEYPAD_dummy"},
    // 100 ticks a second: 64 MHz / (4 + 1) / 32 = 400 kHz, 4000 counts.
    {"timer0_open_tick", {100},
     {{CLKCON, 1u << 3, 1u << 3}, {kSlot, kAll, kHandler}, {I_ISPC, kAll, BIT_TIMER0},
      {INTMSK, BIT_TIMER0 | BIT_GLOBAL, 0}, {TCFG0, 0xff, 4}, {TCFG1, 0xf, 4}, {TCNTB0, kAll, 4000},
      {TCON, 0xf, 0xa},   // manual update, auto-reload
      {TCON, 0xf, 0x9}},  // start, auto-reload
     "timer0_close",
     {{TCNTB0, kAll, 0}, {TCMPB0, kAll, 0}, {TCON, 0xf, 0x2}, {TCON, 0xf, 0x0}, {INTMSK, BIT_TIMER0, BIT_TIMER0},
      {kSlot, kAll, kDummy}},
     0x0C7FFF54, "isr_TIMER0_dummy"},
};

TEST(Protocol, OpenThenClose) {
  for (const auto& d : kDrivers) {
    SCOPED_TRACE(d.open);
    FwBoard fw;
    fw.boot();
    fw.call("keypad_init");
    fw.call("rtc_init");
    fw.b.log_ram(d.slot, 4);
    const uint32_t isr = fw.sym("isr_ADC_dummy");
    std::vector<uint32_t> args = {isr};
    args.insert(args.end(), d.extra_args.begin(), d.extra_args.end());

    auto check = [&](const char* fn, const std::vector<uint32_t>& a, const std::vector<Step>& steps) {
      SCOPED_TRACE(fn);
      std::map<uint32_t, uint32_t> held;  // each register as it was before the write
      for (const auto& st : steps) {
        const uint32_t addr = st.addr == kSlot ? d.slot : st.addr;
        if (!held.count(addr)) held[addr] = fw.b.read32(addr);
      }
      const auto w = writes(fw.accesses([&] { fw.call(fn, a); }));
      ASSERT_EQ(w.size(), steps.size()) << ::testing::PrintToString(w);
      for (size_t i = 0; i < w.size(); i++) {
        const Step& st = steps[i];
        const uint32_t addr = st.addr == kSlot ? d.slot : st.addr;
        const uint32_t value = st.addr != kSlot ? st.value : st.value == kHandler ? isr : fw.sym(d.dummy);
        EXPECT_EQ(w[i], (Write{addr, (held[addr] & ~st.mask) | value})) << "write " << i;
        held[addr] = w[i].value;
      }
    };
    check(d.open, args, d.open_writes);
    EXPECT_EQ(fw.b.read32(d.slot), isr);
    check(d.close, {}, d.close_writes);
    EXPECT_EQ(fw.b.read32(INTMSK) & kIntBits, kIntBits & ~BIT_GLOBAL);
    EXPECT_EQ(fw.b.read32(d.slot), fw.sym(d.dummy));
  }
}

TEST(Protocol, RequestPendingBeforeOpenIsDiscarded) {
  FwBoard fw;
  fw.boot();
  fw.call("keypad_init");
  fw.b.key(0, true);  // a falling edge of EINT1 while masked
  fw.b.run_for(5 * kMs);
  fw.call("keypad_open", {fw.sym("isr_KEYPAD_dummy")});
  fw.b.run_for(50 * kMs);
  EXPECT_EQ(fw.b.uart_output(0).find("ERROR FATAL"), std::string::npos);
  fw.b.key(0, false);
  fw.b.run_for(5 * kMs);
  fw.b.key(0, true);
  fw.b.run_for(5 * kMs);
  EXPECT_NE(fw.b.uart_output(0).find("ejecutando isr_KEYPAD_dummy"), std::string::npos);
}

struct Time {
  uint8_t sec, min, hour, mday, wday, mon, year;
};

void put_time(FwBoard& fw, const Time& t) {
  fw.b.write_block(kScratch, {t.sec, t.min, t.hour, t.mday, t.wday, t.mon, t.year});
  fw.call("rtc_puttime", {kScratch});
}

Time get_time(FwBoard& fw) {
  fw.call("rtc_gettime", {kScratch + 16});
  auto v = fw.b.read_block(kScratch + 16, 7);
  return {v[0], v[1], v[2], v[3], v[4], v[5], v[6]};
}

bool operator==(const Time& a, const Time& b) {
  return a.sec == b.sec && a.min == b.min && a.hour == b.hour && a.mday == b.mday &&
         a.wday == b.wday && a.mon == b.mon && a.year == b.year;
}

TEST(Rtc, InitSetsTheDefaultDate) {
  FwBoard fw;
  fw.boot();
  const std::vector<Write> expect = {
      {CLKCON, 0x7ff8}, {TICNT, 0},      {RTCALM, 0},      {RTCRST, 0},      {RTCCON, 1},
      {BCDYEAR, 0x13},  {BCDMON, 0x01},  {BCDDAY, 0x01},   {BCDDATE, 0x03},  {BCDHOUR, 0},
      {BCDMIN, 0},      {BCDSEC, 0},     {0x01D70068, 0},  {0x01D70064, 0},  {0x01D70060, 0},
      {0x01D7005C, 0},  {0x01D70058, 0}, {0x01D70054, 0},  {RTCCON, 0}};  // ALMYEAR .. ALMSEC
  EXPECT_EQ(writes(fw.accesses([&] { fw.call("rtc_init"); })), expect);
  EXPECT_EQ(fw.b.read32(RTCCON) & 1, 0u);
  EXPECT_EQ(fw.b.read32(TICNT), 0u);
  const Time t = get_time(fw);
  EXPECT_TRUE((t == Time{0, 0, 0, 1, 3, 1, 13})) << int(t.sec) << " " << int(t.year);
}

TEST(Rtc, PutTimeWritesBcdInOrder) {
  FwBoard fw;
  fw.boot();
  fw.call("rtc_init");
  auto log = fw.accesses([&] { put_time(fw, {7, 59, 23, 31, 5, 12, 99}); });
  const std::vector<uint32_t> bcd = {BCDSEC, BCDMIN, BCDHOUR, BCDDAY, BCDDATE, BCDMON, BCDYEAR, RTCCON};
  const std::vector<Write> expect = {{RTCCON, 1},     {BCDYEAR, 0x99}, {BCDMON, 0x12},
                                     {BCDDAY, 0x31},  {BCDDATE, 0x05}, {BCDHOUR, 0x23},
                                     {BCDMIN, 0x59},  {BCDSEC, 0x07},  {RTCCON, 0}};
  EXPECT_EQ(writes(log, bcd), expect);
  const Time t = get_time(fw);
  EXPECT_EQ(t.year, 99);
  EXPECT_EQ(t.mday, 31);
  EXPECT_EQ(t.hour, 23);
  EXPECT_EQ(t.min, 59);
}

TEST(Rtc, GetTimeReadsTwiceAtSecondZero) {
  const std::vector<uint32_t> once = {BCDYEAR, BCDMON, BCDDAY, BCDDATE, BCDHOUR, BCDMIN, BCDSEC};
  for (uint8_t sec : {uint8_t(0), uint8_t(1)}) {
    SCOPED_TRACE(int(sec));
    FwBoard fw;
    fw.boot();
    fw.call("rtc_init");
    put_time(fw, {sec, 30, 12, 15, 2, 6, 24});
    auto log = fw.accesses([&] { get_time(fw); });
    std::vector<uint32_t> expect = once;
    if (sec == 0) expect.insert(expect.end(), once.begin(), once.end());
    EXPECT_EQ(reads(log, BCDSEC, BCDYEAR), expect);
    EXPECT_EQ(fw.b.read32(RTCCON) & 1, 0u);
  }
}

TEST(Rtc, OpenStartsTheTickAndCloseStopsIt) {
  FwBoard fw;
  fw.boot();
  fw.call("rtc_init");
  fw.call("rtc_open", {fw.sym("isr_ADC_dummy"), 127});
  EXPECT_EQ(fw.b.read32(TICNT), 0xffu);
  fw.call("rtc_close");
  EXPECT_EQ(fw.b.read32(TICNT), 0u);
  EXPECT_EQ(fw.b.read32(0x0C7FFF70), fw.sym("isr_TICK_dummy"));
}

}  // namespace
}  // namespace fwtest
