/* A wheel turning on timer 4: every 50 ms (prescaler 255, divider 1/16,
 * 781 counts at 64 MHz: 49.98 ms) the interrupt counts a revolution in
 * `revs`, toggles the left LED and shows the count's last digit on the
 * 7-segment display. The main loop reports each revolution on UART0 as
 * "rev N\n" and idles between them, in a polling loop or, once a debugger
 * sets `sleepy`, in the CPU's idle mode. Entered at main by the boot monitor. */
#include <stdint.h>

#define REG(a) (*(volatile uint32_t *)(a))
#define REG8(a) (*(volatile uint8_t *)(a))
#define PLLCON REG(0x01D80000)
#define CLKCON REG(0x01D80004)
#define INTCON REG(0x01E00000)
#define INTMOD REG(0x01E00008)
#define INTMSK REG(0x01E0000C)
#define I_ISPC REG(0x01E00024)
#define PCONB REG(0x01D20008)
#define PDATB REG(0x01D2000C)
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
#define SEGS REG8(0x02140000)
#define SLOT(n) REG(0x0C7FFF20 + 4 * (n))
#define BIT_TIMER4 (1u << 9)
#define BIT_GLOBAL (1u << 26)
#define LED_LEFT (1u << 9)

volatile uint32_t revs;
volatile uint32_t speed;  /* revolutions in the last second, for watches */
volatile uint32_t sleepy; /* set by a debugger: the main loop sleeps between revolutions */

/* The CPU's idle mode: the core stops until an interrupt. */
__attribute__((noinline)) void go_to_sleep(void) { CLKCON |= 1u << 2; }

static const uint8_t digits[10] = {0x12, 0x9f, 0x31, 0x15, 0x9c, 0x54, 0x50, 0x1f, 0x10, 0x1c};

/* One revolution: the debugger tests break here. */
__attribute__((noinline)) void on_revolution(uint32_t n) {
  PDATB ^= LED_LEFT;
  SEGS = digits[n % 10];
  speed = n < 20 ? n : 20;
}

__attribute__((interrupt("IRQ"))) static void on_timer4(void) {
  ++revs;
  on_revolution(revs);
  I_ISPC = BIT_TIMER4;
}

static void putc0(char c) {
  while (!(UTRSTAT0 & 0x4)) {
  }
  UTXH0 = (uint8_t)c;
}

static void put_number(uint32_t n) {
  char buf[10];
  int i = 0;
  do {
    buf[i++] = (char)('0' + n % 10);
    n /= 10;
  } while (n);
  while (i) putc0(buf[--i]);
}

int main(void) {
  PLLCON = (0x38 << 12) | (2 << 4) | 1; /* 64 MHz from 8 MHz */
  ULCON0 = 0x3;
  UFCON0 = 0;
  UCON0 = 0x5;
  UBRDIV0 = 33; /* 115200 baud */
  PDATB |= LED_LEFT | (1u << 10);    /* both off, */
  PCONB &= ~(LED_LEFT | (1u << 10)); /* then the LEDs' pins are outputs */

  INTMSK = 0x07ffffff;
  SLOT(9) = (uint32_t)on_timer4;
  I_ISPC = 0x03ffffff;
  INTMOD = 0;
  INTCON = 0x1; /* vectored, IRQ on, FIQ off */

  TCFG0 = (TCFG0 & ~0x00ff0000u) | (255u << 16);
  TCFG1 = (TCFG1 & ~0x000f0000u) | (3u << 16); /* 1/16 */
  TCNTB4 = 780; /* a period is TCNTB + 1 counts */
  TCON = (TCON & ~(0xfu << 20)) | (1u << 21) | (1u << 23); /* manual update, auto reload */
  TCON = (TCON & ~(0xfu << 20)) | (1u << 20) | (1u << 23); /* start */
  INTMSK &= ~(BIT_GLOBAL | BIT_TIMER4);
  __asm__ volatile("msr cpsr_c, #0x53"); /* Supervisor, IRQ on */

  uint32_t seen = 0;
  for (;;) {
    if (sleepy) go_to_sleep();
    uint32_t now = revs;
    if (now != seen) {
      seen = now;
      putc0('r');
      putc0('e');
      putc0('v');
      putc0(' ');
      put_number(now);
      putc0('\n');
    }
  }
}
