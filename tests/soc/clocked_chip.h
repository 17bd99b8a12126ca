#pragma once
// A chip context without a core: the cycle counter is moved by hand and
// the due events fired, as the run loop would.

#include <cstdint>

#include "vboard/cpu/bus.h"
#include "vboard/soc/clock_power.h"
#include "vboard/soc/cpu_ops.h"
#include "vboard/soc/intc.h"
#include "vboard/soc/peripheral.h"
#include "vboard/soc/scheduler.h"

namespace vboard::soc::test {

constexpr Picos kMs = 1'000'000'000ull;
constexpr Picos kUs = 1'000'000ull;

// A stand-in core: records its interrupt inputs and idles on request.
struct FakeCore {
  bool irq = false, fiq = false, halted = false;
  unsigned irq_changes = 0;
  uint32_t cpsr = 0x12;  // IRQ mode: a fetch of 0x18 is an exception entry
  static FakeCore& of(cpu::Arm7tdmi* c) { return *reinterpret_cast<FakeCore*>(c); }
  cpu::Arm7tdmi* handle() { return reinterpret_cast<cpu::Arm7tdmi*>(this); }
  static const CpuOps kOps;
};
// Out of the class: its members must be complete for the lambdas (clang).
inline constexpr CpuOps FakeCore::kOps = {
    [](cpu::Arm7tdmi* c, bool l) { of(c).irq = l; ++of(c).irq_changes; if (l) of(c).halted = false; },
    [](cpu::Arm7tdmi* c, bool l) { of(c).fiq = l; if (l) of(c).halted = false; },
    [](cpu::Arm7tdmi* c) { of(c).halted = !of(c).irq && !of(c).fiq; },
    [](const cpu::Arm7tdmi* c) { return reinterpret_cast<const FakeCore*>(c)->halted; },
    [](const cpu::Arm7tdmi* c) { return reinterpret_cast<const FakeCore*>(c)->cpsr; },
};

struct ClockedChip {
  cpu::Bus bus;
  Scheduler sched{&bus.cycles};
  Diagnostics diag;
  InterruptController intc{sched, bus, diag};
  ClockPower clock{sched, diag};
  SocContext ctx{sched, bus, intc, clock, diag};

  ClockedChip() {
    diag.set_sink([](const std::string&) {});
  }
  // MCLK 64 MHz, as the firmware sets it.
  void pll_64mhz() { clock.write(0x0, 0x38021, Width::Word); }
  // Moves time to `t`, firing every event on the way at its own time.
  void advance_to(Picos t) {
    while (sched.next_time() <= t) {
      bus.cycles = sched.cycle_at(sched.next_time());
      sched.run_due();
    }
    bus.cycles = sched.cycle_at(t);
    sched.run_due();
  }
  void advance(Picos d) { advance_to(sched.now() + d); }
  // Runs to the next request of `src` (its pending bit), clears it and
  // returns the time; kNever if none comes before `limit`.
  Picos next_request(IntSource src, Picos limit) {
    uint32_t bit = 1u << src;
    while (!(intc.pending() & bit)) {
      Picos t = sched.next_time();
      if (t > limit) return kNever;
      bus.cycles = sched.cycle_at(t);
      sched.run_due();
    }
    intc.write(0x24, bit, Width::Word);
    return sched.now();
  }
};

}  // namespace vboard::soc::test
