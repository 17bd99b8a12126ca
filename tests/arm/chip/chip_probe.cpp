// Drives the chip the way the ride computer does and logs what happens:
// timer 4 auto-reload revolutions measured with the timer-3 stopwatch, the
// push-button state machine on EINT6/EINT7 and timer 5, the keypad on EINT1,
// the RTC tick. Handlers go into the RAM vector table by the install
// protocol (slot, EXTINTPND, I_ISPC, INTMSK with the global bit).
//
// Each log entry is {code, stamp, value}; the stamp is in 0.1 ms from timer 2,
// which runs at 10 kHz with a 1 s reload whose interrupt counts seconds.
#include <stdint.h>

namespace {

#define REG(a) (*reinterpret_cast<volatile uint32_t*>(a))
#define REG8(a) (*reinterpret_cast<volatile uint8_t*>(a))

#define PLLCON REG(0x01D80000)
#define CLKCON REG(0x01D80004)
#define INTCON REG(0x01E00000)
#define INTPND REG(0x01E00004)
#define INTMOD REG(0x01E00008)
#define INTMSK REG(0x01E0000C)
#define I_ISPR REG(0x01E00020)
#define I_ISPC REG(0x01E00024)
#define PCONB REG(0x01D20008)
#define PDATB REG(0x01D2000C)
#define PCONG REG(0x01D20040)
#define PDATG REG(0x01D20044)
#define PUPG REG(0x01D20048)
#define EXTINT REG(0x01D20050)
#define EXTINTPND REG(0x01D20054)
#define TCFG0 REG(0x01D50000)
#define TCFG1 REG(0x01D50004)
#define TCON REG(0x01D50008)
#define TCNTB2 REG(0x01D50024)
#define TCNTO2 REG(0x01D5002C)
#define TCNTB3 REG(0x01D50030)
#define TCNTO3 REG(0x01D50038)
#define TCNTB4 REG(0x01D5003C)
#define TCNTB5 REG(0x01D50048)
#define TICNT REG(0x01D7008C)
#define KEYPAD(off) REG8(0x06000000 + (off))
#define SLOT(n) REG(0x0C7FFF20 + 4 * (n))

constexpr uint32_t BIT_TIMER5 = 1u << 8, BIT_TIMER4 = 1u << 9, BIT_TIMER2 = 1u << 11, BIT_TICK = 1u << 20,
                   BIT_EINT4567 = 1u << 21, BIT_EINT1 = 1u << 24, BIT_GLOBAL = 1u << 26;
constexpr unsigned kTimer5Slot = 8, kTimer4Slot = 9, kTimer2Slot = 11, kTickSlot = 20, kPbSlot = 21, kKeypadSlot = 24;
constexpr uint32_t BIT_LEFTPB = 1u << 2, BIT_RIGHTPB = 1u << 3;

// Field `shift..shift+3` of TCON or EXTINT replaced by read-modify-write.
inline void set_field(volatile uint32_t& reg, unsigned shift, uint32_t mask, uint32_t v) {
  reg = (reg & ~(mask << shift)) | (v << shift);
}

}  // namespace

extern "C" {
struct Entry {
  uint32_t code, stamp, value;
};
constexpr unsigned kLogSize = 512;
volatile Entry probe_log[kLogSize];
volatile uint32_t probe_count;
volatile uint32_t probe_seconds;
volatile uint32_t probe_ci;
// Set by the host: hold IRQs off in the main line for this many 0.1 ms.
volatile uint32_t probe_irq_off;
volatile uint32_t probe_ready;
}

