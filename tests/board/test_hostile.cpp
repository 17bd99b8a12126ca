// Guests that do what no firmware should: run off the end of memory, aim
// semihosting at the boot ROM, store to the monitor port, flood the UART.
// Whatever they do, virtual time advances or the run stops with a report,
// and the host's memory stays bounded.

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "ev40_paths.h"
#include "vboard/board/board.h"
#include "vboard/cpu/arm7tdmi.h"
#include "vboard/soc/peripheral.h"

namespace vboard::board {
namespace {

namespace fs = std::filesystem;
constexpr Picos kMs = soc::kPicosPerSecond / 1000;

// A raw ARM program at 0x0C100000 from its words.
class Guest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = fs::temp_directory_path() / ("ev40-hostile-" + std::to_string(::getpid()));
    fs::create_directories(dir_);
  }
  void TearDown() override { fs::remove_all(dir_); }
  std::string write(const std::string& name, const std::vector<uint32_t>& words) {
    std::string p = (dir_ / name).string();
    std::ofstream(p, std::ios::binary)
        .write(reinterpret_cast<const char*>(words.data()), std::streamsize(words.size() * 4));
    return p;
  }
  void load(Board& b, const std::vector<uint32_t>& words) { b.load_binary(write("guest.bin", words), 0x0C100000); }
  fs::path dir_;
};

// Stores `word` at `addr` (unless addr is 0), then jumps to `target` (bit 0: Thumb).
std::vector<uint32_t> store_and_jump(uint32_t addr, uint32_t word, uint32_t target) {
  return {
      0xE59F000C,  // ldr r0, [pc, #12]   addr
      0xE59F100C,  // ldr r1, [pc, #12]   word
      0xE59F200C,  // ldr r2, [pc, #12]   target
      addr ? 0xE5801000u : 0xE1A00000u,  // str r1, [r0] (or nop)
      0xE12FFF12,  // bx r2
      addr, word, target,
  };
}

