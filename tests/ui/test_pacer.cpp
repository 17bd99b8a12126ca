// Pacing to real time: how far the board may run at a host time, at each
// speed, after a speed change, and when the board has fallen behind.

#include <gtest/gtest.h>

#include "ev40/ui/pacer.h"

namespace ev40::ui {
namespace {

using namespace std::chrono_literals;
using Clock = Pacer::Clock;
constexpr Picos kMs = 1'000'000'000;

TEST(Pacer, AllowsRealTimeTimesTheSpeed) {
  struct Case {
    unsigned speed;
    Clock::duration host;
    Picos allowed;
  };
  const Case cases[] = {
      {1, 0ms, 0},        {1, 5ms, 5 * kMs},    {1, 100ms, 100 * kMs}, {10, 5ms, 50 * kMs},
      {100, 5ms, 500 * kMs}, {100, 1ms, 100 * kMs}, {1, 150ms, 100 * kMs},  // backlog capped at 100 ms
  };
  const Clock::time_point r0{};
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.speed << "x after " << c.host.count() << " ns");
    Pacer p;
    p.start(c.speed, 7 * kMs, r0);
    EXPECT_EQ(p.allowance(7 * kMs, r0 + c.host), c.allowed);
  }
}

TEST(Pacer, TheBoardAheadWaitsAndTheBoardBehindDropsTheBacklog) {
  const Clock::time_point r0{};
  Pacer p;
  p.start(1, 0, r0);
  // The board at 5 ms when 2 ms have passed: nothing yet, and 5 ms more
  // are due 8 ms later.
  EXPECT_EQ(p.allowance(5 * kMs, r0 + 2ms), 0u);
  EXPECT_EQ(p.until(5 * kMs, 5 * kMs, r0 + 2ms), 8ms);
  EXPECT_EQ(p.behind(5 * kMs, r0 + 2ms), 0ms);
  // 400 ms of host time later with the board at 10 ms: 100 ms allowed, and
  // from then on the pace goes on from there, not from the start.
  EXPECT_EQ(p.behind(10 * kMs, r0 + 400ms), 390ms);
  EXPECT_EQ(p.allowance(10 * kMs, r0 + 400ms), 100 * kMs);
  EXPECT_EQ(p.allowance(110 * kMs, r0 + 405ms), 5 * kMs);
}

TEST(Pacer, ASpeedChangeGoesOnFromWhereTheBoardIs) {
  const Clock::time_point r0{};
  Pacer p;
  p.start(1, 0, r0);
  p.start(10, 20 * kMs, r0 + 20ms);
  EXPECT_EQ(p.allowance(20 * kMs, r0 + 21ms), 10 * kMs);
  p.start(0, 30 * kMs, r0 + 22ms);
  EXPECT_EQ(p.allowance(30 * kMs, r0 + 22ms), vboard::soc::kNever);
  EXPECT_EQ(p.until(30 * kMs, 1000 * kMs, r0 + 22ms), 0ms);
}

}  // namespace
}  // namespace ev40::ui
