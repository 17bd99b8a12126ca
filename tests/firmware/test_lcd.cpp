// The LCD controller set-up, the frame buffer, drawing and text.

#include "fw_board.h"

namespace fwtest {
namespace {

using namespace reg;

constexpr int W = 320, H = 240;
constexpr uint32_t kBufSize = 38400;

struct Rect {
  int x0, y0, x1, y1;  // inclusive
};

class Lcd : public ::testing::Test {
 protected:
  void SetUp() override {
    fw.boot();
    fw.call("lcd_init");
    fw.call("lcd_clear");
    buf = fw.sym("lcd_buffer");
  }

  std::vector<uint8_t> buffer() const { return fw.b.read_block(buf, kBufSize); }

  static int pixel(const std::vector<uint8_t>& b, int x, int y) {
    return (b[y * 160 + x / 2] >> ((x & 1) ? 0 : 4)) & 0xf;
  }

  // The screen must show colour c exactly inside the rectangles (clipped to
  // the screen) and white elsewhere.
  void expect_painted(const std::vector<Rect>& rects, int c) {
    const auto b = buffer();
    int wrong = 0;
    for (int y = 0; y < H; y++)
      for (int x = 0; x < W; x++) {
        bool in = false;
        for (const auto& r : rects) in |= x >= r.x0 && x <= r.x1 && y >= r.y0 && y <= r.y1;
        if (pixel(b, x, y) != (in ? c : 0) && wrong++ < 5)
          ADD_FAILURE() << "pixel (" << x << ", " << y << ") = " << pixel(b, x, y);
      }
  }

  // Reference rendering of text from the image's own font table.
  void expect_text(int x, int y, int color, const std::string& s, int scale) {
    const auto font = fw.b.read_block(fw.sym("font"), 4096);
    const auto b = buffer();
    int wrong = 0;
    for (size_t i = 0; i < s.size(); i++)
      for (int r = 0; r < 16 * scale; r++)
        for (int k = 0; k < 8 * scale; k++) {
          const uint8_t row = font[uint8_t(s[i]) * 16 + r / scale];
          const int want = (row & (0x80 >> (k / scale))) ? color : 0;
          const int px = x + int(i) * 8 * scale + k, py = y + r;
          if (pixel(b, px, py) != want && wrong++ < 5)
            ADD_FAILURE() << "'" << s[i] << "' at (" << px << ", " << py << ")";
        }
  }

