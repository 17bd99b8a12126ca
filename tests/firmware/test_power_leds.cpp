// Clock gating and the two LEDs.

#include "fw_board.h"

namespace fwtest {
namespace {

using namespace reg;

enum Dev : uint32_t { TIMER = 3, ZDMA = 4, LCD = 6, BDMA = 7, UART0 = 8, GPIO = 10, RTC = 11 };

struct PowerStep {
  const char* fn;
  uint32_t device;
  uint32_t clkcon;  // after the call
};

struct PowerCase {
  uint32_t start;
  std::vector<PowerStep> steps;
};

TEST(Power, SwitchesClocksWithTheirCompanions) {
  const PowerCase cases[] = {
      {0, {{"power_on", UART0, 0x580}}},  // group A brings GPIO and BDMA
      {0, {{"power_on", RTC, 0x880}, {"power_on", ZDMA, 0x890}}},
      {0x1230, {{"power_on", 2, 0x1230}, {"power_on", 15, 0x1230}, {"power_off", 0, 0x1230},
                {"power_off", 200, 0x1230}}},
      // GPIO keeps BDMA on; the last of the ten takes it down with it.
      {0x580, {{"power_off", UART0, 0x480}, {"power_off", GPIO, 0}}},
      {0x7ff8, {{"power_off", BDMA, 0x7f78}}},
      {0x7ff8, {{"power_off", ZDMA, 0x7fe8}, {"power_off", TIMER, 0x7fe0}}},
  };
  for (const auto& c : cases) {
    FwBoard fw;
    fw.b.write32(CLKCON, c.start);
    for (const auto& s : c.steps) {
      SCOPED_TRACE(::testing::Message() << std::hex << c.start << " " << s.fn << "(" << std::dec
                                        << s.device << ")");
      fw.call(s.fn, {s.device});
      EXPECT_EQ(fw.b.read32(CLKCON), s.clkcon);
    }
  }
}

TEST(Power, StatusReadsOneBit) {
  FwBoard fw;
  fw.boot();
  fw.call("lcd_init");
  EXPECT_EQ(fw.call("power_status", {LCD}), 1u);
  EXPECT_EQ(fw.call("power_status", {40}), 0u);
  EXPECT_EQ(fw.call("power_status", {2}), 0u) << "the idle bit";
  fw.call("power_off", {LCD});
  EXPECT_EQ(fw.call("power_status", {LCD}), 0u);
}

// PB9 and PB10 become outputs first, then the right LED goes dark, then
// the left one; no other pin of port B changes.
TEST(Leds, InitMakesOutputsThenDarkensRightThenLeft) {
  FwBoard fw;
  fw.boot();
  fw.b.write32(PCONB, 0x7ff);  // every pin a bus function, as after reset
  fw.b.write32(PDATB, 0x0a5);
  const auto w = writes(fw.accesses([&] { fw.call("leds_init"); }), {PCONB, PDATB});
  EXPECT_EQ(w, (std::vector<Write>{{PCONB, 0x1ff}, {PDATB, 0x4a5}, {PDATB, 0x6a5}}));
  EXPECT_FALSE(fw.b.led(Button::Left));
  EXPECT_FALSE(fw.b.led(Button::Right));
}

TEST(Leds, MasksDrivePb9AndPb10Only) {
  FwBoard fw;
  fw.boot();
  fw.call("leds_init");
  const uint32_t others = fw.b.read32(PDATB) & ~0x600u;
  EXPECT_EQ(fw.b.read32(PDATB) & 0x600, 0x600u);
  EXPECT_EQ(fw.b.read32(PCONB) & 0x600, 0u) << "PB9 and PB10 outputs";

  struct Step {
    const char* fn;
    uint32_t mask;
    uint32_t pins;  // PDATB bits 10..9 after the call
    uint32_t status_left, status_right, status_both;
  };
  const Step steps[] = {
      {"led_on", 2, 0x200, 0, 1, 2},  {"led_toggle", 1, 0x000, 1, 1, 3},
      {"led_toggle", 1, 0x200, 0, 1, 2}, {"led_off", 2, 0x600, 0, 0, 0},
      {"led_on", 3, 0x000, 1, 1, 3},  {"led_off", 1, 0x200, 0, 1, 2},
  };
  for (const auto& s : steps) {
    SCOPED_TRACE(::testing::Message() << s.fn << "(" << s.mask << ")");
    fw.call(s.fn, {s.mask});
    EXPECT_EQ(fw.b.read32(PDATB) & 0x600, s.pins);
    EXPECT_EQ(fw.b.read32(PDATB) & ~0x600u, others);
    EXPECT_EQ(fw.b.led(Button::Left), (s.pins & 0x200) == 0);
    EXPECT_EQ(fw.b.led(Button::Right), (s.pins & 0x400) == 0);
    EXPECT_EQ(fw.call("led_status", {1}), s.status_left);
    EXPECT_EQ(fw.call("led_status", {2}), s.status_right);
    EXPECT_EQ(fw.call("led_status", {3}), s.status_both);
  }
}

}  // namespace
}  // namespace fwtest
