#pragma once
// Pacing to real time: how far the board may run at a given host time, at
// 1, 10 or 100 times real time or as fast as possible. The board itself
// never reads the host's clock; only this does, on the board thread.

#include <chrono>

#include "vboard/soc/scheduler.h"

namespace ev40::ui {

using vboard::soc::Picos;

class Pacer {
 public:
  using Clock = std::chrono::steady_clock;
  // A board that falls further behind than this (of real time) drops the
  // rest instead of rushing to catch up: after a slow stretch of the host
  // the page goes on at its speed, not faster.
  static constexpr Clock::duration kMaxBacklog = std::chrono::milliseconds(100);

  // From (virtual `v`, host `r`) on at `speed` times real time, 0: as fast
  // as possible. Also what a resume after a pause calls.
  void start(unsigned speed, Picos v, Clock::time_point r);
  unsigned speed() const { return speed_; }

  // Virtual time the board at `v` may run now (0: none yet; kNever at max).
  Picos allowance(Picos v, Clock::time_point r);
  // How far the board at `v` is behind real time (zero at max speed).
  Clock::duration behind(Picos v, Clock::time_point r) const;
  // Host time until the board at `v` may run `amount` more.
  Clock::duration until(Picos v, Picos amount, Clock::time_point r) const;

 private:
  Picos target(Clock::time_point r) const;
  unsigned speed_ = 1;
  Picos v0_ = 0;
  Clock::time_point r0_{};
};

}  // namespace ev40::ui
