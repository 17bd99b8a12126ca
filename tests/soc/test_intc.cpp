#include <gtest/gtest.h>

#include <vector>

#include "clocked_chip.h"

namespace vboard::soc::test {
namespace {

enum : uint32_t {
  INTCON = 0x00, INTPND = 0x04, INTMOD = 0x08, INTMSK = 0x0c, I_PSLV = 0x10, I_PMST = 0x14,
  I_CSLV = 0x18, I_CMST = 0x1c, I_ISPR = 0x20, I_ISPC = 0x24, F_ISPR = 0x38, F_ISPC = 0x3c,
};
constexpr uint32_t kGlobal = 1u << 26;

// The winner order with the priority registers at reset (vector order).
const std::vector<std::pair<IntSource, uint32_t>> kVectorOrder = {
    {kIntEINT0, 0x20},  {kIntEINT1, 0x24},  {kIntEINT2, 0x28},  {kIntEINT3, 0x2c},  {kIntEINT4567, 0x30},
    {kIntTICK, 0x34},   {kIntZDMA0, 0x40},  {kIntZDMA1, 0x44},  {kIntBDMA0, 0x48},  {kIntBDMA1, 0x4c},
    {kIntWDT, 0x50},    {kIntUERR01, 0x54}, {kIntTIMER0, 0x60}, {kIntTIMER1, 0x64}, {kIntTIMER2, 0x68},
    {kIntTIMER3, 0x6c}, {kIntTIMER4, 0x70}, {kIntTIMER5, 0x74}, {kIntURXD0, 0x80},  {kIntURXD1, 0x84},
    {kIntIIC, 0x88},    {kIntSIO, 0x8c},    {kIntUTXD0, 0x90},  {kIntUTXD1, 0x94},  {kIntRTC, 0xa0},
    {kIntADC, 0xc0},
};

struct IntcTest : ::testing::Test {
  ClockedChip chip;
  InterruptController& intc = chip.intc;
  FakeCore core;
  std::vector<uint8_t> rom = std::vector<uint8_t>(cpu::Bus::kPageSize, 0);

