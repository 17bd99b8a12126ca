// The polled console: number formatting and line input.

#include "fw_board.h"

namespace fwtest {
namespace {

using namespace reg;

class Console : public ::testing::Test {
 protected:
  void SetUp() override { fw.boot(); }

  std::string out(const char* fn, std::vector<uint32_t> args) {
    return fw.console([&] { fw.call(fn, args); });
  }

  // Types a line on the console, then calls fn.
  uint32_t with_input(const std::string& typed, const char* fn, std::vector<uint32_t> args = {}) {
    fw.b.uart_input(0, typed);
    return fw.call(fn, std::move(args));
  }

  FwBoard fw;
};

TEST_F(Console, InitSetsTheDivisorFromTheClock) {
  EXPECT_EQ(fw.b.read32(UBRDIV0), 33u);
  EXPECT_EQ(fw.b.read32(ULCON0), 3u);
  EXPECT_EQ(fw.b.read32(UCON0), 5u);
}

TEST_F(Console, FormatsNumbers) {
  const struct {
    const char* fn;
    uint32_t value;
    const char* text;
  } cases[] = {
      {"uart0_putint", 0, "0"},
      {"uart0_putint", uint32_t(-45), "-45"},
      {"uart0_putint", 2147483647, "2147483647"},
      {"uart0_putint", 0x80000000u, "-2147483648"},
      {"uart0_puthex", 0, "0"},
      {"uart0_puthex", 255, "ff"},
      {"uart0_puthex", 0xFFFFFFFFu, "ffffffff"},
      {"uart0_puthex", 0x1000, "1000"},
  };
  for (const auto& c : cases) EXPECT_EQ(out(c.fn, {c.value}), c.text) << c.fn << " " << c.value;
}

TEST_F(Console, SendsStringsAsTheyAre) {
  const std::string s = "dos\nlineas\n";
  std::vector<uint8_t> bytes(s.begin(), s.end());
  bytes.push_back(0);
  fw.b.write_block(kScratch, bytes);
  EXPECT_EQ(out("uart0_puts", {kScratch}), s);
}

TEST_F(Console, GetsStoresTheLineWithoutItsLineFeed) {
  fw.b.write_block(kScratch, std::vector<uint8_t>(8, 0xee));
  with_input("ab\r\n", "uart0_gets", {kScratch});
  const std::vector<uint8_t> expect = {'a', 'b', '\r', 0, 0xee};
  EXPECT_EQ(fw.b.read_block(kScratch, 5), expect);
}

TEST_F(Console, GetcharTakesTheFirstOfAFullFifo) {
  fw.b.uart_input(0, "0123456789abcdef");
  fw.b.run_for(5 * kMs);  // all sixteen bytes have arrived
  EXPECT_EQ(fw.call("uart0_getchar"), uint32_t('0'));
  EXPECT_EQ(fw.call("uart0_getchar"), uint32_t('1'));
}

TEST_F(Console, ParsesNumbers) {
  const struct {
    const char* fn;
    const char* line;
    uint32_t value;
  } cases[] = {
      {"uart0_getint", "-42\n", uint32_t(-42)}, {"uart0_getint", "\n", 0},
      {"uart0_getint", "-\n", 0},               {"uart0_getint", "2147483647\n", 2147483647},
      {"uart0_gethex", "1F\n", 31},             {"uart0_gethex", "1f\n", 31},
      {"uart0_gethex", "123456789\n", 0x23456789},
  };
  for (const auto& c : cases) EXPECT_EQ(with_input(c.line, c.fn), c.value) << c.fn << " " << c.line;
}

// A line longer than the 256-byte buffer: the first 255 characters count,
// the rest up to the line feed is dropped, and the next line reads cleanly.
TEST_F(Console, LongLinesStayInTheirBuffer) {
  const std::string digits(300, '7');
  uint32_t expect = 0;
  for (size_t i = 0; i < 255; i++) expect = expect * 10 + 7;
  EXPECT_EQ(with_input(digits + "\n", "uart0_getint"), expect);
  EXPECT_EQ(with_input("-5\n", "uart0_getint"), uint32_t(-5));

  const std::string hex(1000, 'a');
  EXPECT_EQ(with_input(hex + "\n", "uart0_gethex"), 0xaaaaaaaau);
  EXPECT_EQ(with_input("c0de\n", "uart0_gethex"), 0xc0deu);
}

TEST_F(Console, BoundedGetsKeepsToItsSize) {
  struct Case {
    std::string line;
    uint32_t size;
    std::string stored;
  } cases[] = {{"abcdefghij\n", 8, "abcdefg"}, {"abc\n", 8, "abc"}, {"abcdefg\n", 8, "abcdefg"},
               {"xyz\n", 1, ""}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.line);
    fw.b.write_block(kScratch, std::vector<uint8_t>(16, 0xee));
    with_input(c.line, "uart0_gets_n", {kScratch, c.size});
    std::vector<uint8_t> expect(c.stored.begin(), c.stored.end());
    expect.push_back(0);
    expect.resize(16, 0xee);
    EXPECT_EQ(fw.b.read_block(kScratch, 16), expect);
  }
  // Size 0 stores nothing but still consumes the line.
  fw.b.write_block(kScratch, std::vector<uint8_t>(4, 0xee));
  with_input("gone\n", "uart0_gets_n", {kScratch, 0});
  EXPECT_EQ(fw.b.read_block(kScratch, 4), std::vector<uint8_t>(4, 0xee));
  EXPECT_EQ(with_input("9\n", "uart0_getint"), 9u);
}

}  // namespace
}  // namespace fwtest
