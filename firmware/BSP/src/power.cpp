#include "power.h"

#include "s3c44b0x.h"

// Devices whose clock needs the GPIO and BDMA clocks with it (A), the BDMA
// clock only (B), or nothing else (C), indexed by CLKCON bit.
enum : uint8 { NONE, GROUP_A, GROUP_B, GROUP_C };
static const uint8 group[15] = {
    NONE,    NONE,    NONE,    GROUP_A /*TIMER*/, GROUP_C /*ZDMA*/,
    GROUP_A /*SIO*/,  GROUP_A /*LCD*/, GROUP_C /*BDMA*/, GROUP_A /*UART0*/,
    GROUP_A /*UART1*/, GROUP_B /*GPIO*/, GROUP_B /*RTC*/, GROUP_A /*ADC*/,
    GROUP_A /*IIC*/,  GROUP_A /*IIS*/,
};

// Devices of groups A and B: BDMA's clock goes off with the last of them.
#define BDMA_USERS 0x7f68U

static uint8 group_of(uint8 device) { return device < 15 ? group[device] : (uint8)NONE; }

void power_on(uint8 device) {
  switch (group_of(device)) {
    case GROUP_A: CLKCON |= (1U << device) | (1U << GPIO) | (1U << BDMA); break;
    case GROUP_B: CLKCON |= (1U << device) | (1U << BDMA); break;
    case GROUP_C: CLKCON |= (1U << device); break;
    default: break;
  }
}

void power_off(uint8 device) {
  switch (group_of(device)) {
    case GROUP_A:
    case GROUP_B:
      CLKCON &= ~(1U << device);
      if (!(CLKCON & BDMA_USERS)) CLKCON &= ~(1U << BDMA);
      break;
    case GROUP_C: CLKCON &= ~(1U << device); break;
    default: break;
  }
}

uint8 power_status(uint8 device) {
  const uint32 v = CLKCON;
  return device < 32 ? (uint8)((v >> device) & 1) : 0;
}
