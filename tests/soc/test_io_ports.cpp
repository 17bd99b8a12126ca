#include <gtest/gtest.h>

#include <string>

#include "block_fixture.h"
#include "vboard/soc/io_ports.h"

namespace vboard::soc {
namespace {

using testing::Chip;
using Drive = IoPorts::Drive;

struct IoPortsTest : ::testing::Test {
  Chip chip;
  IoPorts io{chip.ctx};
  uint32_t reg(uint32_t off) { return io.read(off, Width::Word, false); }
  void set(uint32_t off, uint32_t v) { io.write(off, v, Width::Word); }
};

TEST_F(IoPortsTest, DataRegisterReadsLatchOrPin) {
  struct Case {
    const char* what;
    uint32_t pcong, pupg, pdatg;
    Drive drive;
    bool expect;
  } cases[] = {
      {"output reads its latch over the board", 0x1 << 2, 0, 0x02, Drive::Low, true},
      {"output low", 0x1 << 2, 0, 0x00, Drive::High, false},
      {"input driven low", 0, 0, 0x02, Drive::Low, false},
      {"input with pull-up", 0, 0, 0x00, Drive::Float, true},
      {"input floating without pull-up", 0, 0x02, 0x00, Drive::Float, true},
      {"EINT function reads the pin", 0x3 << 2, 0, 0x02, Drive::Low, false},
  };
  for (const Case& c : cases) {
    set(IoPorts::kPCONG, c.pcong);
    set(IoPorts::kPUPG, c.pupg);
    set(IoPorts::kPDATG, c.pdatg);
    io.drive_pin('G', 1, c.drive);
    EXPECT_EQ((reg(IoPorts::kPDATG) >> 1) & 1, uint32_t(c.expect)) << c.what;
    EXPECT_EQ(io.pin_level('G', 1), c.expect) << c.what;
  }
}

TEST_F(IoPortsTest, PinModesPerPortLayout) {
  set(IoPorts::kPCONB, 0x14f);      // PB9, PB10 outputs (0 = output on port B)
  set(IoPorts::kPCONF, 0x1 << 13);  // PF6: three-bit field 001
  set(IoPorts::kPCONE, 0x1 << 16);  // PE8 output
  struct Case {
    char port;
    unsigned pin;
    bool output;
  } cases[] = {{'B', 9, true}, {'B', 10, true}, {'B', 8, false}, {'B', 0, false}, {'F', 6, true},
               {'F', 5, false}, {'E', 8, true}, {'E', 7, false}, {'A', 0, false}};
  for (const Case& c : cases) EXPECT_EQ(io.is_output(c.port, c.pin), c.output) << c.port << c.pin;
}

TEST_F(IoPortsTest, OutputListenerSeesPortWrites) {
  std::string seen;
  io.set_output_listener([&](char p) { seen += p; });
  set(IoPorts::kPCONB, 0x14f);
  set(IoPorts::kPDATB, 0x200);
  set(IoPorts::kPUPG, 0);  // pull-ups change no output
  EXPECT_EQ(seen, "BB");
  EXPECT_TRUE(io.pin_level('B', 9));
  EXPECT_FALSE(io.pin_level('B', 10));
}

// EINT1 (PG1) through each EXTINT code: the pin falls, then rises. After
// each edge: is a request there once I_ISPC was written (a level source
// stays pending while the level holds; an edge request is taken at once)?
TEST_F(IoPortsTest, ExtintCodesOnEint0to3) {
  struct Case {
    uint32_t code;
    bool on_fall, on_rise;
  } cases[] = {{0, true, false}, {1, false, true}, {2, true, false}, {3, true, false},
               {4, false, true}, {5, false, true}, {6, true, true},  {7, true, true}};
  for (const Case& c : cases) {
    Chip chip;
    IoPorts io{chip.ctx};
    io.write(IoPorts::kPCONG, 0x3 << 2, Width::Word);
    io.write(IoPorts::kEXTINT, c.code << 4, Width::Word);
    auto edge = [&](Drive d) {
      chip.clear(kIntEINT1);
      io.drive_pin('G', 1, d);
      bool requested = chip.pending(kIntEINT1);
      chip.clear(kIntEINT1);
      return c.code < 2 ? chip.pending(kIntEINT1) : requested;
    };
    EXPECT_EQ(edge(Drive::Low), c.on_fall) << "code " << c.code;
    EXPECT_EQ(edge(Drive::High), c.on_rise) << "code " << c.code;
  }
}

TEST_F(IoPortsTest, Eint4567PendsInExtintpndUntilBothAreCleared) {
  set(IoPorts::kPCONG, 0xf000);      // PG6, PG7: EINT6, EINT7
  set(IoPorts::kEXTINT, 0x22000000);  // falling edges
  io.drive_pin('G', 7, Drive::Low);
  EXPECT_EQ(reg(IoPorts::kEXTINTPND), 0x8u);
  EXPECT_TRUE(chip.pending(kIntEINT4567));
  chip.clear(kIntEINT4567);
  EXPECT_TRUE(chip.pending(kIntEINT4567));  // EXTINTPND still holds the line
  set(IoPorts::kEXTINTPND, 0x4);             // the other line's bit: no effect
  EXPECT_EQ(reg(IoPorts::kEXTINTPND), 0x8u);
  set(IoPorts::kEXTINTPND, 0x8);
  chip.clear(kIntEINT4567);
  EXPECT_FALSE(chip.pending(kIntEINT4567));
  io.drive_pin('G', 7, Drive::Float);        // rising: not selected
  EXPECT_EQ(reg(IoPorts::kEXTINTPND), 0u);
  set(IoPorts::kEXTINT, 0x44000000);         // a mode change is not an edge
  EXPECT_EQ(reg(IoPorts::kEXTINTPND), 0u);
  io.drive_pin('G', 6, Drive::Low);
  io.drive_pin('G', 6, Drive::Float);
  EXPECT_EQ(reg(IoPorts::kEXTINTPND), 0x4u);
}

TEST_F(IoPortsTest, OnlyPinsInEintFunctionInterrupt) {
  set(IoPorts::kPCONG, 0x0);  // all inputs
  set(IoPorts::kEXTINT, 0x22222222);
  for (unsigned pin = 0; pin < 8; ++pin) io.drive_pin('G', pin, Drive::Low);
  EXPECT_EQ(reg(IoPorts::kEXTINTPND), 0u);
  EXPECT_EQ(chip.intc.pending(), 0u);
  set(IoPorts::kPCONG, 0xffff);  // entering the function is not an edge
  EXPECT_EQ(chip.intc.pending(), 0u);
}

}  // namespace
}  // namespace vboard::soc
