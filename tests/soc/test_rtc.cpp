#include <gtest/gtest.h>

#include "block_fixture.h"
#include "vboard/soc/rtc.h"

namespace vboard::soc {
namespace {

using testing::Chip;
constexpr Picos kSec = kPicosPerSecond;

struct RtcTest : ::testing::Test {
  Chip chip;
  Rtc rtc{chip.ctx};
  uint32_t reg(uint32_t off) { return rtc.read(off, Width::Word, false); }
  void set(uint32_t off, uint32_t v) { rtc.write(off, v, Width::Word); }
};

struct Stamp {
  uint8_t year, mon, day, date, hour, min, sec;
};

void put(RtcTest& t, const Stamp& s) {
  t.set(Rtc::kRTCCON, 1);
  t.set(Rtc::kBCDYEAR, s.year);
  t.set(Rtc::kBCDMON, s.mon);
  t.set(Rtc::kBCDDAY, s.day);
  t.set(Rtc::kBCDDATE, s.date);
  t.set(Rtc::kBCDHOUR, s.hour);
  t.set(Rtc::kBCDMIN, s.min);
  t.set(Rtc::kBCDSEC, s.sec);
  t.set(Rtc::kRTCCON, 0);
}

Stamp get(RtcTest& t) {
  auto r = [&](uint32_t o) { return static_cast<uint8_t>(t.reg(o)); };
  return {r(Rtc::kBCDYEAR), r(Rtc::kBCDMON), r(Rtc::kBCDDAY), r(Rtc::kBCDDATE),
          r(Rtc::kBCDHOUR), r(Rtc::kBCDMIN), r(Rtc::kBCDSEC)};
}

bool operator==(const Stamp& a, const Stamp& b) {
  return a.year == b.year && a.mon == b.mon && a.day == b.day && a.date == b.date && a.hour == b.hour &&
         a.min == b.min && a.sec == b.sec;
}
std::ostream& operator<<(std::ostream& o, const Stamp& s) {
  char buf[64];
  std::snprintf(buf, sizeof buf, "%02x-%02x-%02x (%x) %02x:%02x:%02x", s.year, s.mon, s.day, s.date, s.hour,
                s.min, s.sec);
  return o << buf;
}

TEST_F(RtcTest, OneSecondCarriesThroughTheCalendar) {
  struct Case {
    Stamp before, after;
  } cases[] = {
      {{0x13, 0x06, 0x15, 2, 0x12, 0x34, 0x09}, {0x13, 0x06, 0x15, 2, 0x12, 0x34, 0x10}},
      {{0x13, 0x06, 0x15, 2, 0x12, 0x59, 0x59}, {0x13, 0x06, 0x15, 2, 0x13, 0x00, 0x00}},
      {{0x13, 0x01, 0x31, 7, 0x23, 0x59, 0x59}, {0x13, 0x02, 0x01, 1, 0x00, 0x00, 0x00}},
      {{0x13, 0x04, 0x30, 3, 0x23, 0x59, 0x59}, {0x13, 0x05, 0x01, 4, 0x00, 0x00, 0x00}},
      {{0x13, 0x02, 0x28, 5, 0x23, 0x59, 0x59}, {0x13, 0x03, 0x01, 6, 0x00, 0x00, 0x00}},
      {{0x00, 0x02, 0x28, 2, 0x23, 0x59, 0x59}, {0x00, 0x02, 0x29, 3, 0x00, 0x00, 0x00}},  // 2000 is leap
      {{0x00, 0x02, 0x29, 3, 0x23, 0x59, 0x59}, {0x00, 0x03, 0x01, 4, 0x00, 0x00, 0x00}},
      {{0x04, 0x02, 0x28, 7, 0x23, 0x59, 0x59}, {0x04, 0x02, 0x29, 1, 0x00, 0x00, 0x00}},
      {{0x01, 0x02, 0x28, 4, 0x23, 0x59, 0x59}, {0x01, 0x03, 0x01, 5, 0x00, 0x00, 0x00}},
      {{0x13, 0x12, 0x31, 3, 0x23, 0x59, 0x59}, {0x14, 0x01, 0x01, 4, 0x00, 0x00, 0x00}},
      {{0x99, 0x12, 0x31, 5, 0x23, 0x59, 0x59}, {0x00, 0x01, 0x01, 6, 0x00, 0x00, 0x00}},
  };
  for (const Case& c : cases) {
    // Seconds fall on whole seconds from power-on: write mid-second.
    chip.run_to((chip.sched.now() / kSec) * kSec + kSec / 2);
    put(*this, c.before);
    chip.run_for(kSec / 2);
    EXPECT_EQ(get(*this), c.after) << "from " << c.before;
  }
}

TEST_F(RtcTest, HostTimeSetsTheCountersAndDayOfWeek) {
  struct Case {
    int64_t seconds;
    Stamp expect;
  } cases[] = {
      {0, {0x00, 0x01, 0x01, 7, 0x00, 0x00, 0x00}},                      // Saturday
      {59 * 86400 + 3723, {0x00, 0x02, 0x29, 3, 0x01, 0x02, 0x03}},      // leap day
      {4749 * 86400, {0x13, 0x01, 0x01, 3, 0x00, 0x00, 0x00}},           // a Tuesday
      {36524LL * 86400 + 86399, {0x99, 0x12, 0x31, 5, 0x23, 0x59, 0x59}}, // last second of 2099
  };
  for (const Case& c : cases) {
    rtc.set_time_seconds(c.seconds);
    EXPECT_EQ(get(*this), c.expect) << c.seconds;
    EXPECT_EQ(rtc.time_seconds(), c.seconds);
  }
}

TEST_F(RtcTest, BcdWritesNeedRtcenReadsDoNot) {
  rtc.set_time_seconds(0);
  set(Rtc::kBCDMIN, 0x42);
  EXPECT_EQ(reg(Rtc::kBCDMIN), 0x00u);
  set(Rtc::kRTCCON, 1);
  set(Rtc::kBCDMIN, 0x42);
  set(Rtc::kRTCCON, 0);
  EXPECT_EQ(reg(Rtc::kBCDMIN), 0x42u);
}

TEST_F(RtcTest, TickPeriodAndPhaseFollowThe128HzDivider) {
  struct Case {
    Picos offset;  // from a whole second
    uint32_t count;
  } cases[] = {{3 * kSec / 10, 127}, {1, 63}, {0, 1}, {Rtc::kTickStagePs - Chip::kCycle, 0}};
  for (const Case& c : cases) {
    Picos write_at = (chip.sched.now() / kSec + 1) * kSec + c.offset;
    chip.run_to(write_at);
    set(Rtc::kTICNT, 0x80 | c.count);
    Picos first_edge = (write_at / Rtc::kTickStagePs + 1) * Rtc::kTickStagePs;
    Picos expect = first_edge + c.count * Rtc::kTickStagePs;
    for (int k = 0; k < 3; ++k) {
      Picos at = chip.run_until_pending(kIntTICK, 3 * kSec);
      EXPECT_EQ(at, expect) << "count " << c.count << " tick " << k;
      chip.clear(kIntTICK);
      expect += (c.count + 1) * Rtc::kTickStagePs;
    }
    set(Rtc::kTICNT, c.count);  // bit 7 clear: the tick stops
    EXPECT_EQ(chip.run_until_pending(kIntTICK, 2 * kSec), kNever);
  }
}

TEST_F(RtcTest, AlarmMatchesTheEnabledFields) {
  rtc.set_time_seconds(10 * 3600 + 59 * 60 + 50);  // 10:59:50
  set(Rtc::kALMMIN, 0x00);
  set(Rtc::kALMSEC, 0x05);
  set(Rtc::kRTCALM, 0x43);  // ALMEN, MINEN, SECEN
  Picos at = chip.run_until_pending(kIntRTC, 60 * kSec);
  EXPECT_EQ(at, 15 * kSec);  // 11:00:05
  chip.clear(kIntRTC);
  set(Rtc::kRTCALM, 0x03);  // fields without ALMEN: no alarm
  rtc.set_time_seconds(10 * 3600 + 59 * 60 + 50);
  EXPECT_EQ(chip.run_until_pending(kIntRTC, 60 * kSec), kNever);
}

}  // namespace
}  // namespace vboard::soc
