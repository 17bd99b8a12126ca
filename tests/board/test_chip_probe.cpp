// The chip probe image: the ride computer's register sequences for the wheel
// pulses (timer 4), the push-button state machine (EINT6/EINT7, timer 5),
// the keypad (EINT1), the RTC tick and the timer-3 stopwatch, run on the
// board and checked from the log the image keeps in RAM.

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "ev40_paths.h"
#include "vboard/board/board.h"

namespace vboard::board {
namespace {

constexpr Picos kMs = soc::kPicosPerSecond / 1000, kS = soc::kPicosPerSecond;
constexpr uint32_t kINTPND = 0x01E00004, kBitTimer4 = 1u << 9;

struct Entry {
  char code;
  uint32_t stamp;  // 0.1 ms
  uint32_t value;
  bool operator==(const Entry&) const = default;
};

std::ostream& operator<<(std::ostream& os, const Entry& e) {
  return os << e.code << '@' << e.stamp << '=' << e.value;
}

class Probe {
 public:
  explicit Probe(bool idle_skip = true, uint32_t bounce_ms = 0, uint64_t seed = 1)
      : board_(config(idle_skip, bounce_ms, seed)) {
    board_.load_elf(EV40_ARM_TESTS_DIR "/chip_probe.elf");
    board_.power_on();
    uint32_t ready = addr("probe_ready");
    board_.run_until([&] { return board_.read32(ready) != 0; }, kS);
    EXPECT_NE(board_.read32(ready), 0u);
  }
  Board& board() { return board_; }
  uint32_t addr(const char* name) const {
    auto s = board_.symbol(name);
    EXPECT_TRUE(s) << name;
    return s ? s->addr : 0;
  }
  std::vector<Entry> log() const {
    std::vector<Entry> v;
    uint32_t n = board_.read32(addr("probe_count")), at = addr("probe_log");
    for (uint32_t i = 0; i < n; ++i, at += 12)
      v.push_back({char(board_.read32(at)), board_.read32(at + 4), board_.read32(at + 8)});
    return v;
  }
  // Entries with `code` logged since start-up.
  std::vector<Entry> entries(char code) const {
    std::vector<Entry> v;
    for (const Entry& e : log())
      if (e.code == code) v.push_back(e);
    return v;
  }
  uint32_t ci() const { return board_.read32(addr("probe_ci")); }
  void hold(Button b, Picos how_long) {
    board_.button(b, true);
    board_.run_for(how_long);
    board_.button(b, false);
  }

