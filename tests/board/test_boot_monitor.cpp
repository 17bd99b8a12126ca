// The boot monitor ROM, driven through its probe image: entry state,
// exception and interrupt dispatch through the RAM vector table, unhandled
// slots, and the re-entry after a watchdog reset.

#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

#include "ev40_paths.h"
#include "vboard/board/board.h"
#include "vboard/cpu/arm7tdmi.h"
#include "vboard/rom/rom_layout.h"

namespace vboard::board {
namespace {

using cpu::Mode;
constexpr Picos kMs = soc::kPicosPerSecond / 1000;
constexpr uint32_t kSlots = 0x0C7FFF00;

struct Record {
  uint32_t count, cpsr, spsr, lr, comment, sp;
};

class BootMonitor : public ::testing::Test {
 protected:
  void SetUp() override {
    BoardConfig cfg;
    cfg.log = [this](const std::string& s) { log_ += s + "\n"; };
    board_ = std::make_unique<Board>(cfg);
    board_->load_elf(EV40_ARM_TESTS_DIR "/monitor_probe.elf");
    board_->power_on();
  }
  uint32_t addr(const char* sym) {
    auto s = board_->symbol(sym);
    EXPECT_TRUE(s) << sym;
    return s ? s->addr : 0;
  }
  Record record(const char* sym) {
    uint32_t a = addr(sym);
    Board& b = *board_;
    return {b.read32(a), b.read32(a + 4), b.read32(a + 8), b.read32(a + 12), b.read32(a + 16), b.read32(a + 20)};
  }
  std::unique_ptr<Board> board_;
  std::string log_;
};

TEST_F(BootMonitor, EntersTheImageInSupervisorModeWithStacksAndFilledSlots) {
  Board& b = *board_;
  cpu::Arm7tdmi& c = b.cpu();
  EXPECT_EQ(c.pc(), addr("start"));
  EXPECT_EQ(c.cpsr() & 0xff, 0xd3u);  // Supervisor, IRQ and FIQ disabled, ARM state
  EXPECT_EQ(c.reg(13), uint32_t(ROM_SVC_STACK_TOP));

  // A stack of its own for every exception mode, below the vector table.
  std::set<uint32_t> tops;
  for (Mode m : {Mode::Irq, Mode::Fiq, Mode::Abort, Mode::Undefined, Mode::Supervisor}) {
    uint32_t sp = c.reg_banked(m, 13);
    EXPECT_LE(sp, kSlots);
    EXPECT_GT(sp, 0x0C700000u);
    tops.insert(sp);
  }
  EXPECT_EQ(tops.size(), 5u);

  // Every slot holds its own ROM routine.
  std::set<uint32_t> routines;
  for (unsigned k = 0; k < RAM_VECTOR_SLOTS; ++k) {
    uint32_t h = b.read32(kSlots + 4 * k);
    EXPECT_LT(h, 0x200000u) << "slot " << k;
    routines.insert(h);
  }
  EXPECT_EQ(routines.size(), size_t(RAM_VECTOR_SLOTS));

  EXPECT_EQ(b.read32(0x01D30000), 0u);           // WTCON: watchdog off
  EXPECT_EQ(b.read32(0x01E0000C), 0x07ffffffu);  // INTMSK: everything masked
}

struct ExceptionCase {
  const char* trigger;
  const char* handler;
  unsigned slot;
  Mode mode;
  const char* site;
  uint32_t lr_offset;  // lr minus the trapping instruction
};

class Exceptions : public BootMonitor, public ::testing::WithParamInterface<ExceptionCase> {};

TEST_P(Exceptions, ReachTheirSlotWithTheCoresEntryState) {
  const ExceptionCase& e = GetParam();
  Board& b = *board_;
  uint32_t caller_sp = b.cpu().reg(13);
  b.write32(kSlots + 4 * e.slot, addr(e.handler));
  EXPECT_EQ(b.call(e.trigger), 0u) << "registers of the interrupted code changed";
  std::string rec = std::string(e.handler).substr(0, std::string(e.handler).find('_')) + "_rec";
  Record r = record(rec.c_str());
  EXPECT_EQ(r.count, 1u);
  EXPECT_EQ(r.cpsr & 0x1f, uint32_t(e.mode));
  EXPECT_TRUE(r.cpsr & cpu::psr::I);
  EXPECT_EQ(r.spsr & 0x1f, uint32_t(Mode::Supervisor));
  EXPECT_EQ(r.lr, addr(e.site) + e.lr_offset);
  // The handler runs on its mode's stack as the monitor set it up.
  uint32_t expected_sp = e.mode == Mode::Supervisor ? caller_sp - 9 * 4
                         : e.mode == Mode::Abort    ? uint32_t(ROM_ABT_STACK_TOP)
                                                    : uint32_t(ROM_UND_STACK_TOP);
  EXPECT_EQ(r.sp, expected_sp);
  if (e.slot == 2) {
    EXPECT_EQ(r.comment, 0x42u);
  }
}

TEST_P(Exceptions, ReportTheUnfilledSlotAndStop) {
  const ExceptionCase& e = GetParam();
  Board& b = *board_;
  try {
    b.call(e.trigger);
    FAIL() << "the call returned";
  } catch (const BoardError& err) {
    std::string want = std::string("unhandled exception: ") + (e.slot == 1 ? "pISR_UNDEF" : e.slot == 2 ? "pISR_SWI" : "pISR_DABORT");
    EXPECT_NE(std::string(err.what()).find(want), std::string::npos) << err.what();
    EXPECT_NE(std::string(err.what()).find(std::string("near ") + e.site), std::string::npos) << err.what();
  }
  EXPECT_EQ(b.run_for(kMs).end, RunEnd::Halted);
  EXPECT_EQ(b.uart_output(0), "");  // reported through the board, not the UART
}

INSTANTIATE_TEST_SUITE_P(Probe, Exceptions,
                         ::testing::Values(ExceptionCase{"do_swi", "swi_handler", 2, Mode::Supervisor, "swi_site", 4},
                                           ExceptionCase{"do_undef", "undef_handler", 1, Mode::Undefined, "undef_site", 4},
                                           ExceptionCase{"do_dabort", "dabort_handler", 4, Mode::Abort, "dabort_site", 8}),
                         [](const auto& info) { return std::string(info.param.trigger); });

TEST_F(BootMonitor, AWildAccessIsLoggedWithItsAddressAndSymbol) {
  Board& b = *board_;
  b.write32(kSlots + 4 * 4, addr("dabort_handler"));
  b.call("do_dabort");
  EXPECT_NE(log_.find("bus fault: read of 4 byte(s) at 0x20000000 (pc="), std::string::npos) << log_;
  EXPECT_NE(log_.find("near dabort_site"), std::string::npos) << log_;
}

// A jump to where nothing is mapped: the monitor reports the prefetch abort
// at the address jumped to, in ARM and in Thumb state (lr is that address
// + 4 in both), and the bus fault names the fetch, not the core's pc.
TEST_F(BootMonitor, APrefetchAbortIsReportedAtTheAddressJumpedTo) {
  struct Case {
    const char* state;
    uint32_t code, call_at, target;
  } cases[] = {
      {"ARM", 0xE12FFF10, 0x0C400000, 0x30000000},           // bx r0
      {"Thumb", 0x46C04700, 0x0C400001, 0x30000001},         // bx r0; nop
      {"Thumb, far from every symbol", 0x46C04700, 0x0C400001, 0x2FFFFF01},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.state);
    SetUp();
    log_.clear();
    Board& b = *board_;
    b.write32(0x0C400000, c.code);
    try {
      b.call(c.call_at, {c.target});
      ADD_FAILURE() << "the call returned";
    } catch (const BoardError& err) {
      char want[64];
      std::snprintf(want, sizeof want, "unhandled exception: pISR_PABORT (pc=0x%08x)", c.target & ~1u);
      EXPECT_NE(std::string(err.what()).find(want), std::string::npos) << err.what();
    }
    char fetch[80];
    std::snprintf(fetch, sizeof fetch, "bus fault: fetch of %d byte(s) at 0x%08x (nothing to execute there)\n",
                  (c.target & 1) ? 2 : 4, c.target & ~1u);
    EXPECT_NE(log_.find(fetch), std::string::npos) << log_;
    EXPECT_EQ(log_.find("near"), std::string::npos) << log_;
  }
}

class Interrupts : public BootMonitor, public ::testing::WithParamInterface<bool> {};

// Two key presses: the first reaches irq_first through the keypad's slot
// (vectored) or the IRQ slot, which hands the slot to irq_second for the
// next one. The main loop checks its registers on every pass.
TEST_P(Interrupts, ReachTheSlotAndResumeTheInterruptedCode) {
  bool vectored = GetParam();
  Board& b = *board_;
  b.call("irq_setup", {vectored ? 1u : 0u});
  b.run_for(kMs);
  for (int press = 0; press < 2; ++press) {
    b.key(5, true);
    b.run_for(20 * kMs);
    b.key(5, false);
    b.run_for(20 * kMs);
  }
  EXPECT_EQ(b.read32(addr("corrupted")), 0u);
  Record first = record("irq_first_rec"), second = record("irq_second_rec");
  EXPECT_EQ(first.count, 1u);
  EXPECT_EQ(second.count, 1u);
  for (const Record& r : {first, second}) {
    EXPECT_EQ(r.cpsr & 0x9f, 0x80u | uint32_t(Mode::Irq));
    EXPECT_EQ(r.spsr & 0xff, 0x53u);  // the main loop: Supervisor, IRQ on
    EXPECT_EQ(r.sp, uint32_t(ROM_IRQ_STACK_TOP));
    uint32_t resume = r.lr - 4, loop = addr("main_loop");
    EXPECT_GE(resume, loop);
    EXPECT_LE(resume, loop + 0x3c);
  }
  auto ints = b.stats().interrupts;
  EXPECT_NE(std::find(ints.begin(), ints.end(), std::make_pair(std::string("EINT1"), uint64_t(2))), ints.end());
}

INSTANTIATE_TEST_SUITE_P(Probe, Interrupts, ::testing::Bool(),
                         [](const auto& info) { return info.param ? "Vectored" : "NonVectored"; });

TEST_F(BootMonitor, AWatchdogResetRunsTheMonitorAgainAndReentersTheImage) {
  Board& b = *board_;
  b.run_for(kMs);
  EXPECT_EQ(b.read32(addr("boots")), 1u);
  b.call("watchdog_arm");
  b.run_for(10 * kMs);
  EXPECT_EQ(b.read32(addr("boots")), 2u);  // the monitor turned the watchdog off again
  EXPECT_EQ(b.read32(addr("corrupted")), 0u);
  uint32_t pc = b.cpu().pc(), loop = addr("main_loop");
  EXPECT_TRUE(pc >= loop && pc <= loop + 0x3c) << std::hex << pc;
}

}  // namespace
}  // namespace vboard::board
