#include "leds.h"

#include "power.h"
#include "s3c44b0x.h"

// LEDs switched on by this driver; never read back from the port.
static uint8 state = 0;

void leds_init(void) {
  power_on(GPIO);
  PCONB &= ~0x600U;
  led_off(RIGHT_LED);
  led_off(LEFT_LED);
}

void led_on(uint8 led) {
  state |= led;
  PDATB &= ~((uint32)led << 9);
}

void led_off(uint8 led) {
  state &= ~led;
  PDATB |= (uint32)led << 9;
}

void led_toggle(uint8 led) {
  state ^= led;
  PDATB ^= (uint32)led << 9;
}

uint8 led_status(uint8 led) { return (uint8)((state & led) >> (led == RIGHT_LED ? 1 : 0)); }