 private:
  static BoardConfig config(bool idle_skip, uint32_t bounce_ms, uint64_t seed) {
    BoardConfig c;
    c.idle_skip = idle_skip;
    c.bounce_ms = bounce_ms;
    c.bounce_seed = seed;
    c.log = [](const std::string&) {};
    return c;
  }
  Board board_;
};

// TCNTB 11250 at 64 us: 11251 ticks (a count of N takes N+1 timer clocks).
constexpr Picos kWheelPeriod = 11251 * 64 * (kMs / 1000);

TEST(ChipProbe, RevolutionsEvery11251TicksOf64us) {
  Probe p;
  Board& b = p.board();
  // The timer-4 request itself, seen after the instruction that crossed the
  // event: n periods from the first within that instruction, no drift.
  std::vector<Picos> at;
  while (at.size() < 6) {
    ASSERT_EQ(b.run_until([&] { return (b.read32(kINTPND) & kBitTimer4) != 0; }, 2 * kS).end, RunEnd::Condition);
    at.push_back(b.now());
    b.run_until([&] { return (b.read32(kINTPND) & kBitTimer4) == 0; }, kS);
  }
  for (size_t i = 1; i < at.size(); ++i)
    EXPECT_NEAR(double(at[i] - at[0]) - double(i * kWheelPeriod), 0, 20 * 15625) << i;
  // The handler's stopwatch (stopped and restarted in the handler) measures
  // the same period; the first one is the start-up's.
  std::vector<Entry> r = p.entries('R');
  ASSERT_GE(r.size(), 6u);
  for (size_t i = 1; i < r.size(); ++i) {
    EXPECT_NEAR(double(r[i].value), 7200, 1) << i;
    EXPECT_NEAR(double(r[i].stamp - r[i - 1].stamp), 7200, 1) << i;
  }
  EXPECT_TRUE(p.entries('X').empty());
}

TEST(ChipProbe, HeldButtonStepsAfterDebounceThenRepeats) {
  Probe p;
  p.board().run_for(100 * kMs);
  p.hold(Button::Right, 1500 * kMs);
  p.board().run_for(300 * kMs);
  std::vector<Entry> d = p.entries('D'), s = p.entries('S');
  ASSERT_EQ(d.size(), 1u);
  EXPECT_EQ(d[0].value, 0x8u);  // EXTINTPND: EINT7
  // TCNTB 469, then 15625, then 1563 at 64 us per step, each one count
  // more (in the stopwatch's 100 us units).
  const double want[] = {300.8, 10301.44, 11302.4, 12303.36, 13304.32, 14305.28};
  ASSERT_EQ(s.size(), 6u);
  for (size_t i = 0; i < 6; ++i) {
    EXPECT_NEAR(double(s[i].stamp - d[0].stamp), want[i], 2) << i;
    EXPECT_EQ(s[i].value, 11 + i);
  }
  EXPECT_EQ(p.ci(), 16u);
  // Released: one release edge, then back to Idle 1564 ticks (100.096 ms) later.
  std::vector<Entry> u = p.entries('U'), i = p.entries('I');
  ASSERT_EQ(u.size(), 1u);
  ASSERT_EQ(i.size(), 1u);
  EXPECT_NEAR(double(i[0].stamp - u[0].stamp), 1000.96, 2);
  EXPECT_TRUE(p.entries('X').empty());
}

// Every step reloads timer 4: the next revolution comes one full period
// after it, so while the repeat runs (every 1563 counts) only periods shorter
// than that produce revolutions, one per repeat. At 1563 counts the wheel is
// reloaded just before timer 5 is re-armed, so it runs out first.
TEST(ChipProbe, StepsRestartTheWheelPeriod) {
  struct Case {
    uint32_t index;
    Button button;
    uint32_t count_after;  // TCNTB4 after the first step
    size_t revolutions_per_repeat;
  } cases[] = {{10, Button::Right, 10227, 0}, {90, Button::Left, 1264, 1}, {71, Button::Right, 1563, 1}};
  for (const Case& c : cases) {
    Probe p;
    Board& b = p.board();
    b.write32(p.addr("probe_ci"), c.index);
    b.run_for(100 * kMs);
    p.hold(c.button, 1700 * kMs);
    b.run_for(1 * kS);
    std::vector<Entry> s = p.entries('S'), r = p.entries('R');
    ASSERT_EQ(s.size(), 8u) << c.index;
    // The first revolution after the first step: one full new period later.
    auto next = std::find_if(r.begin(), r.end(), [&](const Entry& e) { return e.stamp > s[0].stamp; });
    ASSERT_NE(next, r.end());
    EXPECT_NEAR(double(next->stamp - s[0].stamp), c.count_after * 0.64, 2) << c.index;
    for (size_t i = 2; i < s.size(); ++i) {
      size_t n = std::count_if(r.begin(), r.end(),
                               [&](const Entry& e) { return e.stamp > s[i - 1].stamp && e.stamp < s[i].stamp; });
      EXPECT_EQ(n, c.revolutions_per_repeat) << c.index << " repeat " << i;
    }
  }
}

TEST(ChipProbe, ButtonCases) {
  struct Case {
    const char* what;
    std::vector<std::pair<Picos, int>> script;  // (delay, action: +1 right down, -1 left down, 2 both, 0 up)
    uint32_t ci;
    size_t presses;
  } cases[] = {
      {"right 500 ms", {{0, 1}, {500 * kMs, 0}}, 11, 1},
      {"left 500 ms", {{0, -1}, {500 * kMs, 0}}, 9, 1},
      {"both at once: left wins", {{0, 2}, {500 * kMs, 0}}, 9, 1},
      {"second press within the release debounce is not seen",
       {{0, 1}, {500 * kMs, 0}, {50 * kMs, 1}, {200 * kMs, 0}}, 11, 1},
      {"second press after the release debounce is", {{0, 1}, {500 * kMs, 0}, {150 * kMs, 1}, {200 * kMs, 0}}, 12, 2},
  };
  for (const Case& c : cases) {
    Probe p;
    Board& b = p.board();
    b.run_for(100 * kMs);
    for (auto [delay, act] : c.script) {
      b.run_for(delay);
      b.button(Button::Left, act == -1 || act == 2);
      b.button(Button::Right, act == 1 || act == 2);
    }
    b.run_for(500 * kMs);
    EXPECT_EQ(p.ci(), c.ci) << c.what;
    EXPECT_EQ(p.entries('D').size(), c.presses) << c.what;
    EXPECT_EQ(p.entries('I').size(), c.presses) << c.what;  // back in Idle
    EXPECT_TRUE(p.entries('X').empty()) << c.what;
  }
}

// Contacts that bounce for less than the debounce times: one step a press.
TEST(ChipProbe, BouncingContactsStepOncePerPress) {
  for (uint64_t seed : {1, 2, 3}) {
    Probe p(true, 20, seed);
    Board& b = p.board();
    b.run_for(100 * kMs);
    p.hold(Button::Right, 500 * kMs);
    b.run_for(300 * kMs);
    p.hold(Button::Right, 400 * kMs);
    b.run_for(300 * kMs);
    p.hold(Button::Left, 300 * kMs);
    b.run_for(300 * kMs);
    EXPECT_EQ(p.ci(), 11u) << seed;
    EXPECT_EQ(p.entries('S').size(), 3u) << seed;
    EXPECT_EQ(p.entries('I').size(), 3u) << seed;
    EXPECT_TRUE(p.entries('X').empty());
  }
}

// Release edge and repeat expiry pending together (the main line holds IRQs
// off over both). With the reset priorities EINT4567 (group A, first in the
// master) is served before TIMER5 (group C): the release handler re-arms
// timer 5 but leaves the stale expiry pending, which then reaches the newly
// installed release-debounce handler at once. With group C put first, the
// repeat runs first (no step: the button is up) and the release debounce
// lasts its full 100 ms.
TEST(ChipProbe, ReleaseAndRepeatPendingTogetherGoByPriority) {
  struct Case {
    uint32_t i_pmst;
    const char* order;
    bool timer5_pending_at_release;
    uint32_t release_to_idle;  // 0.1 ms
  } cases[] = {{0x1f1b, "SUI", true, 0}, {0x1f93, "SSUI", false, 1000}};
  for (const Case& c : cases) {
    Probe p;
    Board& b = p.board();
    b.write32(0x01E00014, c.i_pmst);  // I_PMST
    b.run_for(100 * kMs);
    b.button(Button::Right, true);
    b.run_for(1025 * kMs);  // the first repeat is due 1030.03 ms after the press
    b.write32(p.addr("probe_irq_off"), 100);
    b.run_for(3 * kMs);
    b.button(Button::Right, false);
    b.run_for(300 * kMs);
    std::string order;
    for (const Entry& e : p.log())
      if (e.code == 'S' || e.code == 'U' || e.code == 'I') order += e.code;
    EXPECT_EQ(order, c.order) << std::hex << c.i_pmst;
    std::vector<Entry> u = p.entries('U'), i = p.entries('I');
    ASSERT_EQ(u.size(), 1u);
    ASSERT_EQ(i.size(), 1u);
    EXPECT_EQ((u[0].value >> 16) & 1, uint32_t(c.timer5_pending_at_release)) << std::hex << c.i_pmst;
    EXPECT_NEAR(double(i[0].stamp - u[0].stamp), c.release_to_idle, 2) << std::hex << c.i_pmst;
    EXPECT_EQ(p.ci(), 11u);
    EXPECT_TRUE(p.entries('X').empty());
  }
}

TEST(ChipProbe, KeypadInterruptsOnPressAndScansItsRows) {
  struct Case {
    std::vector<unsigned> keys;
    uint32_t scancode;
  } cases[] = {{{5}, 5}, {{1, 2}, 1}, {{5, 3}, 3}, {{15}, 15}, {{12, 10}, 10}, {{0}, 0}};
  Probe p;
  Board& b = p.board();
  for (const Case& c : cases) {
    size_t before = p.entries('K').size();
    uint32_t mask = 0;
    for (unsigned k : c.keys) {
      b.key(k, true);
      mask |= 1u << k;
    }
    b.run_for(50 * kMs);
    for (unsigned k : c.keys) b.key(k, false);
    b.run_for(50 * kMs);
    std::vector<Entry> k = p.entries('K');
    ASSERT_EQ(k.size(), before + 1) << c.scancode;  // the falling edge only
    EXPECT_EQ(k.back().value & 0xff, c.scancode);
    EXPECT_EQ((k.back().value >> 8) & 0xffff, mask);
    EXPECT_EQ(k.back().value >> 24, 0u) << "PG1 reads low while a key is held";
  }
}

TEST(ChipProbe, RtcTickEverySecond) {
  Probe p;
  p.board().run_for(5 * kS);
  std::vector<Entry> t = p.entries('T');
  ASSERT_GE(t.size(), 4u);
  for (size_t i = 1; i < t.size(); ++i) EXPECT_NEAR(double(t[i].stamp - t[i - 1].stamp), 10000, 1) << i;
}

struct Outcome {
  std::vector<Entry> log;
  Stats stats;
};

Outcome ride(bool idle_skip) {
  Probe p(idle_skip, 5);  // with contact bounce: more edges, same runs
  Board& b = p.board();
  const std::pair<Picos, int> script[] = {
      {300 * kMs, 1}, {1500 * kMs, 0}, {700 * kMs, -1}, {400 * kMs, 0}, {40 * kMs, -1}, {90 * kMs, 0},
      {1 * kS, 2},    {2300 * kMs, 0}, {3 * kS, 1},     {250 * kMs, 0}, {2 * kS, 0},
  };
  for (auto [delay, act] : script) {
    b.run_for(delay);
    b.button(Button::Left, act == -1 || act == 2);
    b.button(Button::Right, act == 1 || act == 2);
    if (act == 0) {
      b.key(4, true);
      b.run_for(20 * kMs);
      b.key(4, false);
    }
  }
  b.run_for(20 * kS - b.now() % (20 * kS));
  return {p.log(), b.stats()};
}

TEST(ChipProbe, IdleSkipChangesNothing) {
  Outcome skip = ride(true), plain = ride(false);
  EXPECT_EQ(skip.log, plain.log);
  EXPECT_EQ(skip.stats.cycles, plain.stats.cycles);
  EXPECT_EQ(skip.stats.instructions, plain.stats.instructions);
  EXPECT_EQ(skip.stats.virtual_time, plain.stats.virtual_time);
  EXPECT_EQ(skip.stats.interrupts, plain.stats.interrupts);
  EXPECT_GT(skip.stats.skipped, 10 * kS);
  EXPECT_GT(skip.log.size(), 60u);
}

}  // namespace
}  // namespace vboard::board
