#include "rtc.h"

#include "power.h"
#include "s3c44b0x.h"
#include "s3cev40.h"
#include "system.h"

// Default date, BCD: day 1 of month 1 of year 13, weekday 3, 00:00:00.
#define INITYEAR 0x13
#define INITMON  0x01
#define INITDAY  0x01
#define INITDATE 0x03
#define INITHOUR 0x00
#define INITMIN  0x00
#define INITSEC  0x00

#define RTCEN 1U  // opens the BCD registers to access

void rtc_init(void) {
  power_on(RTC);
  TICNT = 0;
  RTCALM = 0;
  RTCRST = 0;
  RTCCON = 1;
  BCDYEAR = INITYEAR;
  BCDMON = INITMON;
  BCDDAY = INITDAY;
  BCDDATE = INITDATE;
  BCDHOUR = INITHOUR;
  BCDMIN = INITMIN;
  BCDSEC = INITSEC;
  ALMYEAR = 0;
  ALMMON = 0;
  ALMDAY = 0;
  ALMHOUR = 0;
  ALMMIN = 0;
  ALMSEC = 0;
  RTCCON &= ~RTCEN;
}

static uint32 to_bcd(uint8 v) { return ((uint32)(v / 10) << 4) + v % 10; }
static uint8 from_bcd(uint32 v) { return (uint8)(((v >> 4) & 0xf) * 10 + (v & 0xf)); }

void rtc_puttime(rtc_time_t *t) {
  RTCCON |= RTCEN;
  BCDYEAR = to_bcd(t->year);
  BCDMON = to_bcd(t->mon);
  BCDDAY = to_bcd(t->mday);
  BCDDATE = to_bcd(t->wday);
  BCDHOUR = to_bcd(t->hour);
  BCDMIN = to_bcd(t->min);
  BCDSEC = to_bcd(t->sec);
  RTCCON &= ~RTCEN;
}

// Each field goes into the record right after its register is read, also
// when the compiler could keep it for later: a handler may share the record.
static void read_all(volatile rtc_time_t *t) {
  t->year = from_bcd(BCDYEAR);
  t->mon = from_bcd(BCDMON);
  t->mday = from_bcd(BCDDAY);
  t->wday = from_bcd(BCDDATE);
  t->hour = from_bcd(BCDHOUR);
  t->min = from_bcd(BCDMIN);
  t->sec = from_bcd(BCDSEC);
}

void rtc_gettime(rtc_time_t *t) {
  RTCCON |= RTCEN;
  read_all(t);
  // Seconds at 0: the other fields may have been read before a carry.
  if (t->sec == 0) read_all(t);
  RTCCON &= ~RTCEN;
}

void rtc_open(void (*isr)(void), uint8 tick_count) {
  pISR_TICK = ISR_ADDR(isr);
  I_ISPC = BIT_TICK;
  INTMSK &= ~(BIT_GLOBAL | BIT_TICK);
  TICNT = tick_count | 0x80;
}

void rtc_close(void) {
  TICNT = 0;
  INTMSK |= BIT_TICK;
  pISR_TICK = ISR_ADDR(isr_TICK_dummy);
}
