#ifndef WHEELEMULATOR_H
#define WHEELEMULATOR_H

// Wheel emulator: timer 4 raises one interrupt per emulated wheel
// revolution, at one of 100 speed indexes; the left and right push buttons
// lower and raise the index.

#include "common_types.h"
#include "s3c44b0x.h"

#ifndef BIT_WHEELEMULATOR
#define BIT_WHEELEMULATOR BIT_TIMER4
#endif

// Installs isr on timer 4 (it must clear BIT_WHEELEMULATOR in I_ISPC before
// it returns), arms the push buttons and starts the revolutions at
// initialSpeedIndex (0..99; 0 is a wheel at rest). Call once, after
// timers_init: a later timers_init stops the emulator.
void startWheelEmulator(void (*isr)(void), uint8 initialSpeedIndex);

#endif
