#include "scenarios/ride_observer.h"

#include <cstdio>

namespace ride {

namespace {

constexpr uint32_t PDATB = 0x01D2000C, TCON = 0x01D50008, TCNTO3 = 0x01D50038, I_ISPC = 0x01E00024;
constexpr uint32_t RTCCON = 0x01D70040, BCDSEC = 0x01D70070, BCDMIN = 0x01D70074, BCDHOUR = 0x01D70078,
                   BCDDAY = 0x01D7007C, BCDDATE = 0x01D70080, BCDMON = 0x01D70084, BCDYEAR = 0x01D70088;
constexpr uint32_t KEYPAD = 0x06000000, KEYPAD_END = 0x0600001F;
constexpr uint32_t BIT_TIMER4 = 1u << 9, BIT_TICK = 1u << 20, BIT_EINT1 = 1u << 24;

int from_bcd(uint32_t v) { return int((v >> 4) & 0xf) * 10 + int(v & 0xf); }

bool is_clock_reg(uint32_t a) { return a >= BCDSEC && a <= BCDYEAR && (a & 3) == 0; }

// Address bits 1..4: the one held low selects the row.
int keypad_row(uint32_t addr) {
  const uint32_t lines = (addr >> 1) & 0xf;
  for (int r = 0; r < 4; r++)
    if (lines == (0xfu & ~(1u << r))) return r;
  return -1;
}

}  // namespace

std::pair<uint8_t, uint8_t> decode_scans(const std::vector<std::pair<uint32_t, uint8_t>>& reads) {
  uint8_t code[2] = {0xff, 0xff};
  size_t i = 0;
  for (int scan = 0; scan < 2 && i < reads.size(); scan++) {
    for (int row = 0; row < 4 && i < reads.size(); row++, i++) {
      if (keypad_row(reads[i].first) != row) return {0xfe, 0xfe};  // not a scan in order
      const uint8_t cols = reads[i].second & 0xf;
      if (cols == 0xf) continue;
      int col = 0;
      while (cols & (0x8 >> col)) col++;  // data bit 3 is column 0
      code[scan] = uint8_t(4 * row + col);
      i++;
      break;
    }
  }
  return {code[0], code[1]};
}

void Observer::clock_access(ClockAccess& a, uint32_t addr, uint32_t v, Picos t) {
  a.any = true;
  switch (addr) {
    case BCDSEC: a.c.sec = from_bcd(v), a.sec_t = t; break;
    case BCDMIN: a.c.min = from_bcd(v); break;
    case BCDHOUR: a.c.hour = from_bcd(v); break;
    case BCDDAY: a.c.mday = from_bcd(v); break;
    case BCDDATE: a.c.wday = from_bcd(v); break;
    case BCDMON: a.c.mon = from_bcd(v); break;
    case BCDYEAR: a.c.year = from_bcd(v); break;
  }
}

std::vector<Observed> Observer::feed(const std::vector<vboard::board::DeviceAccess>& log) {
  out_.clear();
  for (const auto& a : log) {
    const bool w = a.write;
    // Clock accesses: gathered until RTCCON closes the registers again.
    if (is_clock_reg(a.addr)) {
      clock_access(w ? writing_ : reading_, a.addr, a.value, a.time);
      continue;
    }
    if (a.addr == RTCCON && w && !(a.value & 1) && (reading_.any || writing_.any)) {
      std::optional<Clock> read, wrote;
      Picos read_t = reading_.sec_t, write_t = writing_.sec_t;
      if (reading_.any) read = reading_.c;
      if (writing_.any) wrote = writing_.c;
      reading_ = writing_ = ClockAccess{};
      if (phase_ == Phase::Keypad) {
        if (read) keypad_run_read_ = read, keypad_run_read_t_ = read_t;
        if (wrote) keypad_run_write_ = wrote, keypad_run_write_t_ = write_t;
      } else if (phase_ == Phase::StartUp) {
        if (read) startup_read_ = read, startup_read_t_ = read_t;
        if (wrote) {
          if (!startup_read_) odd_.push_back("the first reset came before any reading of the clock");
          Observed o = Observed::at(Observed::StartUp, write_t);
          o.clock = startup_read_.value_or(Clock{});
          o.t = startup_read_t_;
          o.written = *wrote;
          o.write_t = write_t;
          out_.push_back(o);
          phase_ = Phase::Idle;
        }
      } else if (phase_ == Phase::Idle) {
        if (wrote) odd_.push_back("the display loop wrote the clock");
        if (read) {
          Observed o = Observed::at(Observed::LoopRead, read_t);
          o.clock = *read;
          out_.push_back(o);
        }
      } else {
        odd_.push_back("the wheel handler used the clock");
      }
      continue;
    }
    if (phase_ == Phase::StartUp) continue;  // main's own set-up

    if (phase_ == Phase::Idle) {
      if (a.addr == PDATB && !w) {
        phase_ = Phase::Wheel;
        wheel_stopped_ = false;
        wheel_count_.reset();
      } else if (a.addr >= KEYPAD && a.addr <= KEYPAD_END && !w) {
        phase_ = Phase::Keypad;
        keypad_reads_.clear();
        keypad_run_read_.reset();
        keypad_run_write_.reset();
      } else if (a.addr == I_ISPC && w && a.value == BIT_TICK) {
        out_.push_back(Observed::at(Observed::Tick, Picos(a.time)));
        continue;
      } else {
        continue;  // the loop's stopwatch look, the push buttons' handlers
      }
    }

    if (phase_ == Phase::Wheel) {
      if (a.addr == TCON && w && !(a.value & (1u << 16))) wheel_stopped_ = true;
      if (a.addr == TCNTO3 && !w && wheel_stopped_ && !wheel_count_) wheel_count_ = 0xffffu - (a.value & 0xffff);
      if (a.addr == I_ISPC && w) {
        if (a.value != BIT_TIMER4 || !wheel_count_) odd_.push_back("a wheel handler that did not read the stopwatch or clear timer 4");
        Observed o = Observed::at(Observed::Revolution, Picos(a.time));
        o.count = wheel_count_.value_or(0);
        out_.push_back(o);
        phase_ = Phase::Idle;
      }
    } else if (phase_ == Phase::Keypad) {
      if (a.addr >= KEYPAD && a.addr <= KEYPAD_END && !w) keypad_reads_.push_back({a.addr - KEYPAD, uint8_t(a.value)});
      if (a.addr == I_ISPC && w) {
        if (a.value != BIT_EINT1) odd_.push_back("a keypad handler that did not clear EINT1");
        Observed o = Observed::at(Observed::Key, Picos(a.time));
        auto [first, second] = decode_scans(keypad_reads_);
        o.key.t = a.time;
        o.key.first = first;
        o.key.second = second;
        o.key.read = keypad_run_read_;
        o.key.write = keypad_run_write_;
        o.key.write_t = keypad_run_write_t_;
        if (keypad_run_read_) o.key.t = keypad_run_read_t_;
        out_.push_back(o);
        phase_ = Phase::Idle;
      }
    }
  }
  return out_;
}

}  // namespace ride
