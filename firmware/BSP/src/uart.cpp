#include "uart.h"

#include "common_conf.h"
#include "power.h"
#include "s3c44b0x.h"
#include "system.h"

#define UFSTAT_RX_COUNT 0xfU
#define UFSTAT_RX_FULL (1U << 8)  // 16 bytes waiting; the count then reads 0
#define UFSTAT_TX_FULL (1U << 9)

#define LINE_SIZE 256

void uart0_init(void) {
  power_on(UART0);
  PCONE = (PCONE & ~0x3cU) | 0x28;  // PE1 TxD0, PE2 RxD0
  PUPE |= 0x6;
  UFCON0 = 1;
  UMCON0 = 0;
  ULCON0 = 3;  // 8N1
  // Truncated, not rounded: 33 at 64 MHz, about 117647 baud.
  UBRDIV0 = (uint16)((uint16)(mclk / (16 * UART0_BAUD_RATE)) - 1);
  UCON0 = 5;  // polled transmit and receive; written once format and speed are set
}

void uart0_putchar(char ch) {
  while (UFSTAT0 & UFSTAT_TX_FULL)
    ;
  UTXH0 = (uint8)ch;
}

char uart0_getchar(void) {
  while (!(UFSTAT0 & (UFSTAT_RX_COUNT | UFSTAT_RX_FULL)))
    ;
  return (char)(URXH0 & 0xff);
}

void uart0_puts(const char *s) {
  while (*s) uart0_putchar(*s++);
}

void uart0_putint(int32 i) {
  char buf[12];
  char *p = buf + 11;
  *p = '\0';
  if (i < 0) {
    // Digits from the negative remainder: -2147483648 needs no negation.
    do {
      *--p = (char)('0' - i % 10);
      i /= 10;
    } while (i != 0);
    *--p = '-';
  } else {
    do {
      *--p = (char)('0' + i % 10);
      i /= 10;
    } while (i != 0);
  }
  uart0_puts(p);
}

void uart0_puthex(uint32 i) {
  char buf[9];
  char *p = buf + 8;
  *p = '\0';
  do {
    const uint32 d = i & 0xf;
    *--p = (char)(d <= 9 ? '0' + d : 'a' + (d - 10));
    i >>= 4;
  } while (i != 0);
  uart0_puts(p);
}

void uart0_gets(char *s) {
  char c;
  while ((c = uart0_getchar()) != '\n') *s++ = c;
  *s = '\0';
}

void uart0_gets_n(char *s, uint32 size) {
  uint32 n = 0;
  char c;
  while ((c = uart0_getchar()) != '\n') {
    if (n + 1 < size) s[n++] = c;
  }
  if (size != 0) s[n] = '\0';
}

int32 uart0_getint(void) {
  char buf[LINE_SIZE];
  uart0_gets_n(buf, sizeof buf);
  const char *p = buf;
  boolean neg = FALSE;
  if (*p == '-') {
    neg = TRUE;
    p++;
  }
  uint32 acc = 0;  // modulo 2^32, as unsigned to keep overflow defined
  for (; *p; p++) acc = acc * 10 + (uint32)(*p - '0');
  if (neg) acc = 0u - acc;
  return (int32)acc;
}

uint32 uart0_gethex(void) {
  char buf[LINE_SIZE];
  uart0_gets_n(buf, sizeof buf);
  uint32 acc = 0;
  for (const char *p = buf; *p; p++) {
    const char c = *p;
    uint32 v;
    if (c >= 'A' && c <= 'F')
      v = (uint32)(c - 55);
    else if (c >= 'a' && c <= 'f')
      v = (uint32)(c - 87);
    else
      v = (uint32)(c - '0');
    acc = acc * 16 + v;
  }
  return acc;
}