  IntcTest() {
    // ROM words: the address itself, to tell them from the controller's branch.
    for (uint32_t a = 0; a < rom.size(); a += 4) std::memcpy(&rom[a], &a, 4);
    chip.bus.map_memory(0, cpu::Bus::kPageSize, rom.data(), false, 0);
    chip.bus.override_fetch(0, cpu::Bus::kPageSize, &intc);
    intc.attach(&FakeCore::kOps, core.handle());
  }
  uint32_t rd(uint32_t off) { return intc.read(off, Width::Word, false); }
  void wr(uint32_t off, uint32_t v) { intc.write(off, v, Width::Word); }
  // Vectored IRQ on, every source unmasked (as the firmware runs).
  void run_vectored() {
    wr(INTCON, 0x1);
    wr(INTMSK, 0);
  }
  // The target of the branch the core fetches at `at` (or ~0 if not a branch).
  static uint32_t branch_target(uint32_t at, uint32_t insn) {
    if ((insn & 0xff000000u) != 0xea000000u) return ~0u;
    int32_t off = static_cast<int32_t>(insn << 8) >> 6;
    return at + 8 + off;
  }
};

TEST_F(IntcTest, ResetValuesAndWritableBits) {
  struct Case { uint32_t off, reset, write, back; };
  const Case cases[] = {
      {INTCON, 0x7, 0xffffffff, 0x7},        {INTMOD, 0x0, 0xffffffff, 0x3ffffff},
      {INTMSK, 0x7ffffff, 0xffffffff, 0x7ffffff}, {I_PSLV, 0x1b1b1b1b, 0x12345678, 0x12345678},
      {I_PMST, 0x1f1b, 0xffffffff, 0x1fff},  {I_CSLV, 0x1b1b1b1b, 0, 0x1b1b1b1b},
      {I_CMST, 0x1b, 0, 0x1b},               {INTPND, 0, 0xffffffff, 0},
      {I_ISPR, 0, 0xffffffff, 0},            {F_ISPR, 0, 0xffffffff, 0},
  };
  for (const Case& c : cases) {
    InterruptController fresh(chip.sched, chip.bus, chip.diag);
    EXPECT_EQ(fresh.read(c.off, Width::Word, false), c.reset) << std::hex << c.off;
    fresh.write(c.off, c.write, Width::Word);
    EXPECT_EQ(fresh.read(c.off, Width::Word, false), c.back) << std::hex << c.off;
  }
}

TEST_F(IntcTest, VectorsFollowTheChipsTable) {
  for (auto [src, vec] : kVectorOrder) EXPECT_EQ(InterruptController::vector_of(src), vec) << int_source_name(src);
}

// With the priorities at reset, serving everything at once goes in vector
// order; each fetch of 0x18 branches to the winner's vector and marks it in
// service until I_ISPC.
TEST_F(IntcTest, AllPendingAreServedInVectorOrder) {
  run_vectored();
  for (auto [src, vec] : kVectorOrder) intc.request(src);
  for (auto [src, vec] : kVectorOrder) {
    ASSERT_TRUE(core.irq);
    uint32_t insn = chip.bus.fetch32(0x18, false);
    EXPECT_EQ(branch_target(0x18, insn), vec) << int_source_name(src);
    EXPECT_EQ(chip.bus.fetch32(0x18, false), insn) << "a refill of the same entry";
    EXPECT_EQ(rd(I_ISPR), 1u << src);
    wr(I_ISPC, 1u << src);
    EXPECT_EQ(rd(I_ISPR), 0u);
    EXPECT_FALSE(rd(INTPND) & (1u << src));
  }
  EXPECT_FALSE(core.irq);
  for (auto [src, vec] : kVectorOrder) EXPECT_EQ(intc.taken()[src], 1u) << int_source_name(src);
}

TEST_F(IntcTest, ProgrammedPrioritiesChooseTheWinner) {
  struct Case {
    uint32_t pslv, pmst;
    std::vector<IntSource> pending;
    IntSource winner;
  };
  const Case cases[] = {
      // Reset order.
      {0x1b1b1b1b, 0x1f1b, {kIntTIMER4, kIntEINT0}, kIntEINT0},
      {0x1b1b1b1b, 0x1f1b, {kIntADC, kIntRTC}, kIntRTC},
      {0x1b1b1b1b, 0x1f1b, {kIntRTC, kIntUTXD1}, kIntUTXD1},
      {0x1b1b1b1b, 0x1f1b, {kIntZDMA0, kIntTICK}, kIntTICK},
      // Timer slave reversed (TIMER3 first ... TIMER0 last): fixed TIMER4 still follows.
      {0x1b1be41b, 0x1f1b, {kIntTIMER0, kIntTIMER2, kIntTIMER4}, kIntTIMER2},
      {0x1b1be41b, 0x1f1b, {kIntTIMER4, kIntTIMER5}, kIntTIMER4},
      // Master reversed: the UART/IIC/SIO slave first.
      {0x1b1b1b1b, 0x1fe4, {kIntEINT0, kIntURXD0}, kIntURXD0},
      {0x1b1b1b1b, 0x1fe4, {kIntEINT0, kIntTIMER0}, kIntTIMER0},
      {0x1b1b1b1b, 0x1fe4, {kIntEINT0, kIntRTC}, kIntEINT0},
  };
  for (const Case& c : cases) {
    InterruptController ic(chip.sched, chip.bus, chip.diag);
    ic.write(I_PSLV, c.pslv, Width::Word);
    ic.write(I_PMST, c.pmst, Width::Word);
    ic.write(INTMSK, 0, Width::Word);
    for (IntSource s : c.pending) ic.request(s);
    EXPECT_EQ(ic.winner(false), c.winner) << std::hex << c.pslv << " " << c.pmst;
  }
}

TEST_F(IntcTest, RotatingSlaveMovesTheServedSourceLast) {
  run_vectored();
  wr(I_PMST, 0x171b);  // slave A (EINT0..EINT3) rotates
  for (IntSource s : {kIntEINT0, kIntEINT1, kIntEINT2, kIntEINT3}) intc.request(s);
  chip.bus.fetch32(0x18, false);
  EXPECT_EQ(rd(I_ISPR), 1u << kIntEINT0);
  EXPECT_EQ(rd(I_CSLV), 0xc61b1b1bu);  // EINT0 fourth, the others one up
  EXPECT_EQ(rd(I_PSLV), 0x1b1b1b1bu);
  wr(I_ISPC, 1u << kIntEINT0);
  intc.request(kIntEINT0);
  EXPECT_EQ(intc.winner(false), kIntEINT1);
}

TEST_F(IntcTest, LinesFollowModeMaskAndEnables) {
  struct Case { uint32_t intcon, intmod, intmsk; IntSource src; bool irq, fiq; };
  const Case cases[] = {
      {0x1, 0, 0, kIntTIMER4, true, false},
      {0x1, 0, kGlobal, kIntTIMER4, false, false},            // global mask
      {0x1, 0, 1u << kIntTIMER4, kIntTIMER4, false, false},   // source masked
      {0x3, 0, 0, kIntTIMER4, false, false},                  // IRQ line disabled
      {0x0, 1u << kIntTIMER4, 0, kIntTIMER4, false, true},    // FIQ source
      {0x1, 1u << kIntTIMER4, 0, kIntTIMER4, false, false},   // FIQ line disabled
      {0x5, 0, 0, kIntTIMER4, true, false},                   // non-vectored too
  };
  for (const Case& c : cases) {
    wr(I_ISPC, 0x3ffffff);
    wr(F_ISPC, 0x3ffffff);
    wr(INTCON, c.intcon);
    wr(INTMOD, c.intmod);
    wr(INTMSK, c.intmsk);
    intc.request(c.src);
    EXPECT_EQ(core.irq, c.irq) << std::hex << c.intcon << " " << c.intmod << " " << c.intmsk;
    EXPECT_EQ(core.fiq, c.fiq) << std::hex << c.intcon << " " << c.intmod << " " << c.intmsk;
  }
}

TEST_F(IntcTest, CoreIsToldOnlyOfLineChanges) {
  run_vectored();
  unsigned before = core.irq_changes;
  intc.request(kIntTIMER4);
  intc.request(kIntTICK);
  wr(INTMSK, 0);
  wr(I_ISPC, 1u << kIntTICK);
  EXPECT_EQ(core.irq_changes, before + 1);
  wr(I_ISPC, 1u << kIntTIMER4);
  EXPECT_EQ(core.irq_changes, before + 2);
  EXPECT_FALSE(core.irq);
}

// A request made while masked waits; I_ISPC discards it (the install
// protocol clears before it unmasks).
TEST_F(IntcTest, MaskedRequestStaysPendingUntilCleared) {
  wr(INTCON, 1);
  intc.request(kIntTICK);
  EXPECT_EQ(rd(INTPND), 1u << kIntTICK);
  EXPECT_FALSE(core.irq);
  wr(INTMSK, ~(kGlobal | (1u << kIntTICK)));
  EXPECT_TRUE(core.irq);
  wr(INTMSK, 0x7ffffff);
  wr(I_ISPC, 1u << kIntTICK);
  wr(INTMSK, ~(kGlobal | (1u << kIntTICK)));
  EXPECT_FALSE(core.irq);
  EXPECT_EQ(rd(INTPND), 0u);
}

// EINT4567 stays pending until both its EXTINTPND bit (the level) and
// I_ISPC are cleared, in either order.
TEST_F(IntcTest, LevelSourceNeedsLevelDropAndClear) {
  for (bool level_first : {true, false}) {
    run_vectored();
    intc.set_level(kIntEINT4567, true);
    if (level_first) {
      intc.set_level(kIntEINT4567, false);
      EXPECT_TRUE(rd(INTPND) & (1u << kIntEINT4567));
      wr(I_ISPC, 1u << kIntEINT4567);
    } else {
      wr(I_ISPC, 1u << kIntEINT4567);
      EXPECT_TRUE(rd(INTPND) & (1u << kIntEINT4567)) << "cleared while the level is held";
      intc.set_level(kIntEINT4567, false);
    }
    EXPECT_EQ(rd(INTPND), 0u) << level_first;
    EXPECT_FALSE(core.irq);
  }
}

TEST_F(IntcTest, NonVectoredModeEntersTheRomAndMarksTheWinner) {
  wr(INTCON, 0x5);
  wr(INTMSK, 0);
  intc.request(kIntTIMER4);
  intc.request(kIntRTC);
  EXPECT_EQ(chip.bus.fetch32(0x18, false), 0x18u);  // the ROM's own word
  EXPECT_EQ(rd(I_ISPR), 1u << kIntTIMER4);
}

TEST_F(IntcTest, FetchOutsideAnExceptionEntryIsPlainRom) {
  run_vectored();
  intc.request(kIntTIMER4);
  core.cpsr = 0x13;  // a branch to 0x18 from supervisor mode
  EXPECT_EQ(chip.bus.fetch32(0x18, false), 0x18u);
  EXPECT_EQ(rd(I_ISPR), 0u);
  core.cpsr = 0x12;
  EXPECT_EQ(chip.bus.fetch32(0x20, false), 0x20u);
}

// INTCON's vector mode is for IRQ: a FIQ enters through the ROM's own word
// at 0x1C, and the handler finds its source in F_ISPR.
TEST_F(IntcTest, FiqIsNotVectoredAndIsClearedByFIspc) {
  wr(INTCON, 0x2);  // vectored, FIQ on, IRQ off
  wr(INTMOD, 1u << kIntTIMER0);
  wr(INTMSK, 0);
  intc.request(kIntTIMER0);
  intc.request(kIntTIMER1);  // an IRQ source: not a FIQ candidate
  core.cpsr = 0x11;
  EXPECT_EQ(chip.bus.fetch32(0x1c, false), 0x1cu);  // the ROM's word
  EXPECT_EQ(rd(F_ISPR), 1u << kIntTIMER0);
  wr(I_ISPC, 1u << kIntTIMER0);
  EXPECT_TRUE(core.fiq) << "I_ISPC does not clear a FIQ source";
  wr(F_ISPC, 1u << kIntTIMER0);
  EXPECT_FALSE(core.fiq);
  EXPECT_EQ(rd(F_ISPR), 0u);
  EXPECT_EQ(rd(INTPND), 1u << kIntTIMER1);
}

}  // namespace
}  // namespace vboard::soc::test