  FwBoard fw;
  uint32_t buf = 0;
};

TEST(LcdInit, ProgramsTheControllerWithVideoOff) {
  FwBoard f2;
  f2.boot();
  auto log = f2.accesses([&] { f2.call("lcd_init"); });
  const uint32_t start = f2.sym("lcd_buffer");
  const std::vector<Write> expect = {
      {CLKCON, 0x7ff8},     {PCOND, 0xaaaa},     {PUPD, 0xff},           {DITHMODE, 0x12210},
      {0x01F00020, 0xa5a5}, {0x01F00024, 0xba5da65}, {0x01F00028, 0xa5a5f}, {0x01F0002C, 0xd6b},
      {0x01F00030, 0xeb7b5ed}, {0x01F00034, 0x7dbe}, {0x01F00038, 0x7ebdf}, {0x01F0003C, 0x7fdfbfe},
      {0x01F00014, 0},      {0x01F00018, 0},     {0x01F0001C, 0},        {LCDCON2, 0x13cef},
      {LCDCON3, 0},         {LCDSADDR1, 0x10000000u | (start >> 1)},
      {LCDSADDR2, 0x20000000u | (((start + kBufSize) & 0x3fffff) >> 1)},
      {LCDSADDR3, 0x50},    {LCDCON1, 0x1c020},  {LCDCON1, 0x1c020}};
  EXPECT_EQ(writes(log), expect);
  EXPECT_EQ(start % 4, 0u);
  EXPECT_EQ(start >> 22, (start + kBufSize - 1) >> 22) << "one 4 MB window";
  EXPECT_EQ(f2.call("lcd_status"), 0u);
  f2.call("lcd_on");
  // bits 31..22 are the controller's line counter
  EXPECT_EQ(f2.b.read32(LCDCON1) & 0x3fffff, 0x1c021u);
  EXPECT_EQ(f2.call("lcd_status"), 1u);
  f2.call("lcd_off");
  EXPECT_EQ(f2.b.read32(LCDCON1) & 0x3fffff, 0x1c020u);
  EXPECT_EQ(f2.call("lcd_status"), 0u);
}

TEST_F(Lcd, PixelsPackTwoToAByte) {
  fw.call("lcd_putpixel", {0, 0, 0xF});
  EXPECT_EQ(fw.b.read8(buf), 0xF0);
  fw.call("lcd_putpixel", {1, 0, 0x5});
  EXPECT_EQ(fw.b.read8(buf), 0xF5);
  EXPECT_EQ(fw.call("lcd_getpixel", {0, 0}), 0xFu);
  EXPECT_EQ(fw.call("lcd_getpixel", {1, 0}), 0x5u);
  fw.call("lcd_putpixel", {319, 239, 0xA});
  EXPECT_EQ(fw.b.read8(buf + kBufSize - 1), 0x0A);
  EXPECT_EQ(fw.b.read8(buf + kBufSize - 2), 0x00);
}

// The controller shows the buffer left to right, even pixels first.
TEST_F(Lcd, ScreenShowsTheBuffer) {
  fw.call("lcd_on");
  for (uint32_t x = 0; x < 16; x++) fw.call("lcd_putpixel", {x, 3 + x, x});
  fw.b.run_for(40 * kMs);  // a full refresh
  const auto frame = fw.b.lcd_frame();
  const auto b = buffer();
  ASSERT_EQ(frame.size(), size_t(W * H));
  for (int y = 0; y < H; y++)
    for (int x = 0; x < W; x++) ASSERT_EQ(frame[y * W + x], pixel(b, x, y)) << x << "," << y;
}

struct DrawCase {
  const char* fn;
  std::vector<uint32_t> args;  // colour 9 throughout
  std::vector<Rect> painted;
};

TEST_F(Lcd, LinesAndBoxes) {
  const DrawCase cases[] = {
      {"lcd_draw_hline", {10, 10, 5, 9, 1}, {{10, 5, 10, 5}}},
      {"lcd_draw_hline", {10, 20, 5, 9, 3}, {{10, 5, 20, 7}}},
      {"lcd_draw_hline", {20, 10, 5, 9, 3}, {}},
      {"lcd_draw_hline", {10, 20, 5, 9, 0}, {}},
      {"lcd_draw_vline", {0, 239, 0, 9, 2}, {{0, 0, 1, 239}}},
      {"lcd_draw_vline", {7, 9, 100, 9, 0}, {}},
      {"lcd_draw_box", {0, 0, 319, 239, 9, 2},
       {{0, 0, 319, 1}, {0, 238, 319, 239}, {0, 0, 1, 239}, {318, 0, 319, 239}}},
      {"lcd_draw_box", {50, 60, 52, 61, 9, 0}, {}},
      // thicker than the box: the rings close in and cross over
      {"lcd_draw_box", {10, 10, 12, 12, 9, 3}, {{10, 10, 12, 12}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.fn << ::testing::PrintToString(c.args));
    fw.call("lcd_clear");
    fw.call(c.fn, c.args);
    expect_painted(c.painted, 9);
  }
}

// Whatever the call, nothing is written outside the frame buffer and off
// the screen nothing wraps back onto it; colours keep to their 4 bits.
TEST_F(Lcd, DrawingIsClippedToTheScreen) {
  const DrawCase cases[] = {
      {"lcd_putpixel", {320, 0, 9}, {}},
      {"lcd_putpixel", {0, 240, 9}, {}},
      {"lcd_putpixel", {65535, 65535, 9}, {}},
      {"lcd_draw_hline", {300, 65535, 238, 9, 50}, {{300, 238, 319, 239}}},
      {"lcd_draw_hline", {0, 319, 65535, 9, 3}, {}},
      {"lcd_draw_vline", {230, 65535, 318, 9, 40}, {{318, 230, 319, 239}}},
      {"lcd_draw_vline", {0, 10, 65534, 9, 5}, {}},
      {"lcd_draw_box", {310, 230, 400, 300, 9, 3}, {{310, 230, 319, 232}, {310, 230, 312, 239}}},
      {"lcd_draw_box", {0, 0, 65535, 65535, 9, 1}, {{0, 0, 319, 0}, {0, 0, 0, 239}}},
      {"lcd_putchar_x2", {312, 232, 9, ' '}, {}},
  };
  const uint32_t data = fw.sym("_data_start"), end = fw.sym("_image_end");
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.fn << ::testing::PrintToString(c.args));
    fw.call("lcd_clear");
    const auto before_lo = fw.b.read_block(data, buf - data);
    const auto before_hi = fw.b.read_block(buf + kBufSize, end - (buf + kBufSize));
    const auto above = fw.b.read_block(end, 0x10000);
    fw.call(c.fn, c.args, 50'000'000);
    expect_painted(c.painted, 9);
    EXPECT_EQ(fw.b.read_block(data, buf - data), before_lo);
    EXPECT_EQ(fw.b.read_block(buf + kBufSize, end - (buf + kBufSize)), before_hi);
    EXPECT_EQ(fw.b.read_block(end, 0x10000), above);
  }
}

// A colour above 15 keeps to its own pixel's 4 bits, for the even and the
// odd pixel of a byte, drawn first or second, by any routine.
TEST_F(Lcd, ColoursKeepToTheirPixel) {
  struct Case {
    uint32_t first_x, first, second_x, second;
    uint8_t byte;
  } cases[] = {
      {0, 0xA, 1, 0x13, 0xA3}, {0, 0xA, 1, 0xF0, 0xA0}, {1, 0x6, 0, 0x1C, 0xC6},
      {1, 0x2, 0, 0xE1, 0x12}, {0, 0x1F, 1, 0x5, 0xF5}, {1, 0xFF, 0, 0x0, 0x0F},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::Message() << std::hex << c.first << " then " << c.second);
    fw.call("lcd_clear");
    fw.call("lcd_putpixel", {c.first_x, 0, c.first});
    fw.call("lcd_putpixel", {c.second_x, 0, c.second});
    EXPECT_EQ(fw.b.read8(buf), c.byte);
    EXPECT_EQ(fw.b.read8(buf + 1), 0);
  }
  fw.call("lcd_clear");
  fw.call("lcd_draw_hline", {2, 2, 0, 0xA, 1});
  fw.call("lcd_draw_vline", {0, 0, 3, 0x13, 1});
  EXPECT_EQ(fw.b.read8(buf + 1), 0xA3);
  fw.call("lcd_draw_box", {5, 1, 5, 1, 0x30, 1});
  fw.call("lcd_draw_hline", {4, 4, 1, 0x2, 1});
  EXPECT_EQ(fw.b.read8(buf + 160 + 2), 0x20);
}

