/* Idles in a polling loop while two interrupts come: the RTC tick once a
 * second and timer 4 every 720 ms (prescaler 255, divider 1/16, 11250
 * counts at 64 MHz). Each interrupt is reported on UART0 by the main loop:
 * 'T' for a tick, 'w' for timer 4. Entered at main by the boot monitor. */
#include <stdint.h>

#define REG(a) (*(volatile uint32_t *)(a))
#define REG8(a) (*(volatile uint8_t *)(a))
#define PLLCON REG(0x01D80000)
#define INTCON REG(0x01E00000)
#define INTMOD REG(0x01E00008)
#define INTMSK REG(0x01E0000C)
#define I_ISPC REG(0x01E00024)
#define ULCON0 REG(0x01D00000)
#define UCON0 REG(0x01D00004)
#define UFCON0 REG(0x01D00008)
#define UTRSTAT0 REG(0x01D00010)
#define UTXH0 REG8(0x01D00020)
#define UBRDIV0 REG(0x01D00028)
#define TCFG0 REG(0x01D50000)
#define TCFG1 REG(0x01D50004)
#define TCON REG(0x01D50008)
#define TCNTB4 REG(0x01D5003C)
#define RTCCON REG8(0x01D70040)
#define TICNT REG8(0x01D7008C)
#define SLOT(n) REG(0x0C7FFF20 + 4 * (n))
#define BIT_TIMER4 (1u << 9)
#define BIT_TICK (1u << 20)
#define BIT_GLOBAL (1u << 26)

volatile uint32_t ticks, wheel;

__attribute__((interrupt("IRQ"))) static void on_tick(void) {
  ++ticks;
  I_ISPC = BIT_TICK;
}

__attribute__((interrupt("IRQ"))) static void on_timer4(void) {
  ++wheel;
  I_ISPC = BIT_TIMER4;
}

static void putc0(char c) {
  while (!(UTRSTAT0 & 0x4)) {
  }
  UTXH0 = (uint8_t)c;
}

int main(void) {
  PLLCON = (0x38 << 12) | (2 << 4) | 1; /* 64 MHz from 8 MHz */
  ULCON0 = 0x3;
  UFCON0 = 0;
  UCON0 = 0x5;
  UBRDIV0 = 33; /* 115200 baud */

  INTMSK = 0x07ffffff;
  SLOT(20) = (uint32_t)on_tick;
  SLOT(9) = (uint32_t)on_timer4;
  I_ISPC = 0x03ffffff;
  INTMOD = 0;
  INTCON = 0x1; /* vectored, IRQ on, FIQ off */

  TCFG0 = (TCFG0 & ~0x00ff0000u) | (255u << 16);
  TCFG1 = (TCFG1 & ~0x000f0000u) | (3u << 16); /* 1/16 */
  TCNTB4 = 11250;
  TCON = (TCON & ~(0xfu << 20)) | (1u << 21) | (1u << 23); /* manual update, auto reload */
  TCON = (TCON & ~(0xfu << 20)) | (1u << 20) | (1u << 23); /* start */

  TICNT = 0x80 | 127; /* tick every (127 + 1) / 128 s */
  INTMSK &= ~(BIT_GLOBAL | BIT_TICK | BIT_TIMER4);
  __asm__ volatile("msr cpsr_c, #0x53"); /* Supervisor, IRQ on */

  uint32_t seen_ticks = 0, seen_wheel = 0;
  for (;;) {
    if (ticks != seen_ticks) {
      seen_ticks = ticks;
      putc0('T');
    }
    if (wheel != seen_wheel) {
      seen_wheel = wheel;
      putc0('w');
    }
  }
}
