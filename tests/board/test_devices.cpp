// The board's own devices as the firmware sees them through the bus and the
// chip's port registers: keypad rows and line, push buttons, LEDs, the
// 7-segment latch, and contact bounce.

#include <gtest/gtest.h>

#include <initializer_list>
#include <vector>

#include "vboard/board/board.h"
#include "vboard/cpu/bus.h"
#include "vboard/soc/io_ports.h"
#include "vboard/soc/s3c44b0x.h"

namespace vboard::board {
namespace {

constexpr uint32_t kKeypad = 0x06000000, kSegs = 0x02140000;
constexpr uint32_t kPCONB = 0x01D20008, kPDATB = 0x01D2000C, kPDATG = 0x01D20044, kPUPG = 0x01D20048;
constexpr Picos kUs = 1'000'000;

// Advances the board's clock without a core: the chip and board events fire.
void advance(Board& b, Picos d) {
  b.bus().cycles = b.scheduler().cycle_at(b.now() + d);
  b.scheduler().run_due();
}

struct KeypadCase {
  std::vector<unsigned> held;
  uint32_t offset;
  uint8_t expected;
};

class KeypadRows : public ::testing::TestWithParam<KeypadCase> {};

TEST_P(KeypadRows, ReadTheSelectedRowsColumns) {
  const KeypadCase& c = GetParam();
  Board b;
  for (unsigned k : c.held) b.key(k, true);
  uint32_t v = 0;
  ASSERT_TRUE(b.bus().peek(kKeypad + c.offset, cpu::Width::Byte, v));
  EXPECT_EQ(v, c.expected);
}

INSTANTIATE_TEST_SUITE_P(
    Board, KeypadRows,
    ::testing::Values(KeypadCase{{}, 0x1c, 0xff},          // no key
                      KeypadCase{{0}, 0x1c, 0xf7},         // row 0, column 0 is bit 3
                      KeypadCase{{3}, 0x1c, 0xfe},
                      KeypadCase{{1, 2}, 0x1c, 0xf9},      // two columns of one row
                      KeypadCase{{5}, 0x1a, 0xfb},         // row 1
                      KeypadCase{{5}, 0x1c, 0xff},         // row 1 not selected by row 0's address
                      KeypadCase{{0xa}, 0x16, 0xfd},       // row 2
                      KeypadCase{{0xf}, 0x0e, 0xfe},       // row 3
                      KeypadCase{{0xc}, 0xef, 0xf7},       // the other set of offsets selects the same rows
                      KeypadCase{{4}, 0xfb, 0xf7},
                      KeypadCase{{0, 0xd}, 0x00, 0xf3}));  // every row selected at once

TEST(Keypad, HoldsItsLineLowWhileAnyKeyIsDown) {
  Board b;
  auto& ports = b.soc().ports();
  struct Step {
    unsigned key;
    bool down, line_high;
  };
  EXPECT_TRUE(ports.pin_level('G', 1));
  for (Step s : {Step{3, true, false}, Step{7, true, false}, Step{3, false, false}, Step{7, false, true}}) {
    b.key(s.key, s.down);
    EXPECT_EQ(ports.pin_level('G', 1), s.line_high) << "key " << s.key << (s.down ? " down" : " up");
  }
}

TEST(PushButtons, PullTheirPinLowThroughThePullUps) {
  Board b;
  struct Case {
    Button button;
    uint32_t mask;
  };
  for (Case c : {Case{Button::Left, 1u << 6}, Case{Button::Right, 1u << 7}}) {
    EXPECT_EQ(b.read32(kPDATG) & 0xc0, 0xc0u);
    b.button(c.button, true);
    EXPECT_EQ(b.read32(kPDATG) & 0xc0, 0xc0u & ~c.mask);
    b.button(c.button, false);
  }
  // Without the pull-up a released button leaves the pin floating.
  b.write32(kPUPG, 0xc0);
  b.button(Button::Left, true);
  EXPECT_EQ(b.read32(kPDATG) & 0x40, 0u);
}

TEST(Leds, AreLitWhileTheirPinIsAnOutputDrivenLow) {
  struct Case {
    uint32_t pconb, pdatb;
    bool left, right;
  };
  for (Case c : {Case{0x000, 0x000, true, true}, Case{0x000, 0x600, false, false}, Case{0x000, 0x400, true, false},
                 Case{0x000, 0x200, false, true}, Case{0x600, 0x000, false, false}, Case{0x200, 0x000, false, true}}) {
    Board b;
    b.write32(kPCONB, c.pconb);
    b.write32(kPDATB, c.pdatb);
    EXPECT_EQ(b.led(Button::Left), c.left) << std::hex << c.pconb << " " << c.pdatb;
    EXPECT_EQ(b.led(Button::Right), c.right) << std::hex << c.pconb << " " << c.pdatb;
  }
}

TEST(SevenSegment, LatchesTheLastByteWritten) {
  Board b;
  EXPECT_EQ(b.segments(), 0xff);
  b.write8(kSegs, 0x70);
  EXPECT_EQ(b.segments(), 0x70);
  b.write32(kSegs, 0x12345681);  // only data lines 7..0 reach the latch
  EXPECT_EQ(b.segments(), 0x81);
}

// The latch and the keypad answer only while their bank's chip select pin
// (PB6 nGCS1, PB8 nGCS3) is in its function.
TEST(ChipSelects, ReachTheLatchAndTheKeypadOnlyAsFunctionPins) {
  struct Case {
    uint32_t pconb;
    uint8_t segs, keypad_row0;
  } cases[] = {{0x7ff, 0x70, 0xf7}, {0x14f, 0x70, 0xf7}, {0x7ff & ~0x40u, 0xff, 0xf7}, {0x7ff & ~0x100u, 0x70, 0xff}};
  for (const Case& c : cases) {
    Board b;
    b.key(0, true);
    b.write32(kPCONB, c.pconb);
    b.write8(kSegs, 0x70);
    EXPECT_EQ(b.segments(), c.segs) << std::hex << c.pconb;
    EXPECT_EQ(b.read8(kKeypad + 0x1c), c.keypad_row0) << std::hex << c.pconb;
  }
}

// Level changes of PG1 after one press, sampled every 10 us.
std::vector<Picos> line_edges(uint32_t bounce_ms, uint64_t seed) {
  BoardConfig cfg;
  cfg.bounce_ms = bounce_ms;
  cfg.bounce_seed = seed;
  Board b(cfg);
  auto& ports = b.soc().ports();
  std::vector<Picos> edges;
  bool level = ports.pin_level('G', 1);
  Picos start = b.now();
  b.key(6, true);
  for (int i = 0; i < 2000; ++i) {
    if (ports.pin_level('G', 1) != level) {
      level = !level;
      edges.push_back(b.now() - start);
    }
    advance(b, 10 * kUs);
  }
  EXPECT_FALSE(level) << "the line settles low while the key is held";
  return edges;
}

TEST(Bounce, IsABurstOfEdgesOverTheGivenTimeFromItsSeed) {
  EXPECT_EQ(line_edges(0, 1).size(), 1u);  // off by default: one clean edge
  std::vector<Picos> a = line_edges(5, 1);
  EXPECT_GE(a.size(), 3u);
  EXPECT_EQ(a.size() % 2, 1u);
  EXPECT_EQ(a.front(), 0u);
  EXPECT_LE(a.back(), 5000 * kUs + 10 * kUs);
  EXPECT_EQ(line_edges(5, 1), a);  // the same seed gives the same burst
  EXPECT_NE(line_edges(5, 2), a);
}

TEST(Bounce, OnlyAChangeOfTheContactBounces) {
  BoardConfig cfg;
  cfg.bounce_ms = 5;
  Board b(cfg);
  auto& ports = b.soc().ports();
  b.key(6, true);
  advance(b, 10000 * kUs);
  ASSERT_FALSE(ports.pin_level('G', 1));
  b.key(6, true);                 // already held
  b.button(Button::Left, false);  // already released
  for (int i = 0; i < 600; ++i, advance(b, 10 * kUs)) {
    ASSERT_FALSE(ports.pin_level('G', 1)) << i;
    ASSERT_TRUE(ports.pin_level('G', 6)) << i;
  }
}

}  // namespace
}  // namespace vboard::board
