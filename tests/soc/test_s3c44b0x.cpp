#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "vboard/cpu/arm7tdmi.h"
#include "vboard/cpu/bus.h"
#include "vboard/soc/s3c44b0x.h"

namespace vboard::soc::test {
namespace {

struct ChipTest : ::testing::Test {
  cpu::Bus bus;
  Scheduler sched{&bus.cycles};
  Diagnostics diag;
  std::vector<std::string> log;
  S3c44b0x chip{sched, bus, diag};
  ChipTest() {
    diag.set_sink([this](const std::string& s) { log.push_back(s); });
  }
};

TEST_F(ChipTest, EveryBlockAnswersAtItsAddress) {
  struct Case { uint32_t addr; const char* name; uint32_t reset; };
  const Case cases[] = {
      {0x01C00000, "SYSCFG", 0x1},       {0x01C40000, "SBUSCON", 0x80001b1b},
      {0x01C00004, "SYSCFG", 0x0},       {0x01C00008, "SYSCFG", 0x0},  // NCACHBE0/1
      {0x01C8001C, "MEMCTL", 0x18008},   {0x01C80024, "MEMCTL", 0xac0000},
      {0x01D18000, "IIS", 0x100},        {0x01D30000, "WDT", 0x8021},
      {0x01D40000, "ADC", 0x20},         {0x01D50008, "PWM", 0x0},
      {0x01D80004, "CLKPOW", 0x7ff8},    {0x01E0000C, "INTC", 0x7ffffff},
      {0x01E80000, "ZDMA", 0x0},         {0x01F80020, "BDMA", 0x0},
  };
  for (const Case& c : cases) {
    Peripheral* p = chip.block_at(c.addr);
    ASSERT_NE(p, nullptr) << std::hex << c.addr;
    EXPECT_STREQ(p->name(), c.name);
    EXPECT_EQ(bus.read32(c.addr, cpu::kData), c.reset) << std::hex << c.addr;
    EXPECT_FALSE(bus.abort);
  }
  for (uint32_t a : {0x01D00000u, 0x01D04000u, 0x01D20000u, 0x01D70040u, 0x01F00000u})
    EXPECT_NE(chip.block_at(a), nullptr) << std::hex << a;
}

TEST_F(ChipTest, RegisterOnlyBlocksKeepWhatIsWritten) {
  struct Case { uint32_t addr, write, back; };
  const Case cases[] = {
      {0x01C00000, 0x0, 0x0},                // SYSCFG
      {0x01C00004, 0x0c800c00, 0x0c800c00},  // NCACHBE0: 0x0C000000..0x0C800000 not cached
      {0x01C00008, 0x00200000, 0x00200000},  // NCACHBE1
      {0x01C40000, 0x8000001b, 0x8000001b},  // SBUSCON
      {0x01C80000, 0xffffffff, 0xfffffffb},  // BWSCON: DW0 follows the boot pins
      {0x01C80004, 0xffffffff, 0x7ffc},      // BANKCON0
      {0x01E80004, 0x0c000000, 0x0c000000},  // ZDISRC0
      {0x01E80010, 0x1234, 0x0},             // ZDCSRC0 is read-only
      {0x01D60000, 0xaf, 0xaf},              // IICCON
      {0x01D14008, 0xfff, 0xfff},            // SBRDR
      {0x01D40004, 0x7f, 0x7f},              // ADCPSR
  };
  for (const Case& c : cases) {
    bus.write32(c.addr, c.write, cpu::kData);
    EXPECT_EQ(bus.read32(c.addr, cpu::kData), c.back) << std::hex << c.addr;
  }
  // An ADC conversion ends at once: start bit clear, FLAG set, result 0.
  bus.write32(0x01D40000, 0x1, cpu::kData);
  EXPECT_EQ(bus.read32(0x01D40000, cpu::kData), 0x40u);
  EXPECT_EQ(bus.read32(0x01D40008, cpu::kData), 0u);
}

// The chip has no abort for a hole in its register space: 0, and a report.
TEST_F(ChipTest, UndecodedAddressReadsZeroWithoutAbort) {
  for (uint32_t a : {0x01C10000u, 0x01E40000u, 0x01D80010u, 0x01FFFFFCu}) {
    EXPECT_EQ(bus.read32(a, cpu::kData), 0u) << std::hex << a;
    bus.write32(a, 0x1234, cpu::kData);
    EXPECT_FALSE(bus.abort);
  }
  EXPECT_EQ(log.size(), 8u);
  EXPECT_FALSE(diag.stop_requested());
  diag.set_strict(true);
  bus.read32(0x01C10004, cpu::kData);
  EXPECT_TRUE(diag.stop_requested());
}

TEST_F(ChipTest, NarrowReadsSeeTheLanes) {
  EXPECT_EQ(bus.read8(0x01C40000, cpu::kData), 0x1bu);
  EXPECT_EQ(bus.read8(0x01C40003, cpu::kData), 0x80u);
  EXPECT_EQ(bus.read16(0x01C40002, cpu::kData), 0x8000u);
}

TEST_F(ChipTest, WatchdogTimeOutCallsTheBoardReset) {
  int resets = 0;
  chip.set_board_reset([&] {
    ++resets;
    chip.reset();
  });
  bus.write32(0x01D80000, 0x38021, cpu::kData);  // 64 MHz
  bus.write32(0x01D30008, 100, cpu::kData);      // WTCNT: 100 counts of 129*16 cycles
  bus.cycles += 100 * 129 * 16;
  sched.run_due();
  EXPECT_EQ(resets, 1);
  EXPECT_EQ(chip.clock().mclk_hz(), 51'200'000u) << "the chip is back at its reset clock";
  EXPECT_EQ(bus.read32(0x01D30008, cpu::kData), 0x8000u);
}

// With the core: the IRQ entry's fetch of 0x18 gets the branch to the
// winner's vector, and the source is in service.
TEST_F(ChipTest, CoreEntersTheWinnersVector) {
  std::vector<uint8_t> rom(cpu::Bus::kPageSize, 0);
  auto put = [&](uint32_t a, uint32_t insn) { std::memcpy(&rom[a], &insn, 4); };
  put(0x00, 0xea00003e);  // b 0x100
  put(0x18, 0xeafffffe);  // b . (reached only without the controller)
  put(0x6c, 0xe3a00001);  // TIMER3: mov r0, #1
  put(0x70, 0xeafffffe);  // b .
  put(0x100, 0xeafffffe); // main: b .
  bus.map_memory(0, cpu::Bus::kPageSize, rom.data(), false, bus.add_timing(cpu::RegionTiming::make(32, 0, 0)));
  cpu::Arm7tdmi core(bus);
  chip.attach_cpu(&core);
  core.reset();
  core.run(bus.cycles + 20);
  core.set_cpsr(0x13);  // supervisor, IRQ enabled
  bus.write32(0x01E00000, 0x1, cpu::kData);  // INTCON: vectored, IRQ on
  bus.write32(0x01E0000C, 0, cpu::kData);    // INTMSK
  chip.intc().request(kIntTIMER3);
  core.run(bus.cycles + 100);
  EXPECT_EQ(core.reg(0), 1u);
  EXPECT_EQ(core.pc(), 0x70u);
  EXPECT_EQ(core.mode(), cpu::Mode::Irq);
  EXPECT_EQ(bus.read32(0x01E00020, cpu::kData), 1u << kIntTIMER3);  // I_ISPR
  EXPECT_EQ(chip.intc().taken()[kIntTIMER3], 1u);
}

}  // namespace
}  // namespace vboard::soc::test
