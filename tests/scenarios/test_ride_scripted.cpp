// A ride of six minutes on the real image, every second of the screen
// against the model: speed changes with both push buttons, pauses and
// resumes, a reset while riding and one while paused.

#include <gtest/gtest.h>

#include "scenarios/ride_rig.h"

namespace ride {
namespace {

using vboard::board::Button;

// Runs n seconds, each checked.
void ride_for(Rig& r, int n) {
  for (int i = 0; i < n; i++) {
    std::string e = r.second();
    ASSERT_EQ(e, "") << "after " << r.seconds() << " s of ride";
  }
}

// An input 300 ms after the next tick: inside the second it belongs to.
Picos in_next_second(Rig& r) { return r.next_tick() - r.now() + 300 * kMs; }

TEST(RideScripted, SixMinutesAgainstTheModel) {
  Rig r(RigOptions{.wheel = 3, .weight_kg = 70});
  ASSERT_EQ(r.start(), "");
  EXPECT_EQ(r.last_shown(), Fields{}) << "the first screen: 0, 0, 0, 0, 0:0:0";
  ride_for(r, 20);
  EXPECT_EQ(r.last_shown().speed, 10u) << "26-inch wheel at index 10: 10 km/h";

  r.button_hold(Button::Right, 0, 3 * kSecond);  // +1, then +1 per 100 ms from 1 s
  ride_for(r, 40);
  EXPECT_EQ(r.speed_index(), 31);

  r.key_tap(0, in_next_second(r), 100 * kMs);  // pause
  ride_for(r, 3);
  const Fields paused = r.last_shown();
  ride_for(r, 30);
  EXPECT_FALSE(r.model().running());
  EXPECT_EQ(r.last_shown().hour * 3600 + r.last_shown().min * 60 + r.last_shown().sec,
            paused.hour * 3600 + paused.min * 60 + paused.sec)
      << "the ride time stands while paused";
  EXPECT_EQ(r.last_shown().distkm, paused.distkm);
  r.key_tap(0, in_next_second(r), 100 * kMs);  // resume
  ride_for(r, 20);

  for (int i = 0; i < 5; i++) r.button_hold(Button::Left, i * 400 * kMs, 150 * kMs);
  ride_for(r, 30);
  EXPECT_EQ(r.speed_index(), 26);

  r.key_tap(1, in_next_second(r), 100 * kMs);  // reset while riding
  ride_for(r, 60);

  r.key_tap(0, in_next_second(r), 100 * kMs);  // pause
  ride_for(r, 5);
  r.key_tap(1, in_next_second(r), 100 * kMs);  // reset while paused
  ride_for(r, 5);
  EXPECT_EQ(r.last_shown().hour + r.last_shown().min + r.last_shown().sec, 0) << "0:0:0 while paused";
  EXPECT_FALSE(r.model().running());
  r.key_tap(0, in_next_second(r), 100 * kMs);  // resume from 0:00:00
  ride_for(r, 20);

  r.button_hold(Button::Right, 0, 9 * kSecond);  // to the top of the range
  ride_for(r, 80);
  EXPECT_EQ(r.speed_index(), 99);
  EXPECT_GT(r.last_shown().speed, 100u);
  ride_for(r, 47);

  EXPECT_EQ(r.memory_intact(), "");
  EXPECT_GT(r.revolutions(), 1500u);
  EXPECT_EQ(r.key_runs(), 6u);
  RecordProperty("open_passes", int(r.open_passes()));
}

}  // namespace
}  // namespace ride
