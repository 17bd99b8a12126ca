// The 8x16 font: 256 glyphs of 16 bytes, byte r = pixel row r, bit 7 the
// leftmost column. The glyphs are drawn as text in font8x16_glyphs.inc and
// packed into bytes by the compiler, so the table is plain .rodata with no
// initialisation code.

#include "common_types.h"

// Deliberately never defined and not constexpr: reaching one of these while
// the table is evaluated makes the evaluation fail, and the compiler's
// message names the fault in the glyph art.
void glyph_row_must_be_8_chars_of_hash_or_dot();
void glyph_needs_16_rows();
void glyph_code_listed_twice_or_above_255();

namespace {

struct Glyph {
  unsigned code;
  const char* rows[16];
};

constexpr Glyph kGlyphs[] = {
#include "font8x16_glyphs.inc"
};

// Codes drawn with another code's glyph: capital N with tilde shows the
// small one.
constexpr unsigned kSameAs[][2] = {{0xD1, 0xF1}};

struct Table {
  uint8 bytes[4096];
};

constexpr uint8 row_bits(const char* row) {
  if (row == nullptr) glyph_needs_16_rows();
  uint8 bits = 0;
  for (int k = 0; k < 8; ++k) {
    if (row[k] == '#')
      bits = static_cast<uint8>(bits | (0x80 >> k));
    else if (row[k] != '.')
      glyph_row_must_be_8_chars_of_hash_or_dot();
  }
  if (row[8] != '\0') glyph_row_must_be_8_chars_of_hash_or_dot();
  return bits;
}

constexpr Table build_table() {
  Table t{};
  bool seen[256]{};
  for (const Glyph& g : kGlyphs) {
    if (g.code > 255 || seen[g.code]) glyph_code_listed_twice_or_above_255();
    seen[g.code] = true;
    for (unsigned r = 0; r < 16; ++r) t.bytes[g.code * 16 + r] = row_bits(g.rows[r]);
  }
  for (const auto& pair : kSameAs) {
    if (seen[pair[0]]) glyph_code_listed_twice_or_above_255();
    for (unsigned r = 0; r < 16; ++r) t.bytes[pair[0] * 16 + r] = t.bytes[pair[1] * 16 + r];
  }
  return t;
}

// constexpr forces the evaluation here, at compile time.
constexpr Table kTable = build_table();

}  // namespace

// An array cannot be initialised from another array, so the bytes are
// spelled out one by one.
#define FONT_B1(i) kTable.bytes[i]
#define FONT_B4(i) FONT_B1(i), FONT_B1(i + 1), FONT_B1(i + 2), FONT_B1(i + 3)
#define FONT_B16(i) FONT_B4(i), FONT_B4(i + 4), FONT_B4(i + 8), FONT_B4(i + 12)
#define FONT_B64(i) FONT_B16(i), FONT_B16(i + 16), FONT_B16(i + 32), FONT_B16(i + 48)
#define FONT_B256(i) FONT_B64(i), FONT_B64(i + 64), FONT_B64(i + 128), FONT_B64(i + 192)
#define FONT_B1024(i) FONT_B256(i), FONT_B256(i + 256), FONT_B256(i + 512), FONT_B256(i + 768)

extern const uint8 font[4096] = {
    FONT_B1024(0), FONT_B1024(1024), FONT_B1024(2048), FONT_B1024(3072),
};
