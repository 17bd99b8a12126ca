#include <gtest/gtest.h>

#include <algorithm>
#include <vector>

#include "block_fixture.h"
#include "vboard/soc/lcd_controller.h"

namespace vboard::soc {
namespace {

using testing::Chip;

constexpr uint32_t kRam = 0x0C100000;
constexpr uint32_t kRamSize = 0x20000;

struct LcdTest : ::testing::Test {
  Chip chip;
  LcdController lcd{chip.ctx};
  std::vector<uint8_t> ram = std::vector<uint8_t>(kRamSize);
  std::vector<uint8_t> img;

  LcdTest() {
    chip.bus.map_memory(kRam, kRamSize, ram.data(), true, 0);
    for (size_t i = 0; i < ram.size(); ++i) ram[i] = static_cast<uint8_t>(i * 7 + (i >> 8));
  }
  void set(uint32_t off, uint32_t v) { lcd.write(off, v, Width::Word); }
  // The start-up set-up of the firmware: 320x240, 4-bit single scan.
  void setup(uint32_t modesel, bool bswp, uint32_t pagewidth, uint32_t offsize, uint32_t buf = kRam + 0x100) {
    set(LcdController::kLCDCON2, 0x13cef);
    set(LcdController::kLCDSADDR1, (modesel << 27) | ((buf >> 1) & 0x0fffffff));
    set(LcdController::kLCDSADDR2, (bswp ? 0x20000000u : 0) | (((buf + 38400) & 0x3fffff) >> 1));
    set(LcdController::kLCDSADDR3, (offsize << 9) | pagewidth);
    set(LcdController::kLCDCON1, 0x1c021);
  }
};

TEST_F(LcdTest, SixteenGreyDecodeWithByteSwapAndLineStride) {
  struct Case {
    bool bswp;
    uint32_t offsize;  // half-words skipped after each line of 80
  } cases[] = {{true, 0}, {false, 0}, {true, 20}, {false, 7}};
  for (const Case& c : cases) {
    const uint32_t buf = kRam + 0x100;
    setup(2, c.bswp, 80, c.offsize, buf);
    ASSERT_TRUE(lcd.frame(img));
    const uint32_t stride = 160 + 2 * c.offsize;
    for (unsigned y = 0; y < 240; y += 7)
      for (unsigned x = 0; x < 320; ++x) {
        uint32_t a = buf + y * stride + x / 2;
        if (!c.bswp) a ^= 3;  // each word shown most significant byte first
        uint8_t byte = ram[a - kRam];
        uint8_t expect = x % 2 ? byte & 0xf : byte >> 4;
        ASSERT_EQ(img[y * 320 + x], expect) << "bswp " << c.bswp << " offsize " << c.offsize << " x " << x
                                            << " y " << y;
      }
  }
}

TEST_F(LcdTest, FourGreyThroughBlueLutAndMonochrome) {
  set(LcdController::kBLUELUT, 0xfa50);  // 00 -> 0, 01 -> 5, 10 -> 10, 11 -> 15
  struct Case {
    uint32_t modesel, pagewidth;
    uint8_t byte;
    uint8_t first4[4];
  } cases[] = {
      {1, 40, 0x1b, {0x0, 0x5, 0xa, 0xf}},  // 2 bits a pixel, high bits first
      {0, 20, 0xa0, {0xf, 0x0, 0xf, 0x0}},  // 1 bit a pixel: 1 is dark
  };
  for (const Case& c : cases) {
    std::fill(ram.begin(), ram.end(), c.byte);
    setup(c.modesel, true, c.pagewidth, 0);
    ASSERT_TRUE(lcd.frame(img));
    for (unsigned x = 0; x < 4; ++x) EXPECT_EQ(img[100 * 320 + x], c.first4[x]) << c.modesel;
  }
}

TEST_F(LcdTest, WhileEnvidIsClearThePanelIsWhite) {
  setup(2, true, 80, 0);
  set(LcdController::kLCDCON1, 0x1c020);
  EXPECT_FALSE(lcd.frame(img));
  EXPECT_EQ(std::count(img.begin(), img.end(), 0), 320 * 240);
  set(LcdController::kLCDCON1, 0x1c021);
  EXPECT_TRUE(lcd.frame(img));
  EXPECT_NE(std::count(img.begin(), img.end(), 0), 320 * 240);
}

TEST_F(LcdTest, LineCounterRunsDownOverTheFrame) {
  setup(2, true, 80, 0);
  Picos frame = lcd.frame_period_ps();
  ASSERT_GT(frame, 0u);
  uint32_t first = lcd.read(LcdController::kLCDCON1, Width::Word, true) >> 22;
  chip.run_for(frame / 2);
  uint32_t mid = lcd.read(LcdController::kLCDCON1, Width::Word, true) >> 22;
  chip.run_for(frame);
  EXPECT_EQ(first, 239u);
  EXPECT_NEAR(double(mid), 120.0, 1.0);
  EXPECT_EQ(lcd.frames(), 1u);
}

}  // namespace
}  // namespace vboard::soc