namespace {

const uint16_t kCounts[100] = {
    0, 65535, 56250, 37500, 28125, 22500, 18750, 16071, 14063, 12500, 11250, 10227, 9375, 8654,
    8036, 7500, 7031, 6618, 6250, 5921, 5625, 5357, 5114, 4891, 4688, 4500, 4327, 4167,
    4018, 3879, 3750, 3629, 3516, 3409, 3309, 3214, 3125, 3041, 2961, 2885, 2813, 2744,
    2679, 2616, 2557, 2500, 2446, 2394, 2344, 2296, 2250, 2206, 2163, 2123, 2083, 2045,
    2009, 1974, 1940, 1907, 1875, 1844, 1815, 1786, 1758, 1731, 1705, 1679, 1654, 1630,
    1607, 1585, 1563, 1541, 1520, 1500, 1480, 1461, 1442, 1424, 1406, 1389, 1372, 1355,
    1339, 1324, 1308, 1293, 1278, 1264, 1250, 1236, 1223, 1210, 1197, 1184, 1172, 1160,
    1148, 1136};

// 0.1 ms since timer 2 started. Inside a handler (IRQs off) a wrap whose
// interrupt is still pending is counted from INTPND.
uint32_t stamp() {
  for (;;) {
    uint32_t p1 = INTPND & BIT_TIMER2;
    uint32_t s = probe_seconds;
    uint32_t c = TCNTO2;
    uint32_t p2 = INTPND & BIT_TIMER2;
    if (p1 == p2 && s == probe_seconds) return (s + (p1 ? 1 : 0)) * 10000 + (10000 - c);
  }
}

void record(uint32_t code, uint32_t value) {
  uint32_t n = probe_count;
  if (n < kLogSize) {
    probe_log[n].code = code;
    probe_log[n].stamp = stamp();
    probe_log[n].value = value;
    probe_count = n + 1;
  }
}

void install(unsigned slot, void (*isr)(), uint32_t bit) {
  SLOT(slot) = reinterpret_cast<uint32_t>(isr);
  I_ISPC = bit;
  INTMSK &= ~(BIT_GLOBAL | bit);
}

// The 10 kHz stopwatch on timer 3: counts down from 0xffff.
void stopwatch_start() {
  TCNTB3 = 0xffff;
  set_field(TCON, 16, 0xf, 0x2);
  set_field(TCON, 16, 0xf, 0x1);
}
uint32_t stopwatch_stop() {
  set_field(TCON, 16, 0xf, 0x0);
  return 0xffff - TCNTO3;
}

__attribute__((interrupt("IRQ"))) void unexpected() {
  uint32_t s = I_ISPR;
  record('X', s);
  INTMSK |= s;
  I_ISPC = s;
}

__attribute__((interrupt("IRQ"))) void on_second() {
  probe_seconds = probe_seconds + 1;
  I_ISPC = BIT_TIMER2;
}

__attribute__((interrupt("IRQ"))) void isr_tick() {
  record('T', 0);
  I_ISPC = BIT_TICK;
}

uint8_t keypad_scan() {
  static const uint8_t rows[4] = {0x1c, 0x1a, 0x16, 0x0e};
  for (unsigned r = 0; r < 4; ++r) {
    uint8_t cols = KEYPAD(rows[r]) & 0xf;
    for (unsigned b = 0; b < 4; ++b)
      if (!(cols & (8u >> b))) return static_cast<uint8_t>(4 * r + b);
  }
  return 0xff;
}

// Keys held by the per-key status reads (the second set of row offsets).
uint32_t keypad_held() {
  static const uint8_t rows[4] = {0xfd, 0xfb, 0xf7, 0xef};
  uint32_t held = 0;
  for (unsigned k = 0; k < 16; ++k)
    if (!((KEYPAD(rows[k / 4]) >> (3 - k % 4)) & 1)) held |= 1u << k;
  return held;
}

__attribute__((interrupt("IRQ"))) void isr_keypad() {
  record('K', keypad_scan() | keypad_held() << 8 | (PDATG & 0x2) << 23);
  I_ISPC = BIT_EINT1;
}

__attribute__((interrupt("IRQ"))) void wheel_tick() {
  PDATB ^= 1u << 9;
  record('R', stopwatch_stop());
  stopwatch_start();
  I_ISPC = BIT_TIMER4;
}

void load_speed() {
  TCNTB4 = kCounts[probe_ci];
  set_field(TCON, 20, 0xf, 0xa);
  set_field(TCON, 20, 0xf, 0x9);
}

void arm_timer5(uint32_t n) {
  TCNTB5 = n;
  set_field(TCON, 24, 0xf, 0x2);
  set_field(TCON, 24, 0xf, 0x1);
}

void step() {
  uint32_t ci = probe_ci;
  if (!(PDATG & (1u << 6))) {
    if (ci) --ci;
  } else if (!(PDATG & (1u << 7))) {
    if (ci <= 98) ++ci;
  }
  probe_ci = ci;
  load_speed();
  record('S', ci);
}

void ack_button() {
  if (!(PDATG & (1u << 6)))
    EXTINTPND = BIT_LEFTPB;
  else if (!(PDATG & (1u << 7)))
    EXTINTPND = BIT_RIGHTPB;
  I_ISPC = BIT_EINT4567;
}

__attribute__((interrupt("IRQ"))) void pbs_down_isr();
__attribute__((interrupt("IRQ"))) void pbs_up_isr();
__attribute__((interrupt("IRQ"))) void timer5_down_isr();
__attribute__((interrupt("IRQ"))) void timer5_autoinc_isr();
__attribute__((interrupt("IRQ"))) void timer5_up_isr();

void let_buttons_in(uint32_t edges, void (*isr)()) {
  set_field(EXTINT, 24, 0xff, edges);
  SLOT(kPbSlot) = reinterpret_cast<uint32_t>(isr);
  EXTINTPND = BIT_LEFTPB | BIT_RIGHTPB;
  I_ISPC = BIT_EINT4567;
  INTMSK &= ~(BIT_GLOBAL | BIT_EINT4567);
}

void pbs_down_isr() {
  record('D', EXTINTPND);
  INTMSK |= BIT_EINT4567;
  arm_timer5(469);
  SLOT(kTimer5Slot) = reinterpret_cast<uint32_t>(timer5_down_isr);
  I_ISPC = BIT_TIMER5;
  INTMSK &= ~(BIT_GLOBAL | BIT_TIMER5);
  ack_button();
}

void timer5_down_isr() {
  step();
  arm_timer5(15625);
  SLOT(kTimer5Slot) = reinterpret_cast<uint32_t>(timer5_autoinc_isr);
  let_buttons_in(0x44, pbs_up_isr);
  I_ISPC = BIT_TIMER5;
}

void timer5_autoinc_isr() {
  step();
  arm_timer5(1563);
  SLOT(kTimer5Slot) = reinterpret_cast<uint32_t>(timer5_autoinc_isr);
  I_ISPC = BIT_TIMER5;
}

void pbs_up_isr() {
  record('U', EXTINTPND | (INTPND & BIT_TIMER5) << 8);
  INTMSK |= BIT_EINT4567;
  arm_timer5(1563);
  SLOT(kTimer5Slot) = reinterpret_cast<uint32_t>(timer5_up_isr);
  ack_button();
}

void timer5_up_isr() {
  record('I', 0);
  INTMSK |= BIT_TIMER5;
  let_buttons_in(0x22, pbs_down_isr);
  I_ISPC = BIT_TIMER5;
}

void start_wheel_emulator(uint8_t index) {
  CLKCON |= 0x488;
  TCFG0 |= 0xff0000;
  set_field(TCFG1, 16, 0xf, 3);
  set_field(TCFG1, 20, 0xf, 3);
  TCNTB4 = 0;
  set_field(TCON, 20, 0xf, 0xa);
  INTMSK |= BIT_TIMER4;
  TCNTB5 = 0;
  set_field(TCON, 24, 0xf, 0x2);
  INTMSK |= BIT_TIMER5;
  PCONG |= 0xf000;
  PUPG &= ~0xc0u;
  set_field(EXTINT, 24, 0xff, 0x22);
  SLOT(kPbSlot) = reinterpret_cast<uint32_t>(pbs_down_isr);
  EXTINTPND = BIT_LEFTPB | BIT_RIGHTPB;
  I_ISPC = BIT_EINT4567;
  INTMSK &= ~(BIT_GLOBAL | BIT_EINT4567);
  SLOT(kTimer4Slot) = reinterpret_cast<uint32_t>(wheel_tick);
  probe_ci = index;
  load_speed();
  I_ISPC = BIT_TIMER4;
  INTMSK &= ~(BIT_GLOBAL | BIT_TIMER4);
}

}  // namespace

