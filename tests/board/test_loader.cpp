// Loading images: ELF32 ARM executables (segments, zero fill, refusals with
// one-line errors), raw binaries, and the symbol table.

#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "ev40_paths.h"
#include "vboard/board/board.h"
#include "vboard/cpu/arm7tdmi.h"

namespace vboard::board {
namespace {

namespace fs = std::filesystem;

struct Seg {
  uint32_t addr;
  std::vector<uint8_t> data;
  uint32_t memsz;
};

// A minimal ELF32 executable: header, program headers, segment data.
std::vector<uint8_t> make_elf(const std::vector<Seg>& segs, uint16_t machine = 40, uint8_t cls = 1) {
  std::vector<uint8_t> f(52 + 32 * segs.size());
  auto put16 = [&](size_t at, uint32_t v) { f[at] = uint8_t(v), f[at + 1] = uint8_t(v >> 8); };
  auto put32 = [&](size_t at, uint32_t v) { put16(at, v & 0xffff), put16(at + 2, v >> 16); };
  const uint8_t ident[] = {0x7f, 'E', 'L', 'F', cls, 1, 1};
  std::memcpy(f.data(), ident, sizeof ident);
  put16(16, 2);  // ET_EXEC
  put16(18, machine);
  put32(20, 1);
  put32(24, segs.empty() ? 0 : segs[0].addr);
  put32(28, 52);
  put32(36, 0x05000000);
  put16(40, 52);
  put16(42, 32);
  put16(44, uint16_t(segs.size()));
  put16(46, 40);
  for (size_t i = 0; i < segs.size(); ++i) {
    size_t ph = 52 + 32 * i;
    put32(ph, 1);  // PT_LOAD
    put32(ph + 4, uint32_t(f.size()));
    put32(ph + 8, segs[i].addr);
    put32(ph + 12, segs[i].addr);
    put32(ph + 16, uint32_t(segs[i].data.size()));
    put32(ph + 20, segs[i].memsz);
    put32(ph + 24, 7);
    put32(ph + 28, 4);
    f.insert(f.end(), segs[i].data.begin(), segs[i].data.end());
  }
  return f;
}

class Loader : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = fs::temp_directory_path() / ("ev40-loader-" + std::to_string(::getpid()));
    fs::create_directories(dir_);
  }
  void TearDown() override { fs::remove_all(dir_); }
  std::string write(const std::string& name, const std::vector<uint8_t>& bytes) {
    std::string p = (dir_ / name).string();
    std::ofstream(p, std::ios::binary).write(reinterpret_cast<const char*>(bytes.data()), std::streamsize(bytes.size()));
    return p;
  }
  fs::path dir_;
};

TEST_F(Loader, LoadsSegmentsAndZeroesMemoryBeyondTheFilesBytes) {
  Board b;
  b.load_elf(write("full.elf", make_elf({{0x0C100000, std::vector<uint8_t>(16, 0xaa), 16}})));
  EXPECT_EQ(b.read32(0x0C10000C), 0xaaaaaaaau);
  b.load_elf(write("part.elf", make_elf({{0x0C100000, {1, 2, 3, 4, 5, 6, 7, 8}, 16}, {0x0C200000, {9}, 1}})));
  EXPECT_EQ(b.entry(), 0x0C100000u);
  EXPECT_EQ(b.read_block(0x0C100000, 16), (std::vector<uint8_t>{1, 2, 3, 4, 5, 6, 7, 8, 0, 0, 0, 0, 0, 0, 0, 0}));
  EXPECT_EQ(b.read8(0x0C200000), 9);
}

