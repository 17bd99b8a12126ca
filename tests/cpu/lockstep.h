#pragma once
// Lockstep comparison of two cores: after every slice of a run, the cycle
// and instruction counts, every register of every bank, the CPSR and the
// SPSRs, the halt state, how the slice ended and a memory range must be
// the same on both.

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <random>
#include <string>

#include "vboard/cpu/arm7tdmi.h"

namespace lockstep {

using namespace vboard::cpu;

// Differences between the two cores, empty if none.
inline std::string compare(const Arm7tdmi& a, const Arm7tdmi& b) {
  std::string out;
  auto field = [&](const char* name, uint64_t x, uint64_t y) {
    if (x == y) return;
    char line[128];
    std::snprintf(line, sizeof line, "  %s: interp %llx  fast %llx\n", name, static_cast<unsigned long long>(x),
                  static_cast<unsigned long long>(y));
    out += line;
  };
  field("cycles", a.cycles(), b.cycles());
  field("instructions", a.instructions(), b.instructions());
  field("cpsr", a.cpsr(), b.cpsr());
  field("pc", a.pc(), b.pc());
  field("halted", a.halted(), b.halted());
  static const char* const kNames[] = {"r0", "r1", "r2", "r3", "r4", "r5", "r6", "r7"};
  for (unsigned i = 0; i < 8; ++i) field(kNames[i], a.reg(i), b.reg(i));
  static const struct {
    Mode mode;
    const char* name;
    unsigned first;
  } kBanks[] = {{Mode::System, "usr", 8}, {Mode::Fiq, "fiq", 8}, {Mode::Irq, "irq", 13},
                {Mode::Supervisor, "svc", 13}, {Mode::Abort, "abt", 13}, {Mode::Undefined, "und", 13}};
  for (const auto& k : kBanks) {
    for (unsigned i = k.first; i < 15; ++i) {
      char n[16];
      std::snprintf(n, sizeof n, "r%u_%s", i, k.name);
      field(n, a.reg_banked(k.mode, i), b.reg_banked(k.mode, i));
    }
    if (k.mode != Mode::System) {
      char n[16];
      std::snprintf(n, sizeof n, "spsr_%s", k.name);
      field(n, a.spsr_banked(k.mode), b.spsr_banked(k.mode));
    }
  }
  return out;
}

inline std::string compare_memory(const uint8_t* a, const uint8_t* b, uint32_t base, uint32_t size) {
  if (std::memcmp(a, b, size) == 0) return {};
  for (uint32_t i = 0; i < size; ++i)
    if (a[i] != b[i]) {
      char line[96];
      std::snprintf(line, sizeof line, "  mem[%08x]: interp %02x  fast %02x\n", base + i, a[i], b[i]);
      return line;
    }
  return {};
}

// Slice lengths in cycles: single instructions, short and long slices,
// and now and then no bound at all.
inline uint64_t slice_length(std::mt19937_64& rng) {
  switch (rng() % 10) {
    case 0: return 1;
    case 1: return 1 + rng() % 16;
    case 2: return 7;
    case 3: return 997;
    case 4: return ~uint64_t(0) >> 2;
    case 5:
    case 6: return 1 + rng() % 3000;
    default: return 1 + rng() % 60000;
  }
}

inline const char* reason(StopReason r) {
  switch (r) {
    case StopReason::Target: return "target";
    case StopReason::Breakpoint: return "breakpoint";
    case StopReason::Watchpoint: return "watchpoint";
    case StopReason::Halted: return "halted";
    default: return "requested";
  }
}

}  // namespace lockstep
