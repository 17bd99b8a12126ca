#include "ev40/lcd_text.h"

#include <cstring>

#include "ev40/script.h"

namespace ev40 {

LcdText::LcdText(const std::vector<uint8_t>& frame, const std::vector<uint8_t>& font)
    : frame_(frame), font_(font) {}

bool LcdText::ink(int x, int y) const {
  if (x < 0 || y < 0 || x >= kLcdWidth || y >= kLcdHeight) return false;
  size_t i = size_t(y) * kLcdWidth + size_t(x);
  return i < frame_.size() && frame_[i] != 0;
}

bool LcdText::cell_rows(int x, int y, bool x2, uint8_t rows[16]) const {
  int s = x2 ? 2 : 1;
  for (int r = 0; r < 16; ++r) {
    uint8_t bits = 0;
    for (int k = 0; k < 8; ++k) {
      int px = x + k * s, py = y + r * s;
      bool on = ink(px, py);
      if (x2 && (ink(px + 1, py) != on || ink(px, py + 1) != on || ink(px + 1, py + 1) != on)) return false;
      if (on) bits |= uint8_t(0x80 >> k);
    }
    rows[r] = bits;
  }
  return true;
}

bool LcdText::matches(int x, int y, unsigned char c, bool x2) const {
  uint8_t rows[16];
  return font_.size() >= kFontBytes && cell_rows(x, y, x2, rows) &&
         std::memcmp(rows, font_.data() + size_t(c) * 16, 16) == 0;
}

bool LcdText::matches(int x, int y, std::string_view text, bool x2) const {
  int step = x2 ? 16 : 8;
  for (size_t i = 0; i < text.size(); ++i)
    if (!matches(x + int(i) * step, y, static_cast<unsigned char>(text[i]), x2)) return false;
  return true;
}

std::string LcdText::read(int x, int y, size_t cells, bool x2) const {
  std::string out;
  int step = x2 ? 16 : 8;
  for (size_t i = 0; i < cells; ++i) {
    uint8_t rows[16];
    char found = '?';
    if (font_.size() >= kFontBytes && cell_rows(x + int(i) * step, y, x2, rows)) {
      // Printable ASCII first, so a blank cell reads as a space, not NUL.
      for (int n = 0; n < 256; ++n) {
        int c = (n + 0x20) & 0xff;
        if (std::memcmp(rows, font_.data() + size_t(c) * 16, 16) == 0) {
          found = char(c);
          break;
        }
      }
    }
    out += found;
  }
  return out;
}

}  // namespace ev40
