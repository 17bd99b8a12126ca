#pragma once
// The few core operations the chip drives (interrupt inputs, idle), reached
// through a table that attach_cpu() installs. The chip's blocks then build
// and run without a core, as the register-level tests do.

#include <cstdint>

namespace vboard::cpu { class Arm7tdmi; }

namespace vboard::soc {

struct CpuOps {
  void (*set_irq)(cpu::Arm7tdmi*, bool);
  void (*set_fiq)(cpu::Arm7tdmi*, bool);
  void (*halt)(cpu::Arm7tdmi*);
  bool (*halted)(const cpu::Arm7tdmi*);
  uint32_t (*cpsr)(const cpu::Arm7tdmi*);
};

// The table for the real core (defined with the attach_cpu functions).
extern const CpuOps kArm7tdmiOps;

}  // namespace vboard::soc
