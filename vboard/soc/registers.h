#pragma once
// Register descriptors that read like the datasheet's tables, and the lane
// arithmetic for byte and halfword accesses to word registers.

#include <cstdint>

#include "vboard/cpu/bus.h"
#include "vboard/soc/peripheral.h"

namespace vboard::soc {

enum class RegAccess : uint8_t {
  RW,   // keeps the writable bits of what is written
  RO,   // writes ignored
  WO,   // reads 0
  W1C,  // writing 1 clears the bit
};

struct RegDesc {
  const char* name;
  uint32_t offset;
  uint32_t reset;
  uint32_t mask;  // implemented (writable) bits
  RegAccess access;
};

// The bytes of a word register that a narrow read at `offset` sees
// (little-endian lanes).
inline uint32_t lane_read(uint32_t reg, uint32_t offset, cpu::Width w) {
  unsigned shift = (offset & 3u) * 8;
  switch (w) {
    case cpu::Width::Byte: return (reg >> shift) & 0xffu;
    case cpu::Width::Half: return (reg >> (shift & 16u)) & 0xffffu;
    default: return reg;
  }
}

// The register after a narrow write at `offset` replaced its lane.
inline uint32_t lane_merge(uint32_t reg, uint32_t offset, cpu::Width w, uint32_t value) {
  unsigned shift = (offset & 3u) * 8;
  switch (w) {
    case cpu::Width::Byte: return (reg & ~(0xffu << shift)) | ((value & 0xffu) << shift);
    case cpu::Width::Half:
      shift &= 16u;
      return (reg & ~(0xffffu << shift)) | ((value & 0xffffu) << shift);
    default: return value;
  }
}

// Index of the descriptor at word offset `offset` in `table`, or -1.
template <unsigned N>
constexpr int find_reg(const RegDesc (&table)[N], uint32_t offset) {
  for (unsigned i = 0; i < N; ++i)
    if (table[i].offset == (offset & ~3u)) return static_cast<int>(i);
  return -1;
}

// A block's warnings, each given once, without building strings on the
// block's paths after the first time.
class WarnOnce {
 public:
  void operator()(Diagnostics& d, unsigned id, const char* key, const char* msg) {
    if (done_ & (uint64_t(1) << id)) return;
    done_ |= uint64_t(1) << id;
    d.warn_once(key, msg);
  }

 private:
  uint64_t done_ = 0;
};

}  // namespace vboard::soc
