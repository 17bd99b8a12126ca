// Semihosting calls from a guest. The input is guest memory (a block of
// argument words and data at 0x0C200000) then calls of 5 bytes: an
// operation and r1. Words of the form 0xEEnnnnnn in the block become
// pointers into it, so that blocks can point at names and buffers.
// Oracle: the boot ROM stays as it was (guest-directed writes obey the
// memory map), no host file is reached (files are in memory), and every call
// returns.

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <unistd.h>
#include <vector>

#include "vboard/board/board.h"

namespace {
constexpr uint32_t kStub = 0x0C100000;  // swi 0x123456; bx lr
constexpr uint32_t kBlock = 0x0C200000;
constexpr size_t kBlockSize = 256;

std::string stub_file() {
  static std::string path = [] {
    static char p[] = "/tmp/ev40-fuzz-semi-XXXXXX";
    int fd = mkstemp(p);
    if (fd < 0) std::abort();
    const uint32_t code[] = {0xEF123456, 0xE12FFF1E};
    if (write(fd, code, sizeof code) != sizeof code) std::abort();
    close(fd);
    std::atexit([] { unlink(p); });  // p lives on: a static array
    return std::string(p);
  }();
  return path;
}
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // One board per process, powered on afresh for each input (which resets
  // the chip, the core and the semihosting files): a new board's 10 MB of
  // memory costs more page faults than the calls themselves.
  static vboard::board::Board* board = [] {
    vboard::board::BoardConfig cfg;
    cfg.semihosting = true;
    cfg.log = [](const std::string&) {};
    cfg.semihosting_out = [](std::string_view) {};
    auto* b = new vboard::board::Board(cfg);
    b->load_binary(stub_file(), kStub);
    return b;
  }();
  vboard::board::Board& b = *board;
  b.power_on();
  b.semihosting_input("typed\n");
  const std::vector<uint8_t> rom = b.read_block(0, 0x400);

  size_t n = std::min(size, kBlockSize);
  for (size_t i = 0; i + 4 <= n; i += 4) {
    uint32_t w;
    std::memcpy(&w, data + i, 4);
    if ((w >> 24) == 0xEE) w = kBlock + (w & (kBlockSize - 1));
    b.write32(kBlock + uint32_t(i), w);
  }
  for (size_t at = n, calls = 0; at + 5 <= size && calls < 64; at += 5, ++calls) {
    uint32_t op = data[at] & 0x3f, arg;
    std::memcpy(&arg, data + at + 1, 4);
    if (!(data[at] & 0x80)) arg = kBlock + (arg & (kBlockSize - 1));
    try {
      b.call(kStub, {op, arg}, 1'000'000);
    } catch (const vboard::board::BoardError&) {
      break;  // the guest exited
    }
    if (b.exited()) break;
  }
  std::vector<uint8_t> now = b.read_block(0, 0x400);
  if (now != rom) std::abort();
  return 0;
}
