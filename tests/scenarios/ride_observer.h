#pragma once
// What the hardware saw of a ride, read off the board's device access log:
// revolutions with the stopwatch count that their handler read, clock
// ticks, runs of the keypad handler with what the keypad and the clock
// answered, and the display loop's readings of the clock.
//
// Handlers do not nest and run with interrupts off, so a handler's accesses
// are contiguous: from the one that only it makes (the LED toggle on PDATB
// for the wheel, the first keypad read for the keypad) up to its write to
// I_ISPC. The clock tick's handler makes no access but that write.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "scenarios/ride_model.h"
#include "vboard/board/board.h"

namespace ride {

struct Observed {
  enum Kind { Revolution, Tick, Key, LoopRead, StartUp } kind = Tick;
  Picos t = 0;
  uint32_t count = 0;  // Revolution: stopwatch counts since its last start
  KeyRun key;          // Key
  Clock clock;         // LoopRead: what the loop read; StartUp: what main read
  Clock written;       // StartUp: what the first reset wrote
  Picos write_t = 0;
  static Observed at(Kind k, Picos t) {
    Observed o;
    o.kind = k;
    o.t = t;
    return o;
  }
};

class Observer {
 public:
  // Feeds accesses in time order; returns the events they complete.
  std::vector<Observed> feed(const std::vector<vboard::board::DeviceAccess>& log);
  bool started() const { return phase_ != Phase::StartUp; }
  // Accesses the observer could not place (a fault if not empty).
  const std::vector<std::string>& oddities() const { return odd_; }

 private:
  enum class Phase { StartUp, Idle, Wheel, Keypad } phase_ = Phase::StartUp;
  struct ClockAccess {
    Clock c;
    Picos sec_t = -1;  // time of the seconds register access
    bool any = false;
  };
  void clock_access(ClockAccess& a, uint32_t addr, uint32_t value, Picos t);
  std::vector<Observed> out_;
  std::vector<std::string> odd_;
  // The access group under way.
  ClockAccess reading_, writing_;
  std::optional<Clock> startup_read_;
  Picos startup_read_t_ = 0;
  std::vector<std::pair<uint32_t, uint8_t>> keypad_reads_;
  std::optional<Clock> keypad_run_read_, keypad_run_write_;
  Picos keypad_run_read_t_ = 0, keypad_run_write_t_ = 0;
  bool wheel_stopped_ = false;
  std::optional<uint32_t> wheel_count_;
};

// Keypad scancodes from the reads of the handler's scans: each scan reads
// the rows in order and stops at the first row with a closed column.
std::pair<uint8_t, uint8_t> decode_scans(const std::vector<std::pair<uint32_t, uint8_t>>& reads);

}  // namespace ride
