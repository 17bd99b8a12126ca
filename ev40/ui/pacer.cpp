#include "ev40/ui/pacer.h"

namespace ev40::ui {

namespace {
constexpr Picos kPicosPerNano = 1000;
}

void Pacer::start(unsigned speed, Picos v, Clock::time_point r) {
  speed_ = speed;
  v0_ = v;
  r0_ = r;
}

Picos Pacer::target(Clock::time_point r) const {
  auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(r - r0_).count();
  if (ns <= 0) return v0_;
  return v0_ + Picos(ns) * kPicosPerNano * speed_;
}

Picos Pacer::allowance(Picos v, Clock::time_point r) {
  if (speed_ == 0) return vboard::soc::kNever;
  Picos t = target(r);
  if (t <= v) return 0;
  const Picos max_backlog =
      Picos(std::chrono::duration_cast<std::chrono::nanoseconds>(kMaxBacklog).count()) * kPicosPerNano * speed_;
  if (t - v > max_backlog) {
    // Anchor anew so that the board is exactly the longest backlog behind.
    v0_ = v + max_backlog;
    r0_ = r;
    return max_backlog;
  }
  return t - v;
}

Pacer::Clock::duration Pacer::behind(Picos v, Clock::time_point r) const {
  Picos t = target(r);
  if (speed_ == 0 || t <= v) return Clock::duration::zero();
  return std::chrono::nanoseconds((t - v) / (kPicosPerNano * speed_));
}

Pacer::Clock::duration Pacer::until(Picos v, Picos amount, Clock::time_point r) const {
  if (speed_ == 0) return Clock::duration::zero();
  Picos want = v + amount, t = target(r);
  if (want <= t) return Clock::duration::zero();
  return std::chrono::nanoseconds((want - t + kPicosPerNano * speed_ - 1) / (kPicosPerNano * speed_));
}

}  // namespace ev40::ui
