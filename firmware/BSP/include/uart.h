#ifndef UART_H
#define UART_H

#include "common_types.h"

void uart0_init(void);
void uart0_putchar(char ch);
char uart0_getchar(void);
void uart0_puts(const char *s);
void uart0_putint(int32 i);
void uart0_puthex(uint32 i);

// Reads up to a line feed; the line feed is not stored.
void uart0_gets(char *s);
// Same, but stores at most size - 1 bytes and the NUL; the rest of a longer
// line is read and dropped.
void uart0_gets_n(char *s, uint32 size);

int32 uart0_getint(void);
uint32 uart0_gethex(void);

#endif
