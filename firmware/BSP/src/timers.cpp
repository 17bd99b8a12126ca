#include "timers.h"

#include "power.h"
#include "s3c44b0x.h"
#include "s3cev40.h"
#include "system.h"

// Software delay loop iterations per millisecond and per second, measured
// against timer 3 by sw_delay_init.
static uint32 loop_ms = 0;
static uint32 loop_s = 0;

static void sw_delay_init(void);

// Read-modify-write of one field, so the other timers' fields survive.
static inline void set_field(volatile uint32 &reg, uint32 shift, uint32 mask, uint32 value) {
  reg = (reg & ~(mask << shift)) | ((value & mask) << shift);
}

#define TCFG0_T01 0
#define TCFG0_T23 8
#define TCON_T0 0
#define TCON_T3 16

void timers_init(void) {
  power_on(TIMER);
  TCFG0 = 0;
  TCFG1 = 0;
  TCNTB0 = 0;
  TCMPB0 = 0;
  TCNTB1 = 0;
  TCMPB1 = 0;
  TCNTB2 = 0;
  TCMPB2 = 0;
  TCNTB3 = 0;
  TCMPB3 = 0;
  TCNTB4 = 0;
  TCMPB4 = 0;
  TCNTB5 = 0;
  TCON = 0x02222202;  // manual update of all six timers: load the zero counts
  TCON = 0;
  sw_delay_init();
}

// One-shot count of n ticks at 10 kHz. The wait makes the loaded count
// visible in TCNTO3 before the caller can look at it.
static void timer3_arm_10khz(uint16 n) {
  const uint32 q = mclk / 320000;
  set_field(TCFG0, TCFG0_T23, 0xff, ((q & 0xff) - 1) & 0xff);
  set_field(TCFG1, 12, 0xf, 4);
  TCNTB3 = n;
  set_field(TCON, TCON_T3, 0xf, 0x2);
  set_field(TCON, TCON_T3, 0xf, 0x1);
  while (TCNTO3 == 0)
    ;
}

void timer3_start(void) { timer3_arm_10khz(0xffff); }

uint16 timer3_stop(void) {
  TCON &= ~(1U << TCON_T3);
  return (uint16)~(uint16)TCNTO3;
}

uint16 timer3_read(void) { return (uint16)~(uint16)TCNTO3; }

void timer3_start_timeout(uint16 n) { timer3_arm_10khz(n); }

uint16 timer3_timeout(void) { return TCNTO3 == 0 ? 1 : 0; }

static void timer3_wait(uint32 prescaler, uint32 divider, uint32 count) {
  set_field(TCFG0, TCFG0_T23, 0xff, prescaler);
  set_field(TCFG1, 12, 0xf, divider);
  TCNTB3 = (uint16)count;
  set_field(TCON, TCON_T3, 0xf, 0x2);
  set_field(TCON, TCON_T3, 0xf, 0x1);
  while (TCNTO3 == 0)
    ;
  while (TCNTO3 != 0)
    ;
}

void timer3_delay_ms(uint16 n) {
  for (; n != 0; n--) timer3_wait(0, 0, mclk / 2000);
}

void timer3_delay_s(uint16 n) {
  for (; n != 0; n--) timer3_wait(63, 4, mclk >> 11);
}

// The one delay loop shared by the calibration and both delays: its
// counter is kept in memory so every pass costs what the calibration saw.
static void __attribute__((noinline)) delay_loop(uint32 n) {
  volatile uint32 i = n;
  while (i != 0) i--;
}

static uint32 saturate32(uint64 v) { return v > 0xffffffffULL ? 0xffffffffU : (uint32)v; }

static void sw_delay_init(void) {
  timer3_start();
  delay_loop(1000000);
  uint16 t = timer3_stop();
  if (t == 0) t = 1;  // a faster loop than the stopwatch can see
  loop_s = saturate32(10000000000ULL / t);
  loop_ms = loop_s / 1000;
}

void sw_delay_ms(uint16 n) { delay_loop(saturate32((uint64)n * loop_ms)); }

void sw_delay_s(uint16 n) { delay_loop(saturate32((uint64)n * loop_s)); }

static void timer0_install(void (*isr)(void)) {
  CLKCON |= 0x88;
  pISR_TIMER0 = ISR_ADDR(isr);
  I_ISPC = BIT_TIMER0;
  INTMSK &= ~(BIT_GLOBAL | BIT_TIMER0);
}

void timer0_open_tick(void (*isr)(void), uint16 tps) {
  timer0_install(isr);
  if (tps != 0) {
    uint32 prescaler, divider, count;
    if (tps <= 10) {
      prescaler = 49, divider = 4, count = 40000 / tps;
    } else if (tps <= 100) {
      prescaler = 4, divider = 4, count = 400000 / tps;
    } else if (tps <= 1000) {
      prescaler = 0, divider = 3, count = 4000000 / tps;
    } else {
      prescaler = 0, divider = 0, count = 32000000 / tps;
    }
    set_field(TCFG0, TCFG0_T01, 0xff, prescaler);
    set_field(TCFG1, 0, 0xf, divider);
    TCNTB0 = (uint16)count;
  }
  set_field(TCON, TCON_T0, 0xf, 0xa);
  set_field(TCON, TCON_T0, 0xf, 0x9);
}

void timer0_open_ms(void (*isr)(void), uint16 ms, uint8 mode) {
  timer0_install(isr);
  set_field(TCFG0, TCFG0_T01, 0xff, 199);
  set_field(TCFG1, 0, 0xf, 4);
  TCNTB0 = (uint32)ms * 10;
  set_field(TCON, TCON_T0, 0xf, ((uint32)mode << 3) | 0x2);
  set_field(TCON, TCON_T0, 0xf, ((uint32)mode << 3) | 0x1);
}

void timer0_close(void) {
  TCNTB0 = 0;
  TCMPB0 = 0;
  set_field(TCON, TCON_T0, 0xf, 0x2);
  set_field(TCON, TCON_T0, 0xf, 0x0);
  INTMSK |= BIT_TIMER0;
  pISR_TIMER0 = ISR_ADDR(isr_TIMER0_dummy);
}