// Off the screen lcd_getpixel reads white, whatever the buffer holds where
// the coordinates would point (x = 320 on row 0 would be pixel (0, 1)).
TEST_F(Lcd, GetpixelOffTheScreenIsWhite) {
  fw.call("lcd_draw_box", {0, 0, 319, 239, 0xF, 120});  // every pixel black
  const uint32_t off[][2] = {{320, 0}, {321, 0}, {0, 240}, {319, 240}, {640, 0}, {65535, 0}, {0, 65535}};
  for (const auto& p : off) EXPECT_EQ(fw.call("lcd_getpixel", {p[0], p[1]}), 0u) << p[0] << "," << p[1];
  EXPECT_EQ(fw.call("lcd_getpixel", {319, 239}), 0xFu);
  EXPECT_EQ(fw.call("lcd_getpixel", {0, 1}), 0xFu);
}

TEST_F(Lcd, CharactersAreOpaqueCells) {
  fw.call("lcd_draw_box", {0, 0, 319, 239, 0xA, 120});  // a dark background
  fw.call("lcd_putchar", {40, 20, 0xF, 'A'});
  expect_text(40, 20, 0xF, "A", 1);
  fw.call("lcd_putchar_x2", {100, 100, 0x7, 'g'});
  expect_text(100, 100, 0x7, "g", 2);
  fw.call("lcd_putchar", {200, 50, 0xF, 0xF1});
  fw.call("lcd_putchar", {208, 50, 0xF, 0xD1});
  expect_text(200, 50, 0xF, "\xf1\xf1", 1);
  fw.call("lcd_putchar", {8, 200, 0xF, ' '});
  fw.call("lcd_putchar", {16, 200, 0xF, 0x80});
  expect_text(8, 200, 0xF, "  ", 1);
}

