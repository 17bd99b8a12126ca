#pragma once
// The S3CEV40's memory map and the cost of each region's accesses.

#include <cstdint>

#include "vboard/board/board.h"
#include "vboard/cpu/bus.h"

namespace vboard::board {

constexpr uint32_t kRomSize = 2u << 20;        // bank 0, at 0
constexpr uint32_t kRamBase = 0x0C000000;      // bank 6, SDRAM
constexpr uint32_t kRamSize = 8u << 20;
constexpr uint32_t kImageBase = 0x0C100000;    // where a raw binary goes
constexpr uint32_t kSramBase = 0x10000000;     // the chip's 8 KB cache used as SRAM
constexpr uint32_t kSramSize = 8u << 10;

// Wait states: the ROM is a 16-bit flash with no burst mode (every access
// waits 3 cycles); the SDRAM is 16 bits wide, 2 wait states to open a row
// and none for a sequential beat, so a word costs two bus cycles at best.
// Board devices sit on 8-bit buses with 3 wait states.
constexpr BoardConfig::Waits kRomWaits{16, 3, 3};
constexpr BoardConfig::Waits kRamWaits{16, 2, 0};
constexpr BoardConfig::Waits kDeviceWaits{8, 3, 3};
// The internal SRAM and the chip's registers answer in one cycle.
constexpr BoardConfig::Waits kSramWaits{32, 0, 0};
constexpr BoardConfig::Waits kChipWaits{32, 0, 0};

constexpr cpu::RegionTiming timing_of(const BoardConfig::Waits& w) {
  return cpu::RegionTiming::make(w.bus_bits, w.n_waits, w.s_waits);
}

struct RomRamTiming {
  cpu::RegionTiming rom, ram;
};
inline RomRamTiming board_timing(const BoardConfig& cfg) {
  BoardConfig::Waits r = cfg.rom_waits.value_or(kRomWaits), m = cfg.ram_waits.value_or(kRamWaits);
  return {timing_of(r), timing_of(m)};
}

}  // namespace vboard::board
