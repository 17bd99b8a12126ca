// Exact cycle and instruction counts of the compiled programs, pinned: any
// change to the core's speed-ups must leave every count as it was. Each
// program runs on zero-wait 32-bit RAM and on a 16-bit bus with wait states
// (so word fetches and data take two beats and N differs from S), once in a
// single run and once in short slices, which must not change the totals.

#include <gtest/gtest.h>

#include <ostream>
#include <string>

#include "arm/common/bare_machine.h"
#include "ev40_paths.h"

namespace {

using vboard::cpu::RegionTiming;

struct Counts {
  uint64_t cycles, instructions;
  uint32_t r0;
  bool operator==(const Counts&) const = default;
};
std::ostream& operator<<(std::ostream& os, const Counts& c) {
  return os << "{" << c.cycles << ", " << c.instructions << ", 0x" << std::hex << c.r0 << std::dec << "}";
}

Counts run(const std::string& path, const RegionTiming& timing, uint32_t r0, uint64_t slice) {
  auto image = bare::read_file(path);
  EXPECT_FALSE(image.empty()) << "missing " << path;
  bare::Machine m(image, timing, r0);
  EXPECT_TRUE(m.run(100'000'000, slice));
  return {m.cpu().cycles(), m.cpu().instructions(), m.result()};
}

struct Case {
  const char* program;  // under the ARM tests' directory
  uint32_t r0;
  Counts zero_wait, waited;
};
void PrintTo(const Case& c, std::ostream* os) { *os << c.program; }

// Counts taken from the core before its fast paths were reworked.
const Case kCases[] = {
    {"bench/workload.bin", 3, {69726, 44954, 0x8b79abdd}, {266362, 44954, 0x8b79abdd}},
    {"cpu/sort-arm.bin", 0, {1853870, 1081255, 0}, {7268614, 1081255, 0}},
    {"cpu/sort-thumb.bin", 0, {1936237, 1146686, 0}, {4723538, 1146686, 0}},
    {"cpu/crc-arm.bin", 0, {852218, 566423, 0}, {3314241, 566423, 0}},
    {"cpu/crc-thumb.bin", 0, {1110695, 815649, 0}, {2401039, 815649, 0}},
    {"cpu/div64-arm.bin", 0, {308489, 215299, 0}, {1194692, 215299, 0}},
    {"cpu/div64-thumb.bin", 0, {422778, 296453, 0}, {1040411, 296453, 0}},
    {"cpu/softfloat-arm.bin", 0, {167140, 145935, 0}, {671576, 145935, 0}},
    {"cpu/softfloat-thumb.bin", 0, {174423, 148949, 0}, {679380, 148949, 0}},
    {"cpu/interwork-arm.bin", 0, {40921, 19993, 0}, {149217, 19993, 0}},
    {"cpu/interwork-thumb.bin", 0, {43432, 22251, 0}, {135845, 22251, 0}},
};

class CycleCounts : public testing::TestWithParam<Case> {};

TEST_P(CycleCounts, MatchThePinnedValuesInOneRunAndInSlices) {
  const Case& c = GetParam();
  std::string path = std::string(EV40_ARM_TESTS_DIR) + "/" + c.program;
  const RegionTiming zero = RegionTiming::make(32, 0, 0), waited = RegionTiming::make(16, 2, 1);
  EXPECT_EQ(run(path, zero, c.r0, ~uint64_t(0) >> 1), c.zero_wait);
  EXPECT_EQ(run(path, waited, c.r0, ~uint64_t(0) >> 1), c.waited);
  EXPECT_EQ(run(path, waited, c.r0, 997), c.waited);
}

INSTANTIATE_TEST_SUITE_P(Programs, CycleCounts, testing::ValuesIn(kCases), [](const auto& i) {
  std::string n = i.param.program;
  for (char& ch : n)
    if (!isalnum(static_cast<unsigned char>(ch))) ch = '_';
  return n;
});

}  // namespace
