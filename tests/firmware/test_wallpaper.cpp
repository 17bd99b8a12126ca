// A full-screen wallpaper from a BMP file that ImageMagick writes here and
// now, and the files the screen cannot show.

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <set>
#include <unistd.h>

#include "fw_board.h"

namespace fwtest {
namespace {

constexpr uint32_t kBufSize = 38400;
constexpr uint32_t kFile = kScratch;

uint32_t le32(const std::vector<uint8_t>& d, size_t at) {
  return d[at] | d[at + 1] << 8 | d[at + 2] << 16 | uint32_t(d[at + 3]) << 24;
}

void put_le(std::vector<uint8_t>& d, size_t at, uint32_t v, int bytes) {
  for (int i = 0; i < bytes; i++) d[at + i] = uint8_t(v >> (8 * i));
}

class Wallpaper : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    const auto dir = std::filesystem::temp_directory_path() /
                     ("ev40-wallpaper-" + std::to_string(getpid()));
    std::filesystem::create_directories(dir);
    const auto path = dir / "gradient.bmp";
    const std::string cmd = "convert -size 320x240 gradient:white-black -colors 16 -type palette BMP3:" +
                            path.string();
    ASSERT_EQ(std::system(cmd.c_str()), 0) << cmd;
    std::ifstream in(path, std::ios::binary);
    bmp = std::vector<uint8_t>(std::istreambuf_iterator<char>(in), {});
    std::filesystem::remove_all(dir);
  }

  void SetUp() override {
    ASSERT_GT(bmp.size(), 118u);
    ASSERT_EQ(le32(bmp, 18), 320u);
    ASSERT_EQ(bmp[28], 4) << "ImageMagick wrote 4 bits per pixel";
    fw.boot();
    fw.call("lcd_init");
    buf = fw.sym("lcd_buffer");
  }

  std::vector<uint8_t> show(const std::vector<uint8_t>& file) {
    fw.b.write_block(kFile, file);
    fw.call("lcd_putWallpaper", {kFile});
    return fw.b.read_block(buf, kBufSize);
  }

  static std::vector<uint8_t> bmp;
  FwBoard fw;
  uint32_t buf = 0;
};

std::vector<uint8_t> Wallpaper::bmp;

// Palette index v shows as grey 15 - v; the file's first row is the bottom one.
TEST_F(Wallpaper, ShowsTheImagesPixels) {
  const auto screen = show(bmp);
  const uint32_t offset = le32(bmp, 10);
  int wrong = 0;
  for (int y = 0; y < 240; y++)
    for (int x = 0; x < 320; x++) {
      const uint8_t pair = bmp[offset + (239 - y) * 160 + x / 2];
      const int index = (x & 1) ? pair & 0xf : pair >> 4;
      const uint8_t shown = screen[y * 160 + x / 2];
      const int grey = (x & 1) ? shown & 0xf : shown >> 4;
      if (grey != 15 - index && wrong++ < 5) ADD_FAILURE() << "(" << x << ", " << y << ")";
    }
  // A gradient, not a flat picture.
  std::set<int> levels;
  for (uint8_t pair : screen) levels.insert(pair >> 4), levels.insert(pair & 0xf);
  EXPECT_GT(levels.size(), 8u);
}

TEST_F(Wallpaper, SolidImagesAndRowOrder) {
  auto file = bmp;
  const uint32_t offset = le32(bmp, 10);
  std::fill(file.begin() + offset, file.begin() + offset + kBufSize, 0xff);
  EXPECT_EQ(show(file), std::vector<uint8_t>(kBufSize, 0x00)) << "index 15 everywhere: white";
  std::fill(file.begin() + offset, file.begin() + offset + kBufSize, 0x00);
  file[offset] = 0x1E;                      // first stored row, x = 0 and 1
  file[offset + 239 * 160 + 159] = 0x5A;    // last stored row, x = 318 and 319
  auto screen = show(file);
  EXPECT_EQ(screen[239 * 160], 0xE1) << "levels 14 and 1 at the bottom left";
  EXPECT_EQ(screen[159], 0xA5) << "the last stored row is the top one";
  EXPECT_EQ(screen[1000], 0xFF);
}

// Any other file leaves the screen as it was.
TEST_F(Wallpaper, RefusesFilesItCannotShow) {
  struct Change {
    const char* what;
    size_t at;
    uint32_t value;
    int bytes;
  };
  const Change changes[] = {
      {"signature", 0, 'B' | 'A' << 8, 2},
      {"width 321", 18, 321, 4},
      {"width 160", 18, 160, 4},
      {"top-down rows", 22, uint32_t(-240), 4},
      {"height 480", 22, 480, 4},
      {"two planes", 26, 2, 2},
      {"no plane", 26, 0, 2},
      {"planes 0x101", 26, 0x101, 2},
      {"8 bits per pixel", 28, 8, 2},
      {"RLE4 compression", 30, 2, 4},
      {"pixels inside the headers", 10, 20, 4},
      {"pixels beyond the file", 10, 200, 4},
      {"pixels far away", 10, 0x7ffffff0, 4},
  };
  fw.call("lcd_clear");
  fw.call("lcd_draw_box", {5, 5, 100, 100, 0xA, 4});
  const auto before = fw.b.read_block(buf, kBufSize);
  for (const auto& c : changes) {
    SCOPED_TRACE(c.what);
    auto file = bmp;
    put_le(file, c.at, c.value, c.bytes);
    EXPECT_EQ(show(file), before);
  }
}

}  // namespace
}  // namespace fwtest
