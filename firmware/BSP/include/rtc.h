#ifndef RTC_H
#define RTC_H

#include "common_types.h"

#define RTC_OK      0x0
#define RTC_FAILURE 0x1

// Plain numbers, not BCD.
typedef struct {
  uint8 sec;
  uint8 min;
  uint8 hour;
  uint8 mday;  // day of the month, BCDDAY
  uint8 wday;  // day of the week, BCDDATE
  uint8 mon;
  uint8 year;  // two digits
} rtc_time_t;

void rtc_init(void);
void rtc_puttime(rtc_time_t *rtc_time);
void rtc_gettime(rtc_time_t *rtc_time);
void rtc_open(void (*isr)(void), uint8 tick_count);
void rtc_close(void);

#endif
