// The ELF loader with boot: any file is refused with a one-line error or
// loaded, and a loaded image boots and runs a little virtual time, within
// bounded memory (libFuzzer's -rss_limit_mb) and without touching anything
// but the board. Oracle: errors are one line; a run ends in one of its
// known ways; the boot ROM is the same after the run as before it.

#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "vboard/board/board.h"

namespace {
std::string scratch_file() {
  static std::string path = [] {
    static char p[] = "/tmp/ev40-fuzz-elf-XXXXXX";
    int fd = mkstemp(p);
    if (fd < 0) std::abort();
    close(fd);
    std::atexit([] { unlink(p); });  // p lives on: a static array
    return std::string(p);
  }();
  return path;
}
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string path = scratch_file();
  FILE* f = std::fopen(path.c_str(), "wb");
  if (!f) std::abort();
  std::fwrite(data, 1, size, f);
  std::fclose(f);
  // One board per process, semihosting on or off, each input loaded and
  // powered on afresh: a new board's 10 MB of memory costs more page faults
  // than the run itself.
  static vboard::board::Board* boards[2] = {};
  bool semi = size && (data[size - 1] & 1);
  if (!boards[semi]) {
    vboard::board::BoardConfig cfg;
    cfg.log = [](const std::string&) {};
    cfg.semihosting = semi;
    cfg.semihosting_out = [](std::string_view) {};
    boards[semi] = new vboard::board::Board(cfg);
  }
  vboard::board::Board& b = *boards[semi];
  try {
    b.load_elf(path);
  } catch (const vboard::board::BoardError& e) {
    if (std::string(e.what()).find('\n') != std::string::npos) std::abort();
    return 0;
  }
  std::vector<uint8_t> rom = b.read_block(0, 0x400);
  try {
    b.power_on();
  } catch (const vboard::board::BoardError&) {
    return 0;
  }
  b.run_for(vboard::soc::kPicosPerSecond / 200);  // 5 ms
  if (b.read_block(0, 0xc4) != std::vector<uint8_t>(rom.begin(), rom.begin() + 0xc4)) std::abort();
  return 0;
}
