// The history across inputs: going back over key presses and button holds
// and running again meets them at their cycles, so every moment comes back
// exactly, on both engines; an input in the past discards the future after
// it, and the new future is the history from then on.

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "ev40_paths.h"
#include "vboard/board/board.h"
#include "vboard/cpu/arm7tdmi.h"
#include "vboard/state/history.h"
#include "vboard/state/state_file.h"

namespace vboard::board {
namespace {

using cpu::Engine;
constexpr Picos kMs = soc::kPicosPerSecond / 1000;
constexpr Picos kSlice = 10 * kMs;  // as the debugger's server runs the board

struct Press {
  Picos at;
  std::function<void(Board&)> act;
};

BoardConfig config(Engine e) {
  BoardConfig cfg;
  cfg.engine = e;
  cfg.bounce_ms = 5;
  cfg.log = [](const std::string&) {};
  return cfg;
}

// Idle skip learns anew after a restore, so the split between instructions
// executed and skipped may differ (their sum does not): those counts and
// the checksum over them are left out of the comparison.
std::vector<uint8_t> comparable(std::vector<uint8_t> f) {
  constexpr size_t kInsns = 199;  // the instruction count's place in the core's section
  for (const state::Section& s : state::sections(f)) {
    if (s.tag == "core") std::fill_n(f.begin() + s.offset + kInsns, 8, 0);
    if (s.tag == "idle") std::fill_n(f.begin() + s.offset, s.size, 0);
  }
  std::fill_n(f.end() - 4, 4, 0);
  return f;
}

// Runs in slices to `to`, the presses at their times, the history told as
// the server tells it; notes the whole state at each of `marks`.
void drive(Board& b, state::History* h, Picos to, const std::vector<Press>& presses, const std::vector<Picos>& marks,
           std::map<uint64_t, std::vector<uint8_t>>* seen) {
  // The presses from now on (in time order), each at the first slice end at or after its time.
  size_t next = 0, mark = 0;
  while (next < presses.size() && presses[next].at < b.now()) ++next;
  while (b.now() < to) {
    while (next < presses.size() && presses[next].at <= b.now()) presses[next++].act(b);
    Picos step = std::min(kSlice, to - b.now());
    if (next < presses.size()) step = std::min(step, presses[next].at - b.now());
    while (mark < marks.size() && marks[mark] <= b.now()) ++mark;
    if (mark < marks.size()) step = std::min(step, marks[mark] - b.now());
    b.run_for(step);
    if (h) {
      h->reached(b.cycles());
      h->tick();
    }
    if (seen && mark < marks.size() && marks[mark] <= b.now()) (*seen)[b.cycles()] = comparable(b.save_state());
  }
}

std::vector<Press> ride_presses() {
  auto key = [](unsigned k, bool down) { return [=](Board& b) { b.key(k, down); }; };
  auto button = [](Button s, bool down) { return [=](Board& b) { b.button(s, down); }; };
  return {{1500 * kMs, key(2, true)},           {1620 * kMs, key(2, false)},
          {2000 * kMs, key(2, true)},           {2120 * kMs, key(2, false)},
          {3000 * kMs, button(Button::Right, true)}, {4000 * kMs, button(Button::Right, false)}};
}

state::HistoryConfig small_interval() {
  state::HistoryConfig c;
  c.interval = 250 * kMs;
  c.cost_ratio = 0;
  return c;
}

class HistoryAcrossInputs : public testing::TestWithParam<Engine> {
 protected:
  void SetUp() override {
    if (GetParam() == Engine::Fast && !cpu::fast_engine_available()) GTEST_SKIP() << "no fast engine in this build";
  }
};

TEST_P(HistoryAcrossInputs, EveryMomentComesBackAcrossThePresses) {
  Board b(config(GetParam()));
  b.load_elf(EV40_FIRMWARE_ELF);
  b.power_on();
  state::History h(b, small_interval());
  b.set_input_hook(&h);
  // Before the first press, inside a key's press and bounce, between the
  // presses, inside the button's hold, after it.
  const std::vector<Picos> marks = {1200 * kMs, 1505 * kMs, 1700 * kMs, 3003 * kMs, 3500 * kMs, 5000 * kMs};
  std::map<uint64_t, std::vector<uint8_t>> seen;
  const auto presses = ride_presses();
  drive(b, &h, 5000 * kMs, presses, marks, &seen);
  ASSERT_EQ(seen.size(), marks.size());
  EXPECT_EQ(h.inputs().size(), presses.size());
  EXPECT_EQ(h.started_by(), "");
  const uint64_t end = b.cycles();

  // Backwards from the end, then forwards again.
  for (auto it = seen.rbegin(); it != seen.rend(); ++it) {
    ASSERT_TRUE(h.seek(it->first)) << it->first;
    EXPECT_TRUE(comparable(b.save_state()) == it->second) << "the moment at cycle " << it->first << " differs";
  }
  for (const auto& [cycle, file] : seen) {
    ASSERT_TRUE(h.seek(cycle));
    EXPECT_TRUE(comparable(b.save_state()) == file) << "the moment at cycle " << cycle << " differs";
  }
  EXPECT_EQ(b.cycles(), end);
  EXPECT_EQ(h.inputs().size(), presses.size());  // looking back changes nothing
}

TEST_P(HistoryAcrossInputs, AnInputInThePastDiscardsTheFuture) {
  const auto presses = ride_presses();
  Board b(config(GetParam()));
  b.load_elf(EV40_FIRMWARE_ELF);
  b.power_on();
  state::History h(b, small_interval());
  b.set_input_hook(&h);
  drive(b, &h, 4500 * kMs, presses, {}, nullptr);
  ASSERT_EQ(h.inputs().size(), presses.size());

  // The board of the other past: the presses before 1.7 s, then key 7
  // held instead of the second press of key 2.
  const std::vector<Press> before(presses.begin(), presses.begin() + 2);
  const std::vector<Press> after = {{1900 * kMs, [](Board& x) { x.key(7, false); }}};
  Board straight(config(GetParam()));
  straight.load_elf(EV40_FIRMWARE_ELF);
  straight.power_on();
  std::map<uint64_t, std::vector<uint8_t>> seen;
  drive(straight, nullptr, 1700 * kMs, before, {}, nullptr);
  const uint64_t at = straight.cycles();
  straight.key(7, true);
  drive(straight, nullptr, 3000 * kMs, after, {2500 * kMs, 3000 * kMs}, &seen);

  ASSERT_TRUE(h.seek(at));
  EXPECT_TRUE(h.behind(at));
  b.key(7, true);  // changes the past: what came after 1.7 s is gone
  EXPECT_FALSE(h.behind(b.cycles()));
  ASSERT_EQ(h.inputs().size(), 3u);
  EXPECT_EQ(h.inputs().back().cycle, at);
  EXPECT_EQ(h.frontier(), at);
  drive(b, &h, 3000 * kMs, after, {}, nullptr);
  EXPECT_EQ(h.inputs().size(), 4u);
  EXPECT_TRUE(comparable(b.save_state()) == seen.rbegin()->second) << "the new future is not the straight run's";
  // Back into the new past and forward: the new future, with key 7.
  for (const auto& [cycle, file] : seen) {
    ASSERT_TRUE(h.seek(cycle));
    EXPECT_TRUE(comparable(b.save_state()) == file) << "the moment at cycle " << cycle << " differs";
  }
}

// The inputs count in the budget and go with the oldest snapshots; the
// history's start state and inputs are a whole session from its start.
TEST_P(HistoryAcrossInputs, InputsGoWithTheOldestSnapshots) {
  Board b(config(GetParam()));
  b.load_elf(EV40_FIRMWARE_ELF);
  b.power_on();
  state::HistoryConfig cfg = small_interval();
  cfg.budget_bytes = (10u << 20) + (160u << 10);  // the mirror (10 MB) and a few snapshots
  state::History h(b, cfg);
  b.set_input_hook(&h);
  std::vector<Press> presses;
  for (unsigned i = 0; i < 40; ++i) {
    presses.push_back({(200 + 100 * i) * kMs, [](Board& x) { x.key(2, true); }});
    presses.push_back({(250 + 100 * i) * kMs, [](Board& x) { x.key(2, false); }});
  }
  drive(b, &h, 4500 * kMs, presses, {}, nullptr);
  EXPECT_LE(h.bytes(), cfg.budget_bytes);
  ASSERT_GT(h.inputs().size(), 0u);
  EXPECT_LT(h.inputs().size(), presses.size());  // the oldest went
  const uint64_t start = h.start_cycle();
  EXPECT_GE(h.inputs().front().cycle, start);
  const auto end_state = comparable(b.save_state());
  const uint64_t end = b.cycles();

  // A board started from the history's start with its inputs reaches the end.
  const std::vector<uint8_t> first = h.start_state();
  Board again(config(GetParam()));
  again.load_elf(EV40_FIRMWARE_ELF);
  again.load_state(first);
  EXPECT_EQ(again.cycles(), start);
  for (const auto& l : h.inputs()) {
    while (again.cycles() < l.cycle) again.run_to_cycle(l.cycle);
    ASSERT_EQ(again.cycles(), l.cycle);
    ASSERT_EQ(again.now(), l.time);
    again.apply(l.input);
  }
  while (again.cycles() < end) again.run_to_cycle(end);
  EXPECT_TRUE(comparable(again.save_state()) == end_state);
}

INSTANTIATE_TEST_SUITE_P(Engines, HistoryAcrossInputs, testing::Values(Engine::Interp, Engine::Fast),
                         [](const auto& info) { return std::string(cpu::engine_name(info.param)); });

}  // namespace
}  // namespace vboard::board
