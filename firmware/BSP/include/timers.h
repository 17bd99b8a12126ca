#ifndef TIMERS_H
#define TIMERS_H

#include "common_types.h"

#define TIMER_ONE_SHOT 0
#define TIMER_INTERVAL 1

void timers_init(void);

// Timer 3: 0.1 ms stopwatch and one-shot timeout.
void timer3_start(void);
uint16 timer3_stop(void);
// Counts since timer3_start, leaving the stopwatch running (65535 once it
// has run out).
uint16 timer3_read(void);
void timer3_start_timeout(uint16 n);
uint16 timer3_timeout(void);

void timer3_delay_ms(uint16 n);
void timer3_delay_s(uint16 n);
void sw_delay_ms(uint16 n);
void sw_delay_s(uint16 n);

void timer0_open_tick(void (*isr)(void), uint16 tps);
void timer0_open_ms(void (*isr)(void), uint16 ms, uint8 mode);
void timer0_close(void);

#endif
