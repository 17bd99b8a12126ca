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

// Every pixel of every depth against the controller's rule, with the frame
// buffer over pages that lie apart in the host (each 4 KB page its own
// buffer) and a line stride that is not a multiple of anything.
TEST(LcdFrame, EveryPixelOfEveryDepthAcrossHostPages) {
  Chip chip;
  LcdController lcd{chip.ctx};
  constexpr uint32_t kBase = 0x0C200000, kPages = 48;
  std::vector<std::vector<uint8_t>> pages(kPages, std::vector<uint8_t>(4096));
  for (uint32_t p = 0; p < kPages; ++p) {
    for (size_t i = 0; i < 4096; ++i) pages[p][i] = static_cast<uint8_t>((p * 4096 + i) * 2654435761u >> 13);
    chip.bus.map_memory(kBase + p * 4096, 4096, pages[p].data(), true, 0);
  }
  auto mem = [&](uint32_t a) { return pages[(a - kBase) / 4096][(a - kBase) % 4096]; };
  const uint32_t lut = 0x9e37;
  lcd.write(LcdController::kBLUELUT, lut, Width::Word);
  struct Case {
    uint32_t modesel, bpp;
    bool bswp, inv;
    uint32_t offsize;
  } cases[] = {{2, 4, false, false, 7}, {2, 4, true, true, 0}, {1, 2, false, true, 13}, {1, 2, true, false, 2},
               {0, 1, false, false, 5}, {0, 1, true, true, 1}};
  std::vector<uint8_t> img;
  for (const Case& c : cases) {
    const uint32_t buf = kBase + 0x6a, pagewidth = 320 * c.bpp / 16;
    lcd.write(LcdController::kLCDCON2, 0x13cef, Width::Word);
    lcd.write(LcdController::kLCDSADDR1, (c.modesel << 27) | ((buf >> 1) & 0x0fffffff), Width::Word);
    lcd.write(LcdController::kLCDSADDR2, (c.bswp ? 0x20000000u : 0) | (((buf + 38400) & 0x3fffff) >> 1), Width::Word);
    lcd.write(LcdController::kLCDSADDR3, (c.offsize << 9) | pagewidth, Width::Word);
    lcd.write(LcdController::kLCDCON1, 0x1c021 | (c.inv ? 2 : 0), Width::Word);
    ASSERT_TRUE(lcd.frame(img));
    const uint32_t stride = 2 * (pagewidth + c.offsize);
    for (unsigned y = 0; y < 240; ++y)
      for (unsigned x = 0; x < 320; ++x) {
        const uint32_t bit = x * c.bpp;
        uint32_t a = buf + y * stride + bit / 8;
        if (!c.bswp) a ^= 3;
        const unsigned v = (mem(a) >> (8 - c.bpp - bit % 8)) & ((1u << c.bpp) - 1);
        unsigned g = c.bpp == 4 ? v : c.bpp == 2 ? (lut >> (4 * v)) & 0xf : (v ? 15 : 0);
        if (c.inv) g = 15 - g;
        ASSERT_EQ(img[y * 320 + x], g) << c.bpp << " bits, bswp " << c.bswp << ", x " << x << ", y " << y;
      }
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