TEST_F(Guest, RunningIntoTheLastWordOfMemoryAbortsOrKeepsTimeGoing) {
  struct Case {
    const char* what;
    uint32_t addr, word, target;
    bool halts;  // the prefetch abort reaches the monitor; else the loop runs for ever
  };
  const Case cases[] = {
      {"ROM's last word", 0, 0, 0x001FFFFC, true},
      {"RAM's last word, ARM", 0, 0, 0x0C7FFFFC, true},
      {"RAM's last word, Thumb", 0, 0, 0x0C7FFFFF, true},
      {"SRAM's last word", 0, 0, 0x10001FFC, true},
      {"b . in RAM's last word", 0x0C7FFFFC, 0xEAFFFFFE, 0x0C7FFFFC, false},
      {"Thumb b . in SRAM's last halfword", 0x10001FFC, 0xE7FE0000, 0x10001FFF, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    BoardConfig cfg;
    std::string log;
    cfg.log = [&](const std::string& s) { log += s + "\n"; };
    Board b(cfg);
    load(b, store_and_jump(c.addr, c.word, c.target));
    RunResult r = b.run_for(20 * kMs);
    if (c.halts) {
      EXPECT_EQ(r.end, RunEnd::Halted) << r.message << log << std::hex << b.cpu().pc() << " " << b.cpu().cpsr();
      EXPECT_NE(r.message.find("pISR_PABORT"), std::string::npos) << r.message;
      EXPECT_LT(b.now(), 20 * kMs);
    } else {
      EXPECT_EQ(r.end, RunEnd::Duration) << r.message << log;
      EXPECT_GE(b.now(), 20 * kMs);
      EXPECT_LT(b.now(), 20 * kMs + kMs);
      EXPECT_EQ(b.cpu().pc(), c.target & ~1u);
      EXPECT_GT(b.stats().instructions, 10000u);
    }
  }
}

// The firmware with its first instruction corrupted: every byte of the
// entry word inverted in turn, and words that are undefined, never
// executed or a branch to itself. Each run halts with a report or keeps
// virtual time going to its end.
TEST_F(Guest, TheFirmwareWithABrokenEntryStillEnds) {
  std::ifstream in(EV40_FIRMWARE_ELF, std::ios::binary);
  const std::vector<uint8_t> elf((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  ASSERT_GT(elf.size(), 52u);
  auto u32 = [&](size_t at) { return uint32_t(elf[at]) | uint32_t(elf[at + 1]) << 8 | uint32_t(elf[at + 2]) << 16 | uint32_t(elf[at + 3]) << 24; };
  const uint32_t entry = u32(24), phoff = u32(28);
  const unsigned phnum = elf[44] | elf[45] << 8;
  size_t at = 0;  // the entry word's offset in the file
  for (unsigned i = 0; i < phnum && !at; ++i) {
    const size_t ph = phoff + 32 * i;
    if (u32(ph) == 1 && entry >= u32(ph + 8) && entry + 4 <= u32(ph + 8) + u32(ph + 16)) at = u32(ph + 4) + entry - u32(ph + 8);
  }
  ASSERT_NE(at, 0u);
  const uint32_t word = u32(at);
  std::vector<uint32_t> words;
  for (int byte = 0; byte < 4; ++byte) words.push_back(word ^ 0xffu << 8 * byte);
  for (uint32_t w : {0xFFFFFFFFu, 0xE7F000F0u, 0xF0000000u, 0x00000000u, 0xEAFFFFFEu}) words.push_back(w);
  for (uint32_t w : words) {
    SCOPED_TRACE(testing::Message() << std::hex << "entry word 0x" << w);
    std::vector<uint8_t> bad = elf;
    for (int k = 0; k < 4; ++k) bad[at + size_t(k)] = uint8_t(w >> 8 * k);
    const std::string path = (dir_ / "broken.elf").string();
    std::ofstream(path, std::ios::binary).write(reinterpret_cast<const char*>(bad.data()), std::streamsize(bad.size()));
    BoardConfig cfg;
    cfg.log = [](const std::string&) {};
    Board b(cfg);
    b.load_elf(path);
    RunResult r = b.run_for(50 * kMs);
    if (r.end == RunEnd::Halted) {
      EXPECT_NE(r.message, "");
    } else {
      EXPECT_EQ(r.end, RunEnd::Duration) << r.message;
      EXPECT_GE(b.now(), 50 * kMs);
    }
  }
}

TEST_F(Guest, OnlyTheRomReportsThroughTheMonitorPort) {
  // A store from the image into the monitor's bank aborts like any store to
  // an empty bank, instead of faking the monitor's report.
  struct Case {
    uint32_t reg, value;
  };
  for (Case c : {Case{0x0BFFF000, 3}, Case{0x0BFFF00C, 0}}) {
    SCOPED_TRACE(c.reg);
    BoardConfig cfg;
    cfg.log = [](const std::string&) {};
    Board b(cfg);
    load(b, store_and_jump(c.reg, c.value, 0x0C100014));  // then b . on the literal after bx
    b.write32(0x0C100014, 0xEAFFFFFE);
    RunResult r = b.run_for(10 * kMs);
    EXPECT_EQ(r.end, RunEnd::Halted);
    EXPECT_NE(r.message.find("pISR_DABORT"), std::string::npos) << r.message;
  }
}

TEST_F(Guest, AUartFloodKeepsTheLatestOutputOnly) {
  const std::vector<uint32_t> flood = {
      0xE59F002C,  // ldr r0, =UART0
      0xE3A01003, 0xE5801000,  // ULCON0 = 8N1
      0xE3A01005, 0xE5801004,  // UCON0 = polled receive and transmit
      0xE3A01000, 0xE5801028,  // UBRDIV0 = 0: the fastest rate
      0xE3A02041,              // mov r2, #'A'
      0xE5901010,              // 1: ldr r1, [r0, #0x10]   UTRSTAT0
      0xE3110004, 0x0AFFFFFC,  // tst r1, #4; beq 1b
      0xE5C02020,              // strb r2, [r0, #0x20]    UTXH0
      0xEAFFFFFA,              // b 1b
      0x01D00000,
  };
  BoardConfig cfg;
  cfg.uart_kept = 4096;
  Board b(cfg);
  load(b, flood);
  uint64_t sink = 0;
  b.set_uart_sink(0, [&](uint8_t) { ++sink; });
  b.run_for(200 * kMs);
  EXPECT_GT(b.uart_sent(0), 4u * cfg.uart_kept);
  EXPECT_EQ(sink, b.uart_sent(0));  // the sink sees every byte
  EXPECT_GE(b.uart_output(0).size(), cfg.uart_kept);
  EXPECT_LE(b.uart_output(0).size(), 2 * cfg.uart_kept);
  EXPECT_EQ(b.uart_output(0), std::string(b.uart_output(0).size(), 'A'));
}

TEST_F(Guest, WarningsStopAfterALimit) {
  // Reads every word of the chip's register space (unimplemented ones
  // warn), then b .
  const std::vector<uint32_t> sweep = {
      0xE3A00507,  // mov r0, #0x01C00000
      0xE3A01000,  // mov r1, #0
      0xE4901004,  // 1: ldr r1, [r0], #4
      0xE3500402,  // cmp r0, #0x02000000
      0x3AFFFFFC,  // blo 1b
      0xEAFFFFFE,  // b .
  };
  std::vector<std::string> log;
  BoardConfig cfg;
  cfg.log = [&](const std::string& s) { log.push_back(s); };
  Board b(cfg);
  load(b, sweep);
  b.run_for(2000 * kMs);
  size_t warnings = std::count_if(log.begin(), log.end(), [](const std::string& s) { return s.rfind("warning: ", 0) == 0; });
  EXPECT_LE(warnings, soc::Diagnostics::kWarnLimit + 1);
  EXPECT_GT(warnings, 10u);
  EXPECT_EQ(log.back(), "warning: further warnings not reported");
}

}  // namespace
}  // namespace vboard::board