TEST_F(Loader, RefusesBadFilesWithAOneLineError) {
  std::vector<uint8_t> good = make_elf({{0x0C100000, std::vector<uint8_t>(64, 1), 64}});
  std::vector<uint8_t> garbage(300);
  for (size_t i = 0; i < garbage.size(); ++i) garbage[i] = uint8_t(i * 37 + 11);
  struct Case {
    const char* name;
    std::vector<uint8_t> bytes;
    const char* says;
  };
  std::vector<Case> cases = {
      {"rom.elf", make_elf({{0x00001000, {1, 2}, 16}}), "segment 0 at 0x00001000..0x0000100f lies outside RAM"},
      {"edge.elf", make_elf({{0x0C7FFFF8, {1}, 16}}), "lies outside RAM"},
      {"x86.elf", make_elf({{0x0C100000, {1}, 1}}, 3), "not an ARM executable"},
      {"wide.elf", make_elf({{0x0C100000, {1}, 1}}, 40, 2), "not a 32-bit ELF file"},
      {"fat.elf", make_elf({{0x0C100000, {1, 2, 3, 4}, 2}}), "larger in the file than in memory"},
      {"cut.elf", std::vector<uint8_t>(good.begin(), good.begin() + 100), "truncated"},
      // Cut inside the second of two program headers: the first is whole.
      {"cutph.elf",
       [] {
         auto two = make_elf({{0x0C100000, {1}, 1}, {0x0C200000, {2}, 1}});
         return std::vector<uint8_t>(two.begin(), two.begin() + 52 + 32 + 10);
       }(),
       "truncated: program header 1 of 2 runs past the end of the file"},
      {"head.elf", std::vector<uint8_t>(good.begin(), good.begin() + 30), "truncated"},
      {"noise.elf", garbage, "not an ELF file"},
      {"empty.elf", {}, "not an ELF file"},
      {"overlap.elf", make_elf({{0x0C100000, {1}, 0x100}, {0x0C100080, {2}, 0x100}}),
       "loadable segments overlap at 0x0c100080..0x0c1000ff"},
      {"nested.elf", make_elf({{0x0C200000, {1}, 0x500000}, {0x0C100000, {2}, 0x200000}}), "overlap"},
      // 400 loadable segments on the same 1 MiB of RAM: refused, not loaded
      // 400 times over.
      {"many.elf", make_elf(std::vector<Seg>(400, Seg{0x0C100000, {1}, 0x100000})),
       "loadable segments overlap at 0x0c100000..0x0c1fffff"},
  };
  for (const Case& c : cases) {
    std::string path = write(c.name, c.bytes);
    Board b;
    try {
      b.load_elf(path);
      ADD_FAILURE() << c.name << " was loaded";
    } catch (const BoardError& e) {
      std::string m = e.what();
      EXPECT_EQ(m.rfind(path + ": ", 0), 0u) << m;
      EXPECT_NE(m.find(c.says), std::string::npos) << m;
      EXPECT_EQ(m.find('\n'), std::string::npos) << m;
    }
  }
  Board b;
  EXPECT_THROW(b.load_elf((dir_ / "missing.elf").string()), BoardError);
}

TEST_F(Loader, ImagesAreReadNoFurtherThanTheBoardHolds) {
  Board b;
  // Endless input is cut at what RAM can take.
  try {
    b.load_binary("/dev/zero", 0x0C100000);
    ADD_FAILURE() << "/dev/zero was loaded";
  } catch (const BoardError& e) {
    EXPECT_NE(std::string(e.what()).find("too large for RAM"), std::string::npos) << e.what();
  }
  EXPECT_THROW(b.load_elf("/dev/zero"), BoardError);
  // Exactly as much as fits from 0x0C100000 to the end of RAM loads.
  std::vector<uint8_t> full(7u << 20, 0x5a);
  b.load_binary(write("full.bin", full), 0x0C100000);
  EXPECT_EQ(b.read8(0x0C7FFFFF), 0x5a);
  full.push_back(0);
  EXPECT_THROW(b.load_binary(write("over.bin", full), 0x0C100000), BoardError);
}

TEST_F(Loader, AnEntryPointTheMonitorCannotReachIsNamed) {
  const std::vector<uint8_t> code = {0xfe, 0xff, 0xff, 0xea, 0, 0, 0, 0};  // b .
  struct Case {
    uint32_t entry;
    const char* says;
  } cases[] = {
      {0x0C100002, "the entry point 0x0c100002 is not word-aligned"},
      {0x0C200000, "the entry point 0x0c200000 lies outside the loaded image"},
      {0x00000000, "the entry point 0x00000000 lies outside the loaded image"},
  };
  std::string path = write("raw.bin", code);
  for (const auto& c : cases) {
    Board b;
    b.load_binary(path, c.entry);
    try {
      b.power_on();
      ADD_FAILURE() << std::hex << c.entry << " was entered";
    } catch (const BoardError& e) {
      EXPECT_NE(std::string(e.what()).find(c.says), std::string::npos) << e.what();
    }
  }
  Board thumb;
  thumb.load_binary(path, 0x0C100001);
  EXPECT_NO_THROW(thumb.power_on());
}

