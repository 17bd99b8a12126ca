// The rules of the 8x16 font, checked on the table as linked into the
// firmware image.

#include <fcntl.h>
#include <gelf.h>
#include <unistd.h>

#include <array>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <stdexcept>
#include <string>

#include <gtest/gtest.h>

#include "ev40_paths.h"

namespace {

using Glyph = std::array<uint8_t, 16>;

struct FontImage {
  std::array<Glyph, 256> glyphs{};
  std::string section;  // output section that holds the table
};

FontImage read_font(const char* path) {
  if (elf_version(EV_CURRENT) == EV_NONE) throw std::runtime_error("libelf too old");
  const int fd = open(path, O_RDONLY);
  if (fd < 0) throw std::runtime_error(std::string("cannot open ") + path);
  Elf* elf = elf_begin(fd, ELF_C_READ, nullptr);
  size_t shstrndx = 0;
  if (elf == nullptr || elf_getshdrstrndx(elf, &shstrndx) != 0) {
    close(fd);
    throw std::runtime_error(std::string("not an ELF file: ") + path);
  }
  FontImage out;
  bool found = false;
  for (Elf_Scn* scn = elf_nextscn(elf, nullptr); scn && !found; scn = elf_nextscn(elf, scn)) {
    GElf_Shdr symtab;
    if (gelf_getshdr(scn, &symtab) == nullptr || symtab.sh_type != SHT_SYMTAB) continue;
    Elf_Data* syms = elf_getdata(scn, nullptr);
    for (size_t i = 0; syms && i < symtab.sh_size / symtab.sh_entsize; ++i) {
      GElf_Sym sym;
      gelf_getsym(syms, static_cast<int>(i), &sym);
      const char* name = elf_strptr(elf, symtab.sh_link, sym.st_name);
      if (name == nullptr || std::strcmp(name, "font") != 0) continue;
      if (sym.st_size != 4096 || GELF_ST_TYPE(sym.st_info) != STT_OBJECT) break;
      Elf_Scn* home = elf_getscn(elf, sym.st_shndx);
      GElf_Shdr hdr;
      Elf_Data* bytes = home ? elf_getdata(home, nullptr) : nullptr;
      if (bytes == nullptr || gelf_getshdr(home, &hdr) == nullptr ||
          sym.st_value < hdr.sh_addr || sym.st_value - hdr.sh_addr + 4096 > bytes->d_size)
        break;
      std::memcpy(out.glyphs.data(), static_cast<const uint8_t*>(bytes->d_buf) + (sym.st_value - hdr.sh_addr),
                  4096);
      out.section = elf_strptr(elf, shstrndx, hdr.sh_name);
      found = true;
      break;
    }
  }
  elf_end(elf);
  close(fd);
  if (!found) throw std::runtime_error("no 4096-byte object `font` with contents in the image");
  return out;
}

const FontImage& image() {
  static const FontImage img = read_font(EV40_FIRMWARE_ELF);
  return img;
}

const Glyph& glyph(unsigned code) { return image().glyphs[code]; }

constexpr unsigned kNTilde = 0xF1;
constexpr unsigned kCapitalNTilde = 0xD1;

bool printable(unsigned code) {
  return (code >= 0x21 && code <= 0x7E) || code == kNTilde || code == kCapitalNTilde;
}

bool blank(const Glyph& g) {
  for (uint8_t b : g)
    if (b) return false;
  return true;
}

// First and last inked rows; {-1, -1} for a blank glyph.
std::pair<int, int> ink_rows(const Glyph& g) {
  int top = -1, bottom = -1;
  for (int r = 0; r < 16; ++r)
    if (g[r]) {
      if (top < 0) top = r;
      bottom = r;
    }
  return {top, bottom};
}

// Draws a glyph as rows of '#' and '.', to show what failed.
std::string art(const Glyph& g) {
  std::string s;
  for (uint8_t b : g) {
    for (int k = 0; k < 8; ++k) s += (b & (0x80 >> k)) ? '#' : '.';
    s += '\n';
  }
  return s;
}

std::string name(unsigned code) {
  char buf[24];
  std::snprintf(buf, sizeof buf, "0x%02X '%c'", code, code >= 0x21 && code <= 0x7E ? char(code) : '?');
  return buf;
}

TEST(Font, IsReadOnlyDataOfTheImage) { EXPECT_EQ(image().section, ".rodata"); }

TEST(Font, OnlyPrintableAsciiAndNTildeHaveInk) {
  for (unsigned c = 0; c < 256; ++c) EXPECT_EQ(!blank(glyph(c)), printable(c)) << name(c) << "\n" << art(glyph(c));
}

TEST(Font, TellingGlyphsByteForByte) {
  const struct {
    unsigned code;
    Glyph bytes;
  } cases[] = {
      {0x30, {0x00, 0x00, 0x00, 0x7c, 0xc6, 0xce, 0xde, 0xf6, 0xe6, 0xc6, 0xc6, 0x7c, 0x00, 0x00, 0x00, 0x00}},
      {0x3A, {0x00, 0x00, 0x00, 0x00, 0x18, 0x18, 0x00, 0x00, 0x00, 0x18, 0x18, 0x00, 0x00, 0x00, 0x00, 0x00}},
      {0x41, {0x00, 0x00, 0x00, 0x10, 0x38, 0x6c, 0xc6, 0xc6, 0xfe, 0xc6, 0xc6, 0xc6, 0x00, 0x00, 0x00, 0x00}},
      {0x67, {0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x76, 0xcc, 0xcc, 0xcc, 0x7c, 0x0c, 0xcc, 0x78, 0x00, 0x00}},
      {kNTilde, {0x00, 0x00, 0x76, 0xdc, 0x00, 0x00, 0xdc, 0x66, 0x66, 0x66, 0x66, 0x66, 0x00, 0x00, 0x00, 0x00}},
      {kCapitalNTilde,
       {0x00, 0x00, 0x76, 0xdc, 0x00, 0x00, 0xdc, 0x66, 0x66, 0x66, 0x66, 0x66, 0x00, 0x00, 0x00, 0x00}},
  };
  for (const auto& c : cases) EXPECT_EQ(glyph(c.code), c.bytes) << name(c.code) << "\n" << art(glyph(c.code));
}

TEST(Font, RowsZeroFourteenAndFifteenAreBlank) {
  for (unsigned c = 0; c < 256; ++c) {
    const Glyph& g = glyph(c);
    EXPECT_TRUE(g[0] == 0 && g[14] == 0 && g[15] == 0) << name(c) << "\n" << art(g);
  }
}

// Column 7 is the gap between neighbours; only '%' reaches into it.
TEST(Font, ColumnSevenHasInkOnlyInPercent) {
  for (unsigned c = 0; c < 256; ++c) {
    uint8_t any = 0;
    for (uint8_t b : glyph(c)) any |= b;
    EXPECT_EQ((any & 1) != 0, c == '%') << name(c) << "\n" << art(glyph(c));
  }
}

// First and last inked row of each class of character.
TEST(Font, EachClassKeepsItsRows) {
  const struct {
    const char* chars;
    int top_min, top_max, bottom_min, bottom_max;
  } classes[] = {
      {"ABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789", 3, 3, 11, 11},
      {"acemnorsuvwxz", 6, 6, 11, 11},
      {"bdfhkli", 3, 3, 11, 11},  // ascenders, and the dot of i
      {"t", 4, 5, 11, 11},        // a shorter ascender
      {"gpqy", 6, 6, 13, 13},
      {"j", 3, 3, 13, 13},
      {"_", 13, 13, 13, 13},
      {"'\"`^~", 1, 5, 1, 5},
      {"!#%&*+-./:<=>?@\\", 3, 11, 3, 11},
      {"$,;()[]{}|", 1, 13, 1, 13},
  };
  int listed[256] = {};
  for (const auto& cls : classes)
    for (const char* p = cls.chars; *p; ++p) {
      const unsigned c = static_cast<unsigned char>(*p);
      ++listed[c];
      const auto [top, bottom] = ink_rows(glyph(c));
      EXPECT_TRUE(top >= cls.top_min && top <= cls.top_max && bottom >= cls.bottom_min && bottom <= cls.bottom_max)
          << name(c) << " inks rows " << top << ".." << bottom << "\n"
          << art(glyph(c));
    }
  for (unsigned c = 0x21; c <= 0x7E; ++c) EXPECT_EQ(listed[c], 1) << name(c) << " must be in one class";
  const auto [top, bottom] = ink_rows(glyph(kNTilde));
  EXPECT_EQ(top, 2);
  EXPECT_EQ(bottom, 11);
}

TEST(Font, NTildeIsSmallNUnderATilde) {
  const Glyph& n = glyph('n');
  const Glyph& n_tilde = glyph(kNTilde);
  for (int r = 0; r < 16; ++r) EXPECT_EQ(n[r], r < 4 ? 0 : n_tilde[r]) << "row " << r << "\n" << art(n);
}

TEST(Font, PrintableGlyphsAreDistinct) {
  for (unsigned a = 0x21; a < 256; ++a)
    for (unsigned b = a + 1; b < 256; ++b)
      if (printable(a) && printable(b) && !(a == kCapitalNTilde && b == kNTilde)) {
        EXPECT_NE(glyph(a), glyph(b)) << name(a) << " and " << name(b) << " look the same\n" << art(glyph(a));
      }
}

}  // namespace
