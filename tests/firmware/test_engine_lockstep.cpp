// The firmware on two boards, one with the interpreter and one with the
// fast engine, idle skip off, the same keypad taps and push-button holds at
// the same virtual times: after every slice of random length the cores'
// cycles, instructions and registers must agree, and now and then the
// whole RAM.

#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <random>
#include <vector>

#include "../cpu/lockstep.h"
#include "ev40_paths.h"
#include "vboard/board/board.h"
#include "vboard/board/memory_map.h"
#include "vboard/cpu/arm7tdmi.h"
#include "vboard/cpu/bus.h"

namespace {

using vboard::board::Board;
using vboard::board::BoardConfig;
using vboard::board::Button;
using vboard::cpu::Engine;
using vboard::soc::Picos;

constexpr Picos kMs = 1'000'000'000;
constexpr Picos kCycle = 15'625;  // 64 MHz

struct Input {
  Picos at;
  std::function<void(Board&)> act;
};

TEST(EngineLockstep, FirmwareRideMatchesTheInterpreterAfterEverySlice) {
  if (!vboard::cpu::fast_engine_available()) GTEST_SKIP() << "no fast engine on this host";
  auto make = [](Engine e) {
    BoardConfig cfg;
    cfg.engine = e;
    cfg.idle_skip = false;
    cfg.log = [](const std::string&) {};
    auto b = std::make_unique<Board>(cfg);
    b->load_elf(EV40_FIRMWARE_ELF);
    b->power_on();
    return b;
  };
  auto a = make(Engine::Interp), f = make(Engine::Fast);
  ASSERT_EQ(a->cpu().engine(), Engine::Interp);
  ASSERT_EQ(f->cpu().engine(), Engine::Fast);
  // Through the menu, then a ride with speed changes, a pause, a reset.
  std::vector<Input> inputs;
  auto key = [&](Picos t, unsigned k) {
    inputs.push_back({t, [k](Board& b) { b.key(k, true); }});
    inputs.push_back({t + 100 * kMs, [k](Board& b) { b.key(k, false); }});
  };
  auto button = [&](Picos t, Button which, Picos hold) {
    inputs.push_back({t, [which](Board& b) { b.button(which, true); }});
    inputs.push_back({t + hold, [which](Board& b) { b.button(which, false); }});
  };
  key(1500 * kMs, 2);
  key(2500 * kMs, 0);
  key(3500 * kMs, 1);
  key(4500 * kMs, 0);
  button(6000 * kMs, Button::Right, 3000 * kMs);
  key(11300 * kMs, 0);
  key(12300 * kMs, 0);
  for (int i = 0; i < 4; ++i) button((13000 + 400 * i) * kMs, Button::Left, 150 * kMs);
  key(15300 * kMs, 1);
  std::stable_sort(inputs.begin(), inputs.end(), [](const Input& x, const Input& y) { return x.at < y.at; });

  const Picos end = 18000 * kMs;
  std::mt19937_64 rng(7);
  const uint8_t* ra = a->bus().host_pointer(vboard::board::kRamBase);
  const uint8_t* rf = f->bus().host_pointer(vboard::board::kRamBase);
  size_t next = 0;
  unsigned slices = 0;
  while (a->now() < end) {
    Picos len;
    switch (rng() % 4) {
      case 0: len = kCycle * (1 + rng() % 16); break;
      case 1: len = kCycle * (1 + rng() % 5000); break;
      default: len = Picos(rng() % 40) * kMs + 1;
    }
    Picos stop = std::min(a->now() + len, end);
    if (next < inputs.size()) stop = std::min(stop, inputs[next].at);
    a->run_for(stop - a->now());
    f->run_for(stop - f->now());
    ++slices;
    std::string d = lockstep::compare(a->cpu(), f->cpu());
    if (a->now() != f->now()) d += "  virtual time\n";
    if (slices % 16 == 0 || a->now() >= end)
      d += lockstep::compare_memory(ra, rf, vboard::board::kRamBase, vboard::board::kRamSize);
    ASSERT_EQ(d, "") << "after slice " << slices << " at " << a->now() << " ps";
    while (next < inputs.size() && inputs[next].at <= a->now()) {
      inputs[next].act(*a);
      inputs[next].act(*f);
      ++next;
    }
  }
  EXPECT_EQ(next, inputs.size());
  EXPECT_GT(a->cpu().instructions(), 100'000'000u);
  EXPECT_EQ(a->lcd_frame(), f->lcd_frame());
}

}  // namespace
