#pragma once
// Reading text off the LCD image against the image's own 8x16 font.
//
// A cell matches a character when its ink (any non-white pixel) is exactly
// the glyph: bit (7 - k) of glyph byte r is pixel (k, r) of the cell, and in
// double size every font pixel covers 2x2 screen pixels.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace ev40 {

constexpr size_t kFontBytes = 4096;  // 256 glyphs of 16 bytes

class LcdText {
 public:
  // frame: 320x240 grey levels, 0 white; font: 4096 bytes.
  LcdText(const std::vector<uint8_t>& frame, const std::vector<uint8_t>& font);

  // Does the cell whose top-left pixel is (x, y) show character c?
  bool matches(int x, int y, unsigned char c, bool x2) const;
  bool matches(int x, int y, std::string_view text, bool x2) const;
  // What the cells starting at (x, y) show: each cell as the character whose
  // glyph it is (printable ASCII preferred), '?' if none.
  std::string read(int x, int y, size_t cells, bool x2) const;

 private:
  bool ink(int x, int y) const;
  // The cell as 16 glyph rows; false if a double-size cell is not made of
  // whole 2x2 blocks.
  bool cell_rows(int x, int y, bool x2, uint8_t rows[16]) const;

  const std::vector<uint8_t>& frame_;
  const std::vector<uint8_t>& font_;
};

}  // namespace ev40
