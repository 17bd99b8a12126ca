// Everything that calls into the core lives here, so that the chip's blocks
// link without one (register-level tests).
#include "vboard/cpu/arm7tdmi.h"
#include "vboard/soc/clock_power.h"
#include "vboard/soc/cpu_ops.h"
#include "vboard/soc/intc.h"
#include "vboard/soc/s3c44b0x.h"

namespace vboard::soc {

const CpuOps kArm7tdmiOps = {
    [](cpu::Arm7tdmi* c, bool l) { c->set_irq(l); },
    [](cpu::Arm7tdmi* c, bool l) { c->set_fiq(l); },
    [](cpu::Arm7tdmi* c) { c->halt(); },
    [](const cpu::Arm7tdmi* c) { return c->halted(); },
    [](const cpu::Arm7tdmi* c) { return c->cpsr(); },
};

void InterruptController::attach_cpu(cpu::Arm7tdmi* cpu) { attach(cpu ? &kArm7tdmiOps : nullptr, cpu); }

void ClockPower::attach_cpu(cpu::Arm7tdmi* cpu) { attach(cpu ? &kArm7tdmiOps : nullptr, cpu); }

void S3c44b0x::attach_cpu(cpu::Arm7tdmi* cpu) {
  intc_.attach_cpu(cpu);
  clock_.attach_cpu(cpu);
}

}  // namespace vboard::soc
