#pragma once
// A chip without a core: bus, scheduler, interrupt controller and clock at
// 64 MHz, with virtual time moved forward by hand.

#include <string>
#include <vector>

#include "vboard/cpu/bus.h"
#include "vboard/soc/clock_power.h"
#include "vboard/soc/intc.h"
#include "vboard/soc/peripheral.h"
#include "vboard/soc/scheduler.h"

namespace vboard::soc::testing {

struct Chip {
  cpu::Bus bus;
  Scheduler sched{&bus.cycles};
  Diagnostics diag;
  InterruptController intc{sched, bus, diag};
  ClockPower clock{sched, diag};
  SocContext ctx{sched, bus, intc, clock, diag};
  std::vector<std::string> warnings;

  static constexpr Picos kCycle = 15625;  // 64 MHz

  Chip() {
    diag.set_sink([this](const std::string& s) { warnings.push_back(s); });
    clock.write(0x0, 0x38021, Width::Word);  // PLL: 64 MHz
  }
  // Runs the events up to time t, each at its own time.
  void run_to(Picos t) {
    while (sched.next_time() <= t) {
      bus.cycles = sched.cycle_at(sched.next_time());
      sched.run_due();
    }
    bus.cycles = sched.cycle_at(t);
    sched.run_due();
  }
  void run_for(Picos d) { run_to(sched.now() + d); }
  // Runs until source `s` is pending (or `limit` passes); returns the time.
  Picos run_until_pending(IntSource s, Picos limit) {
    Picos end = sched.now() + limit;
    while (!(intc.pending() & (1u << s)) && sched.next_time() <= end) {
      bus.cycles = sched.cycle_at(sched.next_time());
      sched.run_due();
    }
    return (intc.pending() & (1u << s)) ? sched.now() : kNever;
  }
  bool pending(IntSource s) const { return intc.pending() & (1u << s); }
  void clear(IntSource s) { intc.write(0x24, 1u << s, Width::Word); }  // I_ISPC
};

}  // namespace vboard::soc::testing