TEST_F(Lcd, StringsAndNumbers) {
  struct Case {
    const char* fn;
    uint32_t value;
    std::string text;
    int scale;
  };
  const Case cases[] = {
      {"lcd_putint", 0, "0", 1},
      {"lcd_putint", uint32_t(-7), "-7", 1},
      {"lcd_putint", 0x80000000u, "-2147483648", 1},
      {"lcd_putint", 2147483647, "2147483647", 1},
      {"lcd_puthex", 0, "0", 1},
      {"lcd_puthex", 0x1F, "1f", 1},
      {"lcd_puthex", 0xFFFFFFFFu, "ffffffff", 1},
      {"lcd_puthex", 0x1000, "1000", 1},
      {"lcd_putint_x2", 0x80000000u, "-2147483648", 2},
      {"lcd_puthex_x2", 0xFFFFFFFFu, "ffffffff", 2},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.fn << " " << c.value);
    fw.call("lcd_clear");
    fw.call(c.fn, {4, 30, 0xF, c.value});
    expect_text(4, 30, 0xF, c.text, c.scale);
    // Exactly its cells: nothing right of the last one.
    const auto b = buffer();
    const int end = 4 + int(c.text.size()) * 8 * c.scale;
    for (int x = end; x < W; x++) ASSERT_EQ(pixel(b, x, 30 + 8), 0) << x;
  }
  // A shorter number leaves the cells beyond its last digit as they were.
  fw.call("lcd_clear");
  fw.call("lcd_putint", {0, 0, 0xF, 123});
  fw.call("lcd_putint", {0, 0, 0xF, 7});
  expect_text(0, 0, 0xF, "723", 1);

  std::vector<uint8_t> bytes = {'V', 'e', 'l', '.', 0xF1, 0};
  fw.b.write_block(kScratch, bytes);
  fw.call("lcd_clear");
  fw.call("lcd_puts", {0, 100, 0xA, kScratch});
  expect_text(0, 100, 0xA, "Vel.\xf1", 1);
  fw.call("lcd_clear");
  fw.call("lcd_puts_x2", {160, 100, 0xA, kScratch});
  expect_text(160, 100, 0xA, "Vel.\xf1", 2);
}

// A cell cut by the right edge is drawn as far as the screen goes; the
// cells after it are not drawn anywhere.
TEST_F(Lcd, StringsShowTheirPartialLastCell) {
  const auto font = fw.b.read_block(fw.sym("font"), 4096);
  fw.b.write_block(kScratch, {'M', 'W', 'Q', 0});
  struct Case {
    const char* fn;
    uint32_t x;
    int scale, shown;  // columns of 'W', the cut cell, on the screen
  } cases[] = {{"lcd_puts", 308, 1, 4}, {"lcd_puts", 305, 1, 7}, {"lcd_puts", 311, 1, 1},
               {"lcd_puts_x2", 290, 2, 14}, {"lcd_puts_x2", 303, 2, 1}};
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.fn << " at " << c.x);
    fw.call("lcd_clear");
    fw.call(c.fn, {c.x, 50, 0xF, kScratch});
    const auto b = buffer();
    const int cell = 8 * c.scale;
    const int w_at = int(c.x) + cell;
    ASSERT_EQ(W - w_at, c.shown);
    int wrong = 0, ink = 0;
    for (int r = 0; r < 16 * c.scale; r++)
      for (int k = 0; k < c.shown; k++) {
        const int want = (font['W' * 16 + r / c.scale] & (0x80 >> (k / c.scale))) ? 0xF : 0;
        ink += want != 0;
        if (pixel(b, w_at + k, 50 + r) != want && wrong++ < 5) ADD_FAILURE() << "(" << w_at + k << ", " << 50 + r << ")";
      }
    EXPECT_GT(ink, 0) << "the visible part of 'W' has ink";
    // Nothing but the two cells: no wrap onto the left of the screen.
    for (int y = 0; y < H; y++)
      for (int x = 0; x < int(c.x); x++) ASSERT_EQ(pixel(b, x, y), 0) << x << "," << y;
  }
}

}  // namespace
}  // namespace fwtest