extern "C" int main() {
  PLLCON = (0x38 << 12) | (2 << 4) | 1;  // 64 MHz from 8 MHz
  INTMSK = 0xffffffff;
  for (unsigned n = 0; n < 26; ++n) SLOT(n) = reinterpret_cast<uint32_t>(unexpected);
  EXTINTPND = 0xffffffff;
  I_ISPC = 0xffffffff;
  INTMOD = 0;
  INTCON = 0x1;  // vectored, IRQ on, FIQ off
  __asm__ volatile("msr cpsr_c, #0x53");  // Supervisor, IRQ on

  // Timers 2 and 3 at 10 kHz: prescaler 199, divider 1/32.
  set_field(TCFG0, 8, 0xff, 199);
  set_field(TCFG1, 8, 0xff, 0x44);
  SLOT(kTimer2Slot) = reinterpret_cast<uint32_t>(on_second);
  TCNTB2 = 10000;
  set_field(TCON, 12, 0xf, 0xa);
  set_field(TCON, 12, 0xf, 0x9);
  install(kTimer2Slot, on_second, BIT_TIMER2);

  PCONB &= ~0x600u;  // LEDs: PB9, PB10 outputs, dark
  PDATB |= 0x600;
  PCONB |= 0x100;  // keypad chip select
  PCONG |= 0xc;    // PG1: EINT1
  PUPG &= ~0x2u;
  EXTINT = (EXTINT & ~0xf0u) | 0x20;  // EINT1 falling edge
  stopwatch_start();

  install(kTickSlot, isr_tick, BIT_TICK);
  TICNT = 127 | 0x80;  // a tick every second
  install(kKeypadSlot, isr_keypad, BIT_EINT1);
  start_wheel_emulator(10);
  record('W', 0);
  probe_ready = 1;

  for (;;) {
    uint32_t n = probe_irq_off;
    if (n) {
      probe_irq_off = 0;
      __asm__ volatile("msr cpsr_c, #0xd3" ::: "memory");
      uint32_t t0 = stamp();
      while (stamp() - t0 < n) {
      }
      __asm__ volatile("msr cpsr_c, #0x53" ::: "memory");
    }
  }
}
