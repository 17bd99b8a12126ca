// Idle skip's cache of proven loops: a loop seen again is not stepped
// again, and a change to anything its proof rested on (its code, a word it
// loads, a register it names, a device register it polls) makes it proven
// anew, to the same cycle as a board that proves every visit.

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <ostream>
#include <string>
#include <vector>

#include "ev40_paths.h"
#include "vboard/board/board.h"
#include "vboard/cpu/arm7tdmi.h"

namespace vboard::board {
namespace {

constexpr Picos kUs = soc::kPicosPerSecond / 1'000'000;

// An endless loop that stores nothing and whose pass costs what the word at
// kData and r3 make the multiplies cost (early termination), leaving every
// register as it found it.
constexpr uint32_t kLoop = 0x0c600000, kData = kLoop + 0x100;
const std::vector<uint32_t> kCode = {
    0xe5901000,  // ldr r1, [r0]
    0xe0020191,  // mul r2, r1, r1
    0xe0040393,  // mul r4, r3, r3
    0xe3a01000,  // mov r1, #0
    0xe3a02000,  // mov r2, #0
    0xe3a04000,  // mov r4, #0
    0xeafffff8,  // b kLoop
};
constexpr uint32_t kLdrR4 = 0xe5904004;  // ldr r4, [r0, #4]: r4 = 0 as the mov, slower

struct After {
  uint64_t cycles, instructions;
  std::vector<uint32_t> regs;
  bool operator==(const After&) const = default;
};

struct Step {
  const char* what;
  std::function<void(Board&)> change;
};
void PrintTo(const Step& s, std::ostream* os) { *os << s.what; }

// Runs the loop in slices of varied length (so that the chunk ends meet it
// at every instruction) with `change` made between two groups of slices.
std::vector<After> ride(bool cache, const std::vector<Step>& steps, Stats* stats = nullptr) {
  BoardConfig cfg;
  cfg.idle_cache = cache;
  Board b(cfg);
  b.load_elf(EV40_ARM_TESTS_DIR "/monitor_probe.elf");
  b.power_on();
  for (size_t i = 0; i < kCode.size(); ++i) b.write32(kLoop + 4 * uint32_t(i), kCode[i]);
  b.write32(kData, 0x5);
  b.write32(kData + 4, 0);
  cpu::Arm7tdmi& c = b.cpu();
  c.set_cpsr(0xd3);  // Supervisor, interrupts masked: nothing but the loop runs
  for (unsigned r : {1, 2, 4}) c.set_reg(r, 0);
  c.set_reg(0, kData);
  c.set_reg(3, 0x7);
  c.set_pc(kLoop);
  std::vector<After> out;
  unsigned n = 0;
  for (const Step& s : steps) {
    if (s.change) s.change(b);
    for (unsigned i = 0; i < 12; ++i, ++n) {
      b.run_for(Picos(200 + 37 * (n % 11)) * kUs);
      After a{b.stats().cycles, b.stats().instructions, {}};
      for (unsigned r = 0; r < 16; ++r) a.regs.push_back(c.reg(r));
      a.regs.push_back(c.cpsr());
      out.push_back(a);
    }
  }
  if (stats) *stats = b.stats();
  return out;
}

TEST(IdleCache, ALoopSeenAgainComesFromTheCacheAndTheRunIsTheSame) {
  const std::vector<Step> steps = {{"start", nullptr}, {"r7, a register the loop does not name", [](Board& b) { b.cpu().set_reg(7, 99); }}};
  Stats on, off;
  std::vector<After> a = ride(true, steps, &on), b = ride(false, steps, &off);
  EXPECT_TRUE(a == b);
  EXPECT_EQ(on.idle_loops, off.idle_loops);
  EXPECT_EQ(on.idle_loops, 24u);
  // The seven instructions can each be where a slice's chunk ends: at most
  // one proof for each.
  EXPECT_GE(on.idle_loops_cached, on.idle_loops - 7);
  EXPECT_EQ(off.idle_loops_cached, 0u);
}

// Each change alters the pass's cost but not the registers the loop leaves:
// a cache that did not hold it in its key would skip with the old pass.
class IdleCacheKey : public ::testing::TestWithParam<Step> {};

TEST_P(IdleCacheKey, AChangeToWhatTheProofReadOnProvesTheLoopAgain) {
  const std::vector<Step> steps = {{"start", nullptr}, GetParam()};
  Stats on, off;
  std::vector<After> a = ride(true, steps, &on), b = ride(false, steps, &off);
  ASSERT_EQ(a.size(), b.size());
  for (size_t i = 0; i < a.size(); ++i) {
    EXPECT_EQ(a[i].cycles, b[i].cycles) << GetParam().what << ", slice " << i;
    EXPECT_TRUE(a[i] == b[i]) << GetParam().what << ", slice " << i;
  }
  EXPECT_GT(on.idle_loops_cached, 0u);
  EXPECT_EQ(on.idle_loops, off.idle_loops);
}

INSTANTIATE_TEST_SUITE_P(
    Board, IdleCacheKey,
    ::testing::Values(Step{"the word it loads", [](Board& b) { b.write32(kData, 0x12345678); }},
                      Step{"r3, a register it names", [](Board& b) { b.cpu().set_reg(3, 0x12345678); }},
                      Step{"its code", [](Board& b) { b.write32(kLoop + 20, kLdrR4); }}),
    [](const ::testing::TestParamInfo<Step>& p) {
      return std::string(p.index == 0 ? "LoadedWord" : p.index == 1 ? "NamedRegister" : "Code");
    });

// A loop whose path depends on a device register that a device changes at
// its own events: the pass that an earlier proof measured is not the pass
// now, though the registers and the code are the same. The cached loop must
// be proven again, to the cycle of a board that proves every visit and of
// one that steps every pass.
struct DevicePoll {
  const char* what;
  std::vector<uint32_t> code;  // at kLoop
  uint32_t entry;              // offset of the first instruction run
  uint32_t r2;                 // the register polled
  Picos run;                   // board time per group of slices
  std::function<void(Board&)> between;  // before each group but the first
  std::vector<uint32_t> seen;  // the register before and after each group
};
void PrintTo(const DevicePoll& d, std::ostream* os) { *os << d.what; }

// ldr(b) r1, [r2, ...]; tst r1, ...; bne over; add r4, r4, #1; sub r4, r4, #1;
// over: movs r1, #0; b loop: six instructions a pass while the bit is
// clear, four while it is set, the same registers and flags after either.
const std::vector<uint32_t> kRtcPoll = {
    0xe5d21000,  // ldrb r1, [r2]           (BCDSEC)
    0xe3110001,  // tst r1, #1
    0x1a000001,  // bne over
    0xe2844001,  // add r4, r4, #1
    0xe2444001,  // sub r4, r4, #1
    0xe3b01000,  // over: movs r1, #0
    0xeafffff8,  // b loop
};
const std::vector<uint32_t> kTimerPoll = {
    0xe3a0061d,  // mov r0, #0x01d00000      timer 0: prescaler 255, 1/16,
    0xe3800805,  // orr r0, r0, #0x50000     a count of 60 (3.9 ms),
    0xe3a010ff,  // mov r1, #0xff            auto-reload
    0xe5801000,  // str r1, [r0]             TCFG0
    0xe3a01003,  // mov r1, #3
    0xe5801004,  // str r1, [r0, #4]         TCFG1
    0xe3a0103c,  // mov r1, #60
    0xe580100c,  // str r1, [r0, #12]        TCNTB0
    0xe3a0100a,  // mov r1, #10
    0xe5801008,  // str r1, [r0, #8]         TCON: manual update
    0xe3a01009,  // mov r1, #9
    0xe5801008,  // str r1, [r0, #8]         TCON: start
    0xe3a0261e,  // mov r2, #0x01e00000
    0xe3a03a02,  // mov r3, #0x2000          INTPND's timer 0 bit
    0xe3a00000,  // mov r0, #0
    0xe3a01000,  // mov r1, #0
    0xe5921004,  // loop: ldr r1, [r2, #4]   (INTPND)
    0xe1110003,  // tst r1, r3
    0x1a000001,  // bne over
    0xe2844001,  // add r4, r4, #1
    0xe2444001,  // sub r4, r4, #1
    0xe3b01000,  // over: movs r1, #0
    0xeafffff8,  // b loop
};
constexpr uint32_t kIntPnd = 0x01e00004, kIspc = 0x01e00024, kTimer0Bit = 1u << 13, kBcdSec = 0x01d70070;

enum class Mode { Cached, Proven, Stepped };

std::vector<After> poll(const DevicePoll& d, Mode mode, Stats* stats = nullptr, std::vector<uint32_t>* polled = nullptr) {
  BoardConfig cfg;
  cfg.idle_cache = mode == Mode::Cached;
  cfg.idle_skip = mode != Mode::Stepped;
  Board b(cfg);
  b.load_elf(EV40_ARM_TESTS_DIR "/monitor_probe.elf");
  b.power_on();
  for (size_t i = 0; i < d.code.size(); ++i) b.write32(kLoop + 4 * uint32_t(i), d.code[i]);
  cpu::Arm7tdmi& c = b.cpu();
  c.set_cpsr(0xd3);  // Supervisor, interrupts masked: nothing but the loop runs
  for (unsigned r = 0; r < 8; ++r) c.set_reg(r, 0);
  c.set_reg(2, d.r2);
  c.set_pc(kLoop + d.entry);
  std::vector<After> out;
  unsigned n = 0;
  for (unsigned group = 0; group < 6; ++group) {
    if (group && d.between) d.between(b);
    if (polled) polled->push_back(b.read32(d.r2 == kBcdSec ? kBcdSec : kIntPnd) & 0xff'ffff);
    const Picos end = b.now() + d.run;
    while (b.now() < end) {
      b.run_for(std::min(end - b.now(), Picos(200 + 37 * (n++ % 11)) * kUs));
      After a{b.stats().cycles, b.stats().instructions, {}};
      for (unsigned r = 0; r < 16; ++r) a.regs.push_back(c.reg(r));
      a.regs.push_back(c.cpsr());
      out.push_back(a);
    }
    if (polled) polled->push_back(b.read32(d.r2 == kBcdSec ? kBcdSec : kIntPnd) & 0xff'ffff);
  }
  if (stats) *stats = b.stats();
  return out;
}

class IdleCacheDevice : public ::testing::TestWithParam<DevicePoll> {};

TEST_P(IdleCacheDevice, ARegisterChangedByItsDeviceProvesTheLoopAgain) {
  const DevicePoll& d = GetParam();
  Stats cached, proven, stepped;
  std::vector<uint32_t> seen;
  const std::vector<After> a = poll(d, Mode::Cached, &cached, &seen), b = poll(d, Mode::Proven, &proven),
                           c = poll(d, Mode::Stepped, &stepped);
  ASSERT_EQ(a.size(), b.size());
  ASSERT_EQ(a.size(), c.size());
  for (size_t i = 0; i < a.size(); ++i) {
    ASSERT_EQ(a[i].cycles, c[i].cycles) << d.what << ", slice " << i;
    ASSERT_EQ(a[i].instructions, c[i].instructions) << d.what << ", slice " << i;
    ASSERT_TRUE(a[i] == b[i] && a[i] == c[i]) << d.what << ", slice " << i;
  }
  // The register changed under the loop, and the loop was both remembered
  // and skipped.
  EXPECT_EQ(seen, d.seen) << d.what;
  EXPECT_GT(cached.idle_loops_cached, 0u);
  EXPECT_EQ(cached.idle_loops, proven.idle_loops);
  EXPECT_GT(cached.skipped, cached.virtual_time / 2);
  EXPECT_EQ(stepped.skipped, 0u);
}

INSTANTIATE_TEST_SUITE_P(
    Board, IdleCacheDevice,
    ::testing::Values(
        // The RTC's seconds, counted at the RTC's own second.
        DevicePoll{"BCDSEC, moved on by the RTC", kRtcPoll, 0, kBcdSec, 700 * soc::kPicosPerSecond / 1000, nullptr,
                   {0, 0, 0, 1, 1, 2, 2, 2, 2, 3, 3, 4}},
        // INTPND's timer bit, set by the timer's underflow (it stays set
        // while masked); cleared between groups.
        DevicePoll{"INTPND, set by timer 0", kTimerPoll, 0, 0, 9 * soc::kPicosPerSecond / 1000,
                   [](Board& b) { b.write32(kIspc, kTimer0Bit); },
                   {0, kTimer0Bit, 0, kTimer0Bit, 0, kTimer0Bit, 0, kTimer0Bit, 0, kTimer0Bit, 0, kTimer0Bit}}),
    [](const ::testing::TestParamInfo<DevicePoll>& p) { return std::string(p.index == 0 ? "RtcSeconds" : "TimerPending"); });

}  // namespace
}  // namespace vboard::board
