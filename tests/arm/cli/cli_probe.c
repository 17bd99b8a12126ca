/* A semihosting program for the ev40 command line's end-to-end tests.
 *
 *   cli_probe [ARGS...]   prints its arguments, one a line, and exits 7
 *   cli_probe echo        says "ready" on UART0, then echoes what UART0
 *                         receives, upper-cased, until the run ends
 *   cli_probe flood       numbered lines of 64 bytes on UART0 at its fastest
 *                         rate ("line 0000000 ..."), until the run ends
 *   cli_probe wild        reads from an address where nothing is mapped
 */
#include <stdint.h>
#include <stdio.h>
#include <string.h>

#define REG32(a) (*(volatile uint32_t *)(a))
#define REG8(a) (*(volatile uint8_t *)(a))
#define ULCON0 REG32(0x01D00000)
#define UCON0 REG32(0x01D00004)
#define UFCON0 REG32(0x01D00008)
#define UMCON0 REG32(0x01D0000C)
#define UTRSTAT0 REG32(0x01D00010)
#define UTXH0 REG8(0x01D00020)
#define URXH0 REG8(0x01D00024)
#define UBRDIV0 REG32(0x01D00028)

/* Dumped by the tests: 16 bytes they know. */
const char dump_probe[16] = "ev40 dump probe";

static void uart_putc(char c) {
  while (!(UTRSTAT0 & 0x4)) {
  }
  UTXH0 = (uint8_t)c;
}

static void uart_puts(const char *s) {
  while (*s) uart_putc(*s++);
}

static void echo(void) {
  ULCON0 = 0x3;  /* 8N1 */
  UFCON0 = 0;
  UMCON0 = 0;
  UCON0 = 0x5;   /* receive and transmit by polling */
  UBRDIV0 = 33;  /* 115200 baud at 64 MHz */
  uart_puts("ready\n");
  for (;;) {
    if (UTRSTAT0 & 0x1) {
      char c = (char)URXH0;
      if (c >= 'a' && c <= 'z') c = (char)(c - 'a' + 'A');
      uart_putc(c);
    }
  }
}

static void flood(void) {
  ULCON0 = 0x3;
  UFCON0 = 0;
  UMCON0 = 0;
  UCON0 = 0x5;
  UBRDIV0 = 0;   /* MCLK/16, the fastest rate */
  char line[] = "line 0000000 --------------------------------------------------\n";
  for (;;) {
    uart_puts(line);
    for (int i = 11; i >= 5; --i) {
      if (line[i] != '9') {
        ++line[i];
        break;
      }
      line[i] = '0';
    }
  }
}

int main(int argc, char **argv) {
  if (argc > 1 && strcmp(argv[1], "echo") == 0) echo();
  if (argc > 1 && strcmp(argv[1], "flood") == 0) flood();
  if (argc > 1 && strcmp(argv[1], "wild") == 0) return (int)REG32(0x20000000);
  for (int i = 1; i < argc; ++i) printf("arg %d: %s\n", i, argv[i]);
  printf("%s\n", dump_probe);
  return 7;
}
