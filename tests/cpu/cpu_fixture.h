#pragma once
// A core on a bus with 1 MB of zero-wait RAM at 0 and a device page that
// refuses every access (for aborts). Programs are hand-encoded words.

#include <gtest/gtest.h>

#include <cstdint>
#include <initializer_list>
#include <vector>

#include "vboard/cpu/arm7tdmi.h"
#include "vboard/cpu/bus.h"

namespace cputest {

using namespace vboard::cpu;

constexpr uint32_t kRamSize = 1u << 20;
constexpr uint32_t kCode = 0x1000;      // where programs are placed
constexpr uint32_t kData = 0x8000;      // scratch data
constexpr uint32_t kRefused = 0x200000; // accesses here abort

class Refuser : public MmioHandler {
 public:
  bool mmio_read(uint32_t, Width, uint32_t& v, uint8_t) override {
    v = 0;
    return false;
  }
  bool mmio_write(uint32_t, Width, uint32_t, uint8_t) override { return false; }
};

class CpuTest : public ::testing::Test {
 protected:
  CpuTest() : ram(kRamSize), cpu(bus) {
    uint8_t t = bus.add_timing(RegionTiming::make(32, 0, 0));
    bus.map_memory(0, kRamSize, ram.data(), true, t);
    bus.map_device(kRefused, Bus::kPageSize, &refuser, t);
    cpu.reset();
  }

  void w32(uint32_t a, uint32_t v) { bus.poke(a, Width::Word, v); }
  void w16(uint32_t a, uint32_t v) { bus.poke(a, Width::Half, v); }
  uint32_t r32(uint32_t a) {
    uint32_t v = 0;
    bus.peek(a, Width::Word, v);
    return v;
  }
  // ARM program at kCode; PC set there in the current mode.
  void arm(std::initializer_list<uint32_t> words, uint32_t at = kCode) {
    uint32_t a = at;
    for (uint32_t w : words) w32(a, w), a += 4;
    cpu.set_cpsr(cpu.cpsr() & ~psr::T);
    cpu.set_pc(at);
  }
  void thumb(std::initializer_list<uint16_t> halves, uint32_t at = kCode) {
    uint32_t a = at;
    for (uint16_t h : halves) w16(a, h), a += 2;
    cpu.set_cpsr(cpu.cpsr() | psr::T);
    cpu.set_pc(at);
  }
  // Sets the flags (N Z C V as bits 3..0).
  void flags(unsigned nzcv) { cpu.set_cpsr((cpu.cpsr() & 0x0fffffffu) | (nzcv << 28)); }
  unsigned nzcv() const { return cpu.cpsr() >> 28; }
  // Steps n instructions and returns the cycles they took.
  uint64_t steps(unsigned n = 1) {
    uint64_t c0 = bus.cycles;
    for (unsigned i = 0; i < n; ++i) cpu.step();
    return bus.cycles - c0;
  }

  Bus bus;
  std::vector<uint8_t> ram;
  Refuser refuser;
  Arm7tdmi cpu;
};

}  // namespace cputest
