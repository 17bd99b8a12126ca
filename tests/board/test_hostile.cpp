// Guests that do what no firmware should: run off the end of memory, aim
// semihosting at the boot ROM, store to the monitor port, flood the UART.
// Whatever they do, virtual time advances or the run stops with a report,
// and the host's memory stays bounded.

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "vboard/board/board.h"
#include "vboard/cpu/arm7tdmi.h"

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

}  // namespace
}  // namespace vboard::board
