// Exception entry and return, interrupt inputs, aborts, halt and the run
// loop's stop conditions.

#include "cpu_fixture.h"

namespace cputest {
namespace {

constexpr uint32_t kMovsPcLr = 0xe1b0f00e;
constexpr uint32_t kSubsPcLr4 = 0xe25ef004;
constexpr uint32_t kSubsPcLr8 = 0xe25ef008;
constexpr uint32_t kNop = 0xe1a00000;  // mov r0, r0

class Exceptions : public CpuTest {
 protected:
  Exceptions() {
    // Vectors: each returns the way its handler must.
    w32(0x08, kMovsPcLr);   // SWI
    w32(0x04, kMovsPcLr);   // undefined
    w32(0x0c, kSubsPcLr4);  // prefetch abort (would retry; tests stop before)
    w32(0x10, kSubsPcLr8);  // data abort
    w32(0x18, kSubsPcLr4);  // IRQ
    w32(0x1c, kSubsPcLr4);  // FIQ
    cpu.set_cpsr(0x10);     // User, interrupts enabled
  }
};

struct EntryCase {
  const char* name;
  bool thumb;
  uint32_t op;
  uint32_t vector;
  Mode mode;
  uint32_t lr;
  uint32_t return_pc;  // after the handler's return instruction
};

const EntryCase kEntryCases[] = {
    {"swi arm", false, 0xef000010, 0x08, Mode::Supervisor, kCode + 4, kCode + 4},
    {"swi thumb", true, 0xdf10, 0x08, Mode::Supervisor, kCode + 2, kCode + 2},
    {"undefined arm", false, 0xe7f000f0, 0x04, Mode::Undefined, kCode + 4, kCode + 4},
    {"undefined thumb", true, 0xde00, 0x04, Mode::Undefined, kCode + 2, kCode + 2},
    {"data abort arm", false, 0xe5920000, 0x10, Mode::Abort, kCode + 8, kCode},    // ldr r0, [r2]
    {"data abort thumb", true, 0x6810, 0x10, Mode::Abort, kCode + 8, kCode},       // ldr r0, [r2]
};

class Entry : public Exceptions, public ::testing::WithParamInterface<EntryCase> {};

TEST_P(Entry, EntersAndReturns) {
  const EntryCase& c = GetParam();
  flags(0xa);
  if (c.thumb) thumb({uint16_t(c.op)});
  else arm({c.op});
  cpu.set_reg(2, kRefused);
  uint32_t before = cpu.cpsr();
  cpu.step();
  EXPECT_EQ(cpu.mode(), c.mode);
  EXPECT_EQ(cpu.pc(), c.vector);
  EXPECT_EQ(cpu.reg(14), c.lr);
  EXPECT_EQ(cpu.spsr(), before);
  EXPECT_EQ(cpu.cpsr() & (psr::I | psr::F | psr::T), psr::I);
  cpu.step();
  EXPECT_EQ(cpu.cpsr(), before);
  EXPECT_EQ(cpu.pc(), c.return_pc);
}

INSTANTIATE_TEST_SUITE_P(Cases, Entry, ::testing::ValuesIn(kEntryCases), [](const auto& info) {
  std::string n = info.param.name;
  for (char& ch : n)
    if (!isalnum(static_cast<unsigned char>(ch))) ch = '_';
  return n;
});

TEST_F(Exceptions, ResetEntersSupervisorWithInterruptsOff) {
  arm({kNop});
  cpu.set_cpsr(0x10 | psr::T);
  cpu.reset();
  EXPECT_EQ(cpu.mode(), Mode::Supervisor);
  EXPECT_EQ(cpu.cpsr() & 0xff, 0xd3u);
  EXPECT_EQ(cpu.pc(), 0u);
}

TEST_F(Exceptions, IrqReturnsToTheInterruptedInstruction) {
  for (bool t : {false, true}) {
    if (t) thumb({0x46c0, 0x46c0});  // nops
    else arm({kNop, kNop});
    cpu.set_cpsr(0x10 | (t ? psr::T : 0));
    cpu.step();
    cpu.set_irq(true);
    cpu.step();  // takes the IRQ before the second instruction
    EXPECT_EQ(cpu.mode(), Mode::Irq);
    EXPECT_EQ(cpu.pc(), 0x18u);
    EXPECT_EQ(cpu.reg(14), kCode + (t ? 2 : 4) + 4);
    EXPECT_EQ(cpu.cpsr() & (psr::I | psr::F | psr::T), psr::I);
    cpu.set_irq(false);
    cpu.step();
    EXPECT_EQ(cpu.pc(), kCode + (t ? 2 : 4));
    EXPECT_EQ(cpu.thumb(), t);
  }
}

TEST_F(Exceptions, FiqWinsOverIrqAndMasksBoth) {
  arm({kNop});
  cpu.set_irq(true);
  cpu.set_fiq(true);
  cpu.step();
  EXPECT_EQ(cpu.mode(), Mode::Fiq);
  EXPECT_EQ(cpu.pc(), 0x1cu);
  EXPECT_EQ(cpu.cpsr() & (psr::I | psr::F), psr::I | psr::F);
  cpu.step();  // IRQ stays masked in the FIQ handler
  EXPECT_EQ(cpu.pc(), kCode);
  EXPECT_EQ(cpu.mode(), Mode::User);
  cpu.set_fiq(false);
  cpu.step();  // back in User mode the IRQ is taken
  EXPECT_EQ(cpu.mode(), Mode::Irq);
}

TEST_F(Exceptions, MaskedInterruptsWait) {
  arm({kNop, 0xe121f000 | 0x00});  // nop; msr cpsr_c, r0
  cpu.set_cpsr(0x10 | psr::I | psr::F);
  cpu.set_reg(0, 0x10);
  cpu.set_irq(true);
  cpu.set_fiq(true);
  cpu.step();
  EXPECT_EQ(cpu.mode(), Mode::User);
  // User mode cannot unmask them: MSR of the control field is ignored.
  cpu.step();
  cpu.step();
  EXPECT_EQ(cpu.mode(), Mode::User);
}

// Refuses the access and raises FIQ from inside it.
class RefuseAndFiq : public MmioHandler {
 public:
  Arm7tdmi* cpu = nullptr;
  bool mmio_read(uint32_t, Width, uint32_t& v, uint8_t) override {
    v = 0;
    cpu->set_fiq(true);
    return false;
  }
  bool mmio_write(uint32_t, Width, uint32_t, uint8_t) override { return false; }
};

TEST_F(Exceptions, DataAbortIsEnteredBeforeAnFiqRaisedDuringTheAccess) {
  RefuseAndFiq dev;
  dev.cpu = &cpu;
  bus.map_device(0x300000, Bus::kPageSize, &dev, 1);
  arm({0xe5920000});  // ldr r0, [r2]
  cpu.set_reg(2, 0x300000);
  cpu.step();
  EXPECT_EQ(cpu.mode(), Mode::Abort);
  cpu.step();
  EXPECT_EQ(cpu.mode(), Mode::Fiq);
  EXPECT_EQ(cpu.reg(14), 0x10u + 4);  // before the abort handler's first instruction
  EXPECT_EQ(cpu.spsr_banked(Mode::Abort) & 0x1f, 0x10u);
}

TEST_F(Exceptions, AbortedLoadWritesBackButKeepsItsRegister) {
  arm({0xe5b20004});  // ldr r0, [r2, #4]!
  cpu.set_reg(0, 77);
  cpu.set_reg(2, kRefused);
  cpu.step();
  EXPECT_EQ(cpu.mode(), Mode::Abort);
  EXPECT_EQ(cpu.reg(0), 77u);
  EXPECT_EQ(cpu.reg_banked(Mode::User, 2), kRefused + 4);
}

TEST_F(Exceptions, AbortedLdmStopsLoadingAndKeepsTheWrittenBackBase) {
  // ldmia r2!, {r0, r1, r2, r3, pc} across the end of RAM page into the
  // refused page: r0, r1 load; the abort comes at r2; nothing after loads.
  uint32_t base = kRefused - 8;
  bus.map_memory(kRefused - Bus::kPageSize, Bus::kPageSize, ram.data() + 0x10000, true, 1);
  w32(base, 100);
  w32(base + 4, 101);
  arm({0xe8b2800f});
  for (unsigned n = 0; n < 4; ++n) cpu.set_reg(n, 50 + n);
  cpu.set_reg(2, base);
  cpu.step();
  EXPECT_EQ(cpu.mode(), Mode::Abort);
  EXPECT_EQ(cpu.pc(), 0x10u);
  EXPECT_EQ(cpu.reg(0), 100u);
  EXPECT_EQ(cpu.reg(1), 101u);
  EXPECT_EQ(cpu.reg(2), base + 20);
  EXPECT_EQ(cpu.reg(3), 53u);
  EXPECT_EQ(cpu.reg(14), kCode + 8);
}

TEST_F(Exceptions, AbortedLdmWithoutWriteBackRestoresTheBase) {
  uint32_t base = kRefused - 4;
  bus.map_memory(kRefused - Bus::kPageSize, Bus::kPageSize, ram.data() + 0x10000, true, 1);
  w32(base, 0x1234);
  arm({0xe892000c});  // ldmia r2, {r2, r3}: r2 loads, then r3 aborts
  cpu.set_reg(2, base);
  cpu.set_reg(3, 3);
  cpu.step();
  EXPECT_EQ(cpu.mode(), Mode::Abort);
  EXPECT_EQ(cpu.reg_banked(Mode::User, 2), base);
  EXPECT_EQ(cpu.reg_banked(Mode::User, 3), 3u);
}

TEST_F(Exceptions, PrefetchAbortOnlyWhenTheInstructionExecutes) {
  // A branch just before the refused page: its prefetches abort, but the
  // branch discards them.
  uint32_t at = kRefused - 8;
  bus.map_memory(kRefused - Bus::kPageSize, Bus::kPageSize, ram.data() + 0x10000, true, 1);
  w32(at, 0xea000000 | (((kCode - (at + 8)) >> 2) & 0xffffff));  // b kCode
  w32(kCode, kNop);
  cpu.set_pc(at);
  cpu.step();
  EXPECT_EQ(cpu.pc(), kCode);
  EXPECT_EQ(cpu.mode(), Mode::User);
  // Falling through into the page: the nop at at+4 runs, then the abort.
  w32(at, kNop);
  w32(at + 4, kNop);
  cpu.set_pc(at);
  cpu.step();
  cpu.step();
  EXPECT_EQ(cpu.mode(), Mode::User);
  cpu.step();
  EXPECT_EQ(cpu.mode(), Mode::Abort);
  EXPECT_EQ(cpu.pc(), 0x0cu);
  EXPECT_EQ(cpu.reg(14), kRefused + 4);
}

TEST_F(Exceptions, SwiHookSeesTheCommentAndCanHandleIt) {
  struct Seen {
    uint32_t comment = 0;
    bool handle = true;
  } seen;
  cpu.set_swi_hook(
      [](void* ctx, Arm7tdmi&, uint32_t comment) {
        auto* s = static_cast<Seen*>(ctx);
        s->comment = comment;
        return s->handle;
      },
      &seen);
  arm({0xef123456, kNop});
  EXPECT_EQ(steps(1), 3u);
  EXPECT_EQ(seen.comment, 0x123456u);
  EXPECT_EQ(cpu.mode(), Mode::User);
  EXPECT_EQ(cpu.pc(), kCode + 4);
  seen.handle = false;
  thumb({0xdfab});
  cpu.step();
  EXPECT_EQ(seen.comment, 0xabu);
  EXPECT_EQ(cpu.mode(), Mode::Supervisor);
}

TEST_F(Exceptions, ExceptionHookRunsAfterTheModeSwitch) {
  struct Seen {
    Exception e = Exception::Reset;
    Mode m = Mode::User;
  } seen;
  cpu.set_exception_hook(
      [](void* ctx, Arm7tdmi& c, Exception e) {
        auto* s = static_cast<Seen*>(ctx);
        s->e = e;
        s->m = c.mode();
      },
      &seen);
  arm({kNop});
  cpu.set_irq(true);
  cpu.step();
  EXPECT_EQ(seen.e, Exception::Irq);
  EXPECT_EQ(seen.m, Mode::Irq);
}

// ---------------------------------------------------------------- run loop

class Run : public Exceptions {
 protected:
  Run() { arm({0xeafffffe}); }  // b .
};

TEST_F(Run, StopsAtTheTargetAfterTheCrossingInstruction) {
  EXPECT_EQ(cpu.run(100), StopReason::Target);
  EXPECT_GE(bus.cycles, 100u);
  EXPECT_LT(bus.cycles, 103u);
  EXPECT_EQ(cpu.instructions(), (bus.cycles + 2) / 3);
}

TEST_F(Run, HaltSkipsToTheTargetUntilAnInterrupt) {
  cpu.halt();
  EXPECT_EQ(cpu.run(1000), StopReason::Halted);
  EXPECT_EQ(bus.cycles, 1000u);
  EXPECT_EQ(cpu.instructions(), 0u);
  // An interrupt line wakes the core even while masked.
  cpu.set_cpsr(0x10 | psr::I);
  cpu.set_irq(true);
  EXPECT_EQ(cpu.run(2000), StopReason::Target);
  EXPECT_FALSE(cpu.halted());
  EXPECT_EQ(cpu.mode(), Mode::User);
  EXPECT_GT(cpu.instructions(), 0u);
}

// A device whose accesses call back into the core, as the chip's devices do.
class Poker : public MmioHandler {
 public:
  Arm7tdmi* cpu = nullptr;
  enum { kIrq, kStop, kLower, kClearIrq } action = kIrq;
  bool mmio_read(uint32_t, Width, uint32_t& v, uint8_t) override {
    v = 0;
    return true;
  }
  bool mmio_write(uint32_t, Width, uint32_t, uint8_t) override {
    if (action == kIrq) cpu->set_irq(true);
    else if (action == kStop) cpu->request_stop();
    else if (action == kClearIrq) cpu->set_irq(false);
    else cpu->lower_target(0);
    return true;
  }
};

TEST_F(Run, CallsFromInsideAnAccessTakeEffectAfterTheInstruction) {
  Poker dev;
  dev.cpu = &cpu;
  bus.map_device(0x300000, Bus::kPageSize, &dev, 1);
  arm({0xe5810000,    // str r0, [r1]
       0xeafffffe});  // b .
  cpu.set_reg(1, 0x300000);

  dev.action = Poker::kStop;
  EXPECT_EQ(cpu.run(1000), StopReason::Requested);
  EXPECT_EQ(cpu.pc(), kCode + 4);

  cpu.set_pc(kCode);
  dev.action = Poker::kLower;
  EXPECT_EQ(cpu.run(bus.cycles + 1000), StopReason::Target);
  EXPECT_EQ(cpu.pc(), kCode + 4);

  cpu.set_pc(kCode);
  dev.action = Poker::kIrq;
  cpu.run(bus.cycles + 3);
  EXPECT_EQ(cpu.mode(), Mode::Irq);
  EXPECT_EQ(cpu.reg(14), kCode + 8);
}

// A debugger's step: the instruction runs, a pending interrupt waits; the
// line is then what the chip drives, also when the step itself cleared the
// source.
TEST_F(Run, AStepWithoutInterruptsLeavesTheLineAsTheChipDrivesIt) {
  Poker dev;
  dev.cpu = &cpu;
  bus.map_device(0x300000, Bus::kPageSize, &dev, 1);
  arm({0xe5810000,    // str r0, [r1]
       0xeafffffe});  // b .
  cpu.set_reg(1, 0x300000);
  for (bool clears : {false, true}) {
    cpu.set_cpsr(0x13);  // Supervisor, IRQ enabled
    cpu.set_pc(kCode);
    cpu.set_irq(true);
    dev.action = clears ? Poker::kClearIrq : Poker::kLower;
    cpu.step(false);
    EXPECT_EQ(cpu.pc(), kCode + 4) << clears;
    EXPECT_EQ(cpu.mode(), Mode::Supervisor) << clears;
    cpu.step(true);
    // Still pending: taken now. Cleared by the store: the loop goes on.
    EXPECT_EQ(cpu.mode(), clears ? Mode::Supervisor : Mode::Irq) << clears;
    cpu.set_irq(false);
  }
}

TEST_F(Run, BreakpointStopsBeforeTheInstruction) {
  arm({kNop, kNop, kNop, 0xeafffffe});
  cpu.add_breakpoint(kCode + 8);
  EXPECT_EQ(cpu.run(1000), StopReason::Breakpoint);
  EXPECT_EQ(cpu.pc(), kCode + 8);
  EXPECT_EQ(cpu.instructions(), 2u);
  // Resuming executes the instruction under the breakpoint.
  cpu.remove_breakpoint(kCode + 8);
  EXPECT_EQ(cpu.run(bus.cycles + 100), StopReason::Target);
  EXPECT_EQ(cpu.pc(), kCode + 12);
}

TEST_F(Run, WatchpointStopsAfterTheAccess) {
  arm({0xe5910000,    // ldr r0, [r1]
       0xe5820000,    // str r0, [r2]
       0xeafffffe});  // b .
  cpu.set_reg(1, kData);
  cpu.set_reg(2, kData + 0x10);
  cpu.add_watchpoint(kData + 0x10, 4, kWatchWrite);
  EXPECT_EQ(cpu.run(1000), StopReason::Watchpoint);
  EXPECT_EQ(cpu.pc(), kCode + 8);
  EXPECT_EQ(cpu.watch_address(), kData + 0x10);
  EXPECT_TRUE(cpu.watch_was_write());
  cpu.clear_debug();
  EXPECT_EQ(cpu.run(bus.cycles + 100), StopReason::Target);
}

}  // namespace
}  // namespace cputest
