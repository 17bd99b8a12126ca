#include "vboard/board/idle_skip.h"

#include <algorithm>

namespace vboard::board {

using cpu::StopReason;

IdleSkip::Regs IdleSkip::regs() const {
  Regs s;
  for (unsigned i = 0; i < 16; ++i) s.r[i] = cpu_.reg(i);
  s.cpsr = cpu_.cpsr();
  return s;
}

StopReason IdleSkip::run(const uint64_t& target, const std::function<uint64_t()>& limit) {
  if (!enabled) return cpu_.run(target);
  for (;;) {
    if (bus_.cycles >= target) return StopReason::Target;
    // A slice shorter than the chunk would end before every attempt (a
    // caller that looks at a condition every millisecond): try halfway
    // through the slice then.
    const uint64_t room = target - bus_.cycles;
    const uint64_t ahead = std::min(chunk_, std::max<uint64_t>(room / 2, kMinChunk));
    StopReason r = cpu_.run(std::min(target, bus_.cycles + ahead));
    if (r != StopReason::Target || bus_.cycles >= target) return r;
    if (detect(target, limit, r)) chunk_ = kMinChunk;
    else chunk_ = std::min(chunk_ * 2, kMaxChunk);
    if (r != StopReason::Target) return r;
  }
}

bool IdleSkip::detect(const uint64_t& target, const std::function<uint64_t()>& limit, StopReason& why) {
  const Regs start = regs();
  const uint32_t mode = start.cpsr & cpu::psr::kModeMask;
  const uint64_t writes = bus_.writes;
  const uint64_t logged = logged_accesses ? *logged_accesses : 0;
  bus_.volatile_read = false;
  uint64_t pass_cycles = 0, pass_insns = 0;
  for (unsigned pass = 0; pass < 2; ++pass) {
    uint64_t c0 = bus_.cycles, i0 = cpu_.instructions();
    unsigned n = 0;
    for (;;) {
      if (bus_.cycles >= target || ++n > kMaxPass) return false;
      why = cpu_.step();
      if (why != StopReason::Target) return false;
      if (bus_.writes != writes || bus_.volatile_read || (cpu_.cpsr() & cpu::psr::kModeMask) != mode) return false;
      if (logged_accesses && *logged_accesses != logged) return false;
      if (cpu_.reg(15) == start.r[15]) break;
    }
    if (!(regs() == start)) return false;
    pass_cycles = bus_.cycles - c0;
    pass_insns = cpu_.instructions() - i0;
  }
  ++found_;
  uint64_t lim = limit();
  if (pass_cycles == 0 || bus_.cycles + 1 >= lim) return true;
  uint64_t passes = (lim - bus_.cycles - 1) / pass_cycles;
  bus_.cycles += passes * pass_cycles;
  skipped_cycles_ += passes * pass_cycles;
  skipped_insns_ += passes * pass_insns;
  skipped_ps_ += passes * pass_cycles * sched_.cycle_ps();
  return true;
}

}  // namespace vboard::board
