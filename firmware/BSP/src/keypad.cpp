#include "keypad.h"

#include "power.h"
#include "s3c44b0x.h"
#include "s3cev40.h"
#include "system.h"
#include "timers.h"

// The keypad holds EINT1 (PG1) low while any key is down.
#define KEY_LINE (1U << 1)

void keypad_init(void) {
  power_on(GPIO);
  PCONB |= 0x100;  // PB8: chip select of bank 3, where the keypad sits
  PCONG |= 0xc;    // PG1: EINT1
  PUPG &= ~0x2U;
  EXTINT = (EXTINT & ~0xf0U) | 0x20;  // EINT1 on the falling edge
  timers_init();
}

// Row offsets: one of address bits 1..4 low selects the row.
static const uint8 scan_row[4] = {0x1c, 0x1a, 0x16, 0x0e};
static const uint8 status_row[4] = {0xfd, 0xfb, 0xf7, 0xef};

uint8 keypad_scan(void) {
  for (uint8 row = 0; row < 4; row++) {
    const uint8 cols = KEYPAD_ADDR[scan_row[row]] & 0xf;
    for (uint8 col = 0; col < 4; col++) {
      if (!(cols & (0x8 >> col))) return (uint8)(4 * row + col);
    }
  }
  return KEYPAD_FAILURE;
}

uint8 keypad_status(uint8 scancode) {
  if (scancode > 15) return KEY_UP;
  const uint8 cols = KEYPAD_ADDR[status_row[scancode / 4]];
  return (cols & (1U << (3 - scancode % 4))) ? KEY_UP : KEY_DOWN;
}

static void wait_press(void) {
  while (PDATG & KEY_LINE)
    ;
}

static void wait_release(void) {
  while (!(PDATG & KEY_LINE))
    ;
}

void keypad_wait_any_keydown(void) {
  wait_press();
  sw_delay_ms(KEYPAD_KEYDOWN_DELAY);
}

void keypad_wait_any_keyup(void) {
  wait_press();
  sw_delay_ms(KEYPAD_KEYDOWN_DELAY);
  wait_release();
  sw_delay_ms(KEYPAD_KEYUP_DELAY);
}

void keypad_wait_keydown(uint8 scancode) {
  for (;;) {
    wait_press();
    sw_delay_ms(KEYPAD_KEYDOWN_DELAY);
    if (keypad_scan() == scancode) return;
    wait_release();
    sw_delay_ms(KEYPAD_KEYUP_DELAY);
  }
}

void keypad_wait_keyup(uint8 scancode) {
  for (;;) {
    wait_press();
    sw_delay_ms(KEYPAD_KEYDOWN_DELAY);
    const uint8 s = keypad_scan();
    wait_release();
    sw_delay_ms(KEYPAD_KEYUP_DELAY);
    if (s == scancode) return;
  }
}

uint8 keypad_getchar(void) {
  wait_press();
  sw_delay_ms(KEYPAD_KEYDOWN_DELAY);
  const uint8 s = keypad_scan();
  wait_release();
  sw_delay_ms(KEYPAD_KEYUP_DELAY);
  return s;
}

uint8 keypad_getchartime(uint16 *ms) {
  wait_press();
  timer3_start();
  sw_delay_ms(KEYPAD_KEYDOWN_DELAY);
  const uint8 s = keypad_scan();
  wait_release();
  *ms = (uint16)(timer3_stop() / 10);
  sw_delay_ms(KEYPAD_KEYUP_DELAY);
  return s;
}

uint8 keypad_timeout_getchar(uint16 ms) {
  // The limit in 0.1 ms ticks, kept to what timer 3 can count: at least 1
  // tick, at most 65535 (6.5535 s).
  const uint32 ticks = (uint32)ms * 10;
  timer3_start_timeout((uint16)(ticks == 0 ? 1 : ticks > 0xffff ? 0xffff : ticks));
  while ((PDATG & KEY_LINE) && !timer3_timeout())
    ;
  if (timer3_timeout()) return KEYPAD_TIMEOUT;
  sw_delay_ms(KEYPAD_KEYDOWN_DELAY);
  const uint8 s = keypad_scan();
  while (!(PDATG & KEY_LINE) && !timer3_timeout())
    ;
  if (timer3_timeout()) return KEYPAD_TIMEOUT;
  sw_delay_ms(KEYPAD_KEYUP_DELAY);
  return s;
}

void keypad_open(void (*isr)(void)) {
  pISR_KEYPAD = ISR_ADDR(isr);
  I_ISPC = BIT_KEYPAD;
  INTMSK &= ~(BIT_GLOBAL | BIT_KEYPAD);
}

void keypad_close(void) {
  INTMSK |= BIT_KEYPAD;
  pISR_KEYPAD = ISR_ADDR(isr_KEYPAD_dummy);
}