TEST_F(Loader, RunsARawBinaryFromItsEntry) {
  // mov r0, #42; b .
  std::string path = write("raw.bin", {0x2a, 0x00, 0xa0, 0xe3, 0xfe, 0xff, 0xff, 0xea});
  Board b;
  b.load_binary(path, 0x0C100000);
  b.run_for(soc::kPicosPerSecond / 1000);
  EXPECT_EQ(b.cpu().reg(0), 42u);
  EXPECT_EQ(b.cpu().pc(), 0x0C100004u);
}

TEST(Symbols, ResolveExactAndDemangledNamesBothWays) {
  Board b;
  b.load_elf(EV40_ARM_TESTS_DIR "/monitor_probe.elf");
  auto swi = b.symbol("do_swi");
  ASSERT_TRUE(swi);
  EXPECT_EQ(b.symbol_at(swi->addr), "do_swi");
  EXPECT_EQ(b.symbol_at(swi->addr + 8), "do_swi+0x8");
  EXPECT_EQ(b.symbol_at(0x0C000000), "");
  // Far past the image and every symbol's end, nothing is near.
  EXPECT_EQ(b.symbol_at(0x0C7FF000), "");
  EXPECT_EQ(b.symbol_at(0x20000000), "");
  EXPECT_FALSE(b.symbol("no_such_symbol"));

  Board fw;
  fw.load_elf(EV40_FIRMWARE_ELF);
  auto clear = fw.symbol("lcd_clear");
  ASSERT_TRUE(clear);
  EXPECT_EQ(clear->name, "_Z9lcd_clearv");
  EXPECT_EQ(fw.symbol("_Z9lcd_clearv")->addr, clear->addr);
  EXPECT_EQ(fw.symbol_at(clear->addr + 4), "lcd_clear()+0x4");
  EXPECT_EQ(fw.entry(), fw.symbol("main")->addr);
}

// File statics by their plain names; a name two files use is an error that
// lists both, with their files and addresses.
TEST(Symbols, FileStaticsByPlainNameAndAmbiguousNamesRefused) {
  Board fw;
  fw.load_elf(EV40_FIRMWARE_ELF);
  for (const char* name : {"loop_ms", "heap_base"}) {
    auto s = fw.symbol(name);
    ASSERT_TRUE(s) << name;
    EXPECT_EQ(s->name, "_ZL" + std::to_string(std::strlen(name)) + name);
    EXPECT_EQ(s->size, 4u) << name;
    EXPECT_EQ(fw.symbol(s->name)->addr, s->addr);
  }
  EXPECT_EQ(fw.symbol("font")->size, 4096u);
  Board probe;  // functions in an anonymous namespace
  probe.load_elf(EV40_ARM_TESTS_DIR "/chip_probe.elf");
  auto isr = probe.symbol("isr_keypad");
  ASSERT_TRUE(isr);
  EXPECT_EQ(probe.symbol_at(isr->addr & ~1u), "(anonymous namespace)::isr_keypad()");
  for (const char* name : {"state", "_ZL5state"}) {
    try {
      fw.symbol(name);
      ADD_FAILURE() << name << " resolved";
    } catch (const BoardError& e) {
      const std::string m = e.what();
      EXPECT_EQ(m.rfind(std::string("symbol '") + name + "' is ambiguous: ", 0), 0u) << m;
      EXPECT_NE(m.find("state (lcd.cpp) at 0x0c"), std::string::npos) << m;
      EXPECT_NE(m.find("state (leds.cpp) at 0x0c"), std::string::npos) << m;
    }
  }
}

}  // namespace
}  // namespace vboard::board

// A C++ function's local static demangles to "f()::x"; looking f up by its
// base name must find the function, not its static. In the firmware,
// port_init is inlined away and only its static table keeps the name.
TEST(Symbols, BaseNameFindsTheFunctionNotItsLocalStatic) {
  vboard::board::Board b;
  b.load_elf(EV40_FIRMWARE_ELF);
  auto code_end = b.symbol("_code_end");
  ASSERT_TRUE(code_end);
  EXPECT_FALSE(b.symbol("port_init")) << "resolved to port_init's local static";
  for (const char* fn : {"sys_init", "lcd_putint", "timer3_stop"}) {
    auto s = b.symbol(fn);
    ASSERT_TRUE(s) << fn;
    EXPECT_LT(s->addr & ~1u, code_end->addr) << fn << " resolved outside the code";
  }
}
