#pragma once
// Reads an ELF32 ARM executable: its loadable segments, entry point and
// symbol table. Every failure is a BoardError with a one-line message.

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "vboard/board/board.h"

namespace vboard::board {

struct ElfImage {
  struct Segment {
    uint32_t addr = 0;          // load (physical) address
    uint32_t memsz = 0;         // bytes beyond the file's are zero
    std::vector<uint8_t> bytes;  // at most memsz
  };
  uint32_t entry = 0;
  std::vector<Segment> segments;
  std::vector<Symbol> symbols;  // functions, objects and untyped globals; Thumb functions keep bit 0
  std::vector<bool> absolute;   // per symbol: a constant (SHN_ABS), not a place in the image
};

constexpr uint64_t kMaxElfFile = 64u << 20;

// `fits(addr, size)` tells whether a segment may be loaded there. Segments
// keep the file's bytes only; the rest of memsz is zero.
ElfImage read_elf(const std::string& path, const std::function<bool(uint32_t, uint32_t)>& fits);

}  // namespace vboard::board
