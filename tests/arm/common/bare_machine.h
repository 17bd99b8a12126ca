#pragma once
// Host side of the bare ARM programs in tests/arm: the core with 1 MB of
// zero-filled RAM at 0x0C000000 and nothing else. A program starts at the
// base of RAM and ends with SWI 0xDE, its result in r0.

#include <cstdint>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "vboard/cpu/arm7tdmi.h"
#include "vboard/cpu/bus.h"

namespace bare {

constexpr uint32_t kRamBase = 0x0c000000;
constexpr uint32_t kRamSize = 1u << 20;
constexpr uint32_t kExitSwi = 0xde;

// The file's bytes, or an empty vector if it cannot be read.
inline std::vector<uint8_t> read_file(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>()};
}

class Machine {
 public:
  Machine(const std::vector<uint8_t>& image, const vboard::cpu::RegionTiming& timing, uint32_t r0 = 0)
      : ram_(kRamSize), cpu_(bus_) {
    std::copy(image.begin(), image.begin() + std::min<size_t>(image.size(), kRamSize), ram_.begin());
    bus_.map_memory(kRamBase, kRamSize, ram_.data(), true, bus_.add_timing(timing));
    cpu_.set_swi_hook(
        [](void* ctx, vboard::cpu::Arm7tdmi& c, uint32_t comment) {
          if (comment != kExitSwi) return false;
          *static_cast<bool*>(ctx) = true;
          c.request_stop();
          return true;
        },
        &exited_);
    cpu_.reset();
    cpu_.set_pc(kRamBase);
    cpu_.set_reg(0, r0);
  }
  Machine(const Machine&) = delete;
  Machine& operator=(const Machine&) = delete;

  // Runs in slices of `slice` cycles until the exit SWI or `cycle_limit`.
  bool run(uint64_t cycle_limit, uint64_t slice = ~uint64_t(0)) {
    while (!exited_ && cpu_.cycles() < cycle_limit) {
      uint64_t room = cycle_limit - cpu_.cycles();
      cpu_.run(cpu_.cycles() + (slice < room ? slice : room));
    }
    return exited_;
  }
  bool exited() const { return exited_; }
  uint32_t result() const { return cpu_.reg(0); }
  vboard::cpu::Arm7tdmi& cpu() { return cpu_; }

 private:
  std::vector<uint8_t> ram_;
  vboard::cpu::Bus bus_;
  vboard::cpu::Arm7tdmi cpu_;
  bool exited_ = false;
};

}  // namespace bare
