// The 8x16 font: 256 glyphs of 16 bytes, byte r = pixel row r, bit 7 the
// leftmost column. The glyphs are drawn as text in font8x16_glyphs.inc and
// packed into bytes by the compiler, so the table is plain .rodata with no
// initialisation code.

#include <stddef.h>

#include <utility>

#include "common_types.h"

namespace {

struct Glyph {
  unsigned code;
  const char* rows[16];
};

constexpr Glyph kGlyphs[] = {
#include "font8x16_glyphs.inc"
};
constexpr size_t kGlyphCount = sizeof kGlyphs / sizeof kGlyphs[0];

// Codes drawn with another code's glyph: capital N with tilde shows the
// small one.
constexpr unsigned kSameAs[][2] = {{0xD1, 0xF1}};

constexpr bool row_ok(const char* row) {
  if (row == nullptr) return false;  // fewer than 16 rows given
  for (int k = 0; k < 8; ++k)
    if (row[k] != '#' && row[k] != '.') return false;
  return row[8] == '\0';
}

constexpr bool art_ok(const Glyph& g) {
  for (const char* row : g.rows)
    if (!row_ok(row)) return false;
  return true;
}

// Instantiated once per glyph, so a failure names the code of the glyph
// whose art is malformed.
template <unsigned Code, bool ArtOk>
struct GlyphArt {
  static_assert(ArtOk, "glyph art: 16 rows of exactly 8 '#' or '.'");
  static constexpr bool ok = ArtOk;
};

template <size_t... I>
constexpr bool all_art_ok(std::index_sequence<I...>) {
  return (GlyphArt<kGlyphs[I].code, art_ok(kGlyphs[I])>::ok && ...);
}
static_assert(all_art_ok(std::make_index_sequence<kGlyphCount>{}), "glyph art malformed");

constexpr bool codes_unique() {
  bool seen[256]{};
  for (const Glyph& g : kGlyphs) {
    if (g.code > 255 || seen[g.code]) return false;
    seen[g.code] = true;
  }
  for (const auto& pair : kSameAs) {
    if (seen[pair[0]] || !seen[pair[1]]) return false;
    seen[pair[0]] = true;
  }
  return true;
}
static_assert(codes_unique(), "glyph art: a code listed twice, or above 255");

struct Table {
  uint8 bytes[4096];
};

constexpr uint8 row_bits(const char* row) {
  uint8 bits = 0;
  for (int k = 0; k < 8; ++k)
    if (row[k] == '#') bits = static_cast<uint8>(bits | (0x80 >> k));
  return bits;
}

constexpr Table build_table() {
  Table t{};
  for (const Glyph& g : kGlyphs)
    for (unsigned r = 0; r < 16; ++r) t.bytes[g.code * 16 + r] = row_bits(g.rows[r]);
  for (const auto& pair : kSameAs)
    for (unsigned r = 0; r < 16; ++r) t.bytes[pair[0] * 16 + r] = t.bytes[pair[1] * 16 + r];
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
