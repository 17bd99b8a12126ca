#include <gtest/gtest.h>

#include <vector>

#include "block_fixture.h"
#include "vboard/soc/uart.h"

namespace vboard::soc {
namespace {

using testing::Chip;

struct UartTest : ::testing::Test {
  Chip chip;
  Uart uart{chip.ctx, 0};
  std::vector<std::pair<uint8_t, Picos>> sent;

  UartTest() {
    uart.set_tx_sink([this](uint8_t b) { sent.push_back({b, chip.sched.now()}); });
  }
  uint32_t reg(uint32_t off) { return uart.read(off, Width::Word, false); }
  void set(uint32_t off, uint32_t v) { uart.write(off, v, Width::Word); }
  // 8N1 with FIFOs, polled, UBRDIV 33 as the console sets it at 64 MHz.
  void console(uint32_t ufcon = 1, uint32_t ucon = 5) {
    set(Uart::kUFCON, ufcon);
    set(Uart::kULCON, 3);
    set(Uart::kUBRDIV, 33);
    set(Uart::kUCON, ucon);
  }
  static constexpr Picos kFrame = 10 * 16 * 34 * Chip::kCycle;
};

TEST_F(UartTest, FrameTakesItsBitTimesAtTheDivisor) {
  struct Case {
    uint32_t ulcon, ubrdiv, bits;
  } cases[] = {
      {0x03, 33, 10},  // 8N1
      {0x07, 33, 11},  // 8 data, 2 stop
      {0x23, 12, 11},  // 8 data, odd parity
      {0x00, 0, 7},    // 5N1
      {0x2e, 1, 11},   // 7 data, even parity, 2 stop
  };
  for (const Case& c : cases) {
    sent.clear();
    set(Uart::kUFCON, 1);
    set(Uart::kULCON, c.ulcon);
    set(Uart::kUBRDIV, c.ubrdiv);
    set(Uart::kUCON, 5);
    Picos t0 = chip.sched.now();
    set(Uart::kUTXH, 'a');
    set(Uart::kUTXH, 'b');
    chip.run_for(3 * Picos(c.bits) * 16 * (c.ubrdiv + 1) * Chip::kCycle);
    Picos frame = Picos(c.bits) * 16 * (c.ubrdiv + 1) * Chip::kCycle;
    ASSERT_EQ(sent.size(), 2u) << c.ulcon;
    EXPECT_EQ(sent[0], std::make_pair(uint8_t('a'), t0 + frame)) << c.ulcon;
    EXPECT_EQ(sent[1], std::make_pair(uint8_t('b'), t0 + 2 * frame)) << c.ulcon;
  }
}

TEST_F(UartTest, TransmitFifoCountAndFullFlag) {
  console();
  // The first byte goes straight to the shift register; 16 more fill the FIFO.
  for (int i = 0; i < 17; ++i) set(Uart::kUTXH, 'A' + i);
  struct Step {
    Picos after;
    uint32_t ufstat, utrstat;
  } steps[] = {
      {0, 0x200, 0x0},                   // full: count reads 0, bit 9
      {kFrame, 0x0f0, 0x0},              // one done, 15 left
      {15 * kFrame, 0x000, 0x2},         // FIFO empty, last byte on the line
      {kFrame, 0x000, 0x6},              // transmitter empty
  };
  for (const Step& s : steps) {
    chip.run_for(s.after);
    EXPECT_EQ(reg(Uart::kUFSTAT), s.ufstat) << "at " << chip.sched.now();
    EXPECT_EQ(reg(Uart::kUTRSTAT) & 6, s.utrstat) << "at " << chip.sched.now();
  }
  EXPECT_EQ(sent.size(), 17u);
}

TEST_F(UartTest, ReceiveFifoCountFullFlagAndOverrun) {
  console();
  uart.host_send(std::string(18, 'x'));
  struct Step {
    unsigned frames;
    uint32_t ufstat, uerstat;
  } steps[] = {{1, 0x001, 0}, {14, 0x00f, 0}, {1, 0x100, 0}, {1, 0x100, 1}};
  for (const Step& s : steps) {
    chip.run_for(s.frames * kFrame);
    EXPECT_EQ(reg(Uart::kUFSTAT), s.ufstat);
    EXPECT_EQ(reg(Uart::kUERSTAT), s.uerstat);  // clears on read
  }
  EXPECT_EQ(reg(Uart::kURXH), uint32_t('x'));
  EXPECT_EQ(reg(Uart::kUFSTAT), 0x00fu);
  chip.run_for(kFrame);  // the 18th byte finds room again
  EXPECT_EQ(reg(Uart::kUFSTAT), 0x100u);
}

TEST_F(UartTest, ReceiveInterruptAtTheTriggerLevel) {
  struct Case {
    uint32_t ufcon;
    unsigned trigger;
  } cases[] = {{0x01, 4}, {0x11, 8}, {0x21, 12}, {0x31, 16}};
  for (const Case& c : cases) {
    Chip chip;
    Uart u{chip.ctx, 1};
    u.write(Uart::kUFCON, c.ufcon, Width::Word);
    u.write(Uart::kULCON, 3, Width::Word);
    u.write(Uart::kUBRDIV, 33, Width::Word);
    u.write(Uart::kUCON, 5, Width::Word);  // pulse requests
    u.host_send(std::string(16, 'y'));
    chip.run_for((c.trigger - 1) * kFrame);
    EXPECT_FALSE(chip.pending(kIntURXD1)) << c.trigger;
    chip.run_for(kFrame);
    EXPECT_TRUE(chip.pending(kIntURXD1)) << c.trigger;
    EXPECT_FALSE(chip.pending(kIntURXD0));
  }
}

TEST_F(UartTest, TransmitInterruptPulseAndLevel) {
  console(0x01, 0x5);  // Tx trigger: empty; pulse
  set(Uart::kUTXH, '1');  // straight to the shift register: the FIFO is empty again
  EXPECT_TRUE(chip.pending(kIntUTXD0));
  chip.clear(kIntUTXD0);
  set(Uart::kUTXH, '2');
  EXPECT_FALSE(chip.pending(kIntUTXD0));
  chip.run_for(kFrame);  // '2' leaves the FIFO for the shift register
  EXPECT_TRUE(chip.pending(kIntUTXD0));
  chip.clear(kIntUTXD0);
  chip.run_for(2 * kFrame);
  EXPECT_FALSE(chip.pending(kIntUTXD0));  // a pulse is requested once
  set(Uart::kUCON, 0x205);                // level: held while the FIFO is at its trigger
  chip.clear(kIntUTXD0);
  EXPECT_TRUE(chip.pending(kIntUTXD0));
  set(Uart::kUCON, 0x201);  // transmitter off: the level drops
  chip.clear(kIntUTXD0);
  EXPECT_FALSE(chip.pending(kIntUTXD0));
}

TEST_F(UartTest, NonFifoModeUsesHoldingRegisters) {
  console(0x00);
  set(Uart::kUTXH, 'p');
  EXPECT_EQ(reg(Uart::kUTRSTAT), 0x2u);  // holding empty, shifter busy
  set(Uart::kUTXH, 'q');
  EXPECT_EQ(reg(Uart::kUTRSTAT), 0x0u);
  uart.host_send("ab");
  chip.run_for(kFrame);
  EXPECT_EQ(reg(Uart::kUTRSTAT) & 1, 1u);
  EXPECT_EQ(reg(Uart::kUFSTAT), 0u);
  chip.run_for(kFrame);  // 'b' finds the holding register full
  EXPECT_EQ(reg(Uart::kUERSTAT), 1u);
  EXPECT_EQ(reg(Uart::kURXH), uint32_t('a'));
  EXPECT_EQ(reg(Uart::kUTRSTAT), 0x6u);
  ASSERT_EQ(sent.size(), 2u);
}

TEST_F(UartTest, PllChangeStretchesTheFrameInFlight) {
  console();
  Picos t0 = chip.sched.now();
  set(Uart::kUTXH, 'z');
  chip.run_for(kFrame / 2);
  chip.clock.write(0x0, 0x38022, Width::Word);  // 32 MHz: the second half takes twice as long
  chip.run_for(kFrame * 2);
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].second, t0 + kFrame / 2 + kFrame);
}

}  // namespace
}  // namespace vboard::soc
