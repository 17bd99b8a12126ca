#pragma once
// Timing of the wheel emulator's timers as the tests expect it. Timers 4 and
// 5 count at 64 MHz / 256 / 16 = 15625 Hz, 64 us a count.

#include <cstdint>

namespace fwtest {

// Timer clocks a PWM period takes beyond its TCNTB count: 0 while the board
// counts TCNTB clocks per period, 1 if it counts TCNTB + 1.
constexpr uint64_t kTimerExtraCount = 1;

constexpr uint64_t kTimer45CountPs = 64'000'000;  // 64 us

// A one-shot or auto-reload period of `count` on timer 4 or 5, in ps.
constexpr uint64_t t45_period(uint64_t count) { return (count + kTimerExtraCount) * kTimer45CountPs; }

// The push-button delays (counts of timer 5).
constexpr uint64_t kPressDebounce = t45_period(469);    // about 30 ms
constexpr uint64_t kFirstRepeat = t45_period(15625);    // about 1000 ms
constexpr uint64_t kRepeat = t45_period(1563);          // about 100 ms, also the release debounce

}  // namespace fwtest
