#include "vboard/soc/pwm_timers.h"

#include <algorithm>
#include <string>

#include "vboard/soc/clock_power.h"
#include "vboard/soc/intc.h"
#include "vboard/soc/registers.h"

namespace vboard::soc {

namespace {

enum : uint32_t { kTCFG0 = 0x00, kTCFG1 = 0x04, kTCON = 0x08 };
// TCNTBn, TCMPBn, TCNTOn from 0x0C in steps of 12; timer 5 has no compare
// buffer (TCNTB5 0x48, TCNTO5 0x4C).
constexpr uint32_t kTcntb[6] = {0x0c, 0x18, 0x24, 0x30, 0x3c, 0x48};

constexpr RegDesc kRegs[] = {
    {"TCFG0", 0x00, 0, 0xffffffff, RegAccess::RW},  // dead zone 31..24, prescalers 23..16, 15..8, 7..0
    {"TCFG1", 0x04, 0, 0x0fffffff, RegAccess::RW},  // DMA 27..24, MUX5..MUX0 in 4-bit fields
    {"TCON", 0x08, 0, 0x07ffff1f, RegAccess::RW},
    {"TCNTB0", 0x0c, 0, 0xffff, RegAccess::RW}, {"TCMPB0", 0x10, 0, 0xffff, RegAccess::RW},
    {"TCNTO0", 0x14, 0, 0xffff, RegAccess::RO},
    {"TCNTB1", 0x18, 0, 0xffff, RegAccess::RW}, {"TCMPB1", 0x1c, 0, 0xffff, RegAccess::RW},
    {"TCNTO1", 0x20, 0, 0xffff, RegAccess::RO},
    {"TCNTB2", 0x24, 0, 0xffff, RegAccess::RW}, {"TCMPB2", 0x28, 0, 0xffff, RegAccess::RW},
    {"TCNTO2", 0x2c, 0, 0xffff, RegAccess::RO},
    {"TCNTB3", 0x30, 0, 0xffff, RegAccess::RW}, {"TCMPB3", 0x34, 0, 0xffff, RegAccess::RW},
    {"TCNTO3", 0x38, 0, 0xffff, RegAccess::RO},
    {"TCNTB4", 0x3c, 0, 0xffff, RegAccess::RW}, {"TCMPB4", 0x40, 0, 0xffff, RegAccess::RW},
    {"TCNTO4", 0x44, 0, 0xffff, RegAccess::RO},
    {"TCNTB5", 0x48, 0, 0xffff, RegAccess::RW},
    {"TCNTO5", 0x4c, 0, 0xffff, RegAccess::RO},
};
static_assert(sizeof kRegs / sizeof kRegs[0] == PwmTimers::kSize / 4, "every word of the block is a register");

// TCON fields: start at the shift, manual update +1, inverter +2 (none on
// timer 5), auto-reload +3 (+2 on timer 5).
constexpr unsigned kTconShift[6] = {0, 8, 12, 16, 20, 24};
unsigned reload_bit(unsigned n) { return kTconShift[n] + (n == 5 ? 2 : 3); }
constexpr IntSource kSource[6] = {kIntTIMER0, kIntTIMER1, kIntTIMER2, kIntTIMER3, kIntTIMER4, kIntTIMER5};

// A count of N runs N, N-1 .. 0 and interrupts on the clock after 0: N+1
// timer clocks (Linux's Samsung PWM drivers write period - 1 for this).
Picos period(uint32_t count) { return Picos(count) + 1; }

}  // namespace

PwmTimers::PwmTimers(SocContext& ctx) : Peripheral("PWM", kBase, kSize), ctx_(ctx) {
  for (unsigned n = 0; n < kTimers; ++n) {
    timers_[n].owner = this;
    timers_[n].index = n;
    timers_[n].ev.bind(&PwmTimers::on_event, &timers_[n], "timer underflow");
    ctx_.sched.track(timers_[n].ev);
  }
  ctx_.clock.add_listener([this](uint64_t) { retime_all(); });
  reset();
}

void PwmTimers::reset() {
  for (auto& t : timers_) {
    ctx_.sched.cancel(t.ev);
    t.tcntb = t.tcmpb = t.cmp = 0;
    t.count = 0;
    t.started = t.reload = t.expired = false;
    t.anchor = t.tick = t.frac = t.frac_tick = 0;
  }
  tcfg0_ = tcfg1_ = tcon_ = 0;
}

// The divider input of timers 4 and 5 at MUX 01xx is an external clock pin,
// which nothing on the board drives.
Picos PwmTimers::wanted_tick(unsigned n) const {
  const Timer& t = timers_[n];
  if (!t.started || t.expired || !ctx_.clock.enabled(kClkTimer)) return 0;
  unsigned mux = (tcfg1_ >> (4 * n)) & 0xf;
  if (mux >= 4 && n >= 4) return 0;
  unsigned div = 2u << std::min(mux, 4u);
  unsigned pre = (tcfg0_ >> (8 * (n / 2))) & 0xff;
  return ctx_.sched.cycle_ps() * (pre + 1) * div;
}

uint32_t PwmTimers::count_at(const Timer& t, Picos now) const {
  if (!t.tick) return t.count;
  Picos k = (now - t.anchor) / t.tick;
  if (k < period(t.count)) return static_cast<uint32_t>(t.count - k);
  // Reaching 0 is due but its event has not run yet (a read inside the
  // instruction that crossed it).
  if (!t.reload) return 0;
  Picos rest = k - period(t.count);
  return static_cast<uint32_t>(t.tcntb - rest % period(t.tcntb));
}

uint32_t PwmTimers::count(unsigned n) const { return count_at(timers_[n], ctx_.sched.now()); }

void PwmTimers::on_event(void* ctx, Picos when) {
  auto* t = static_cast<Timer*>(ctx);
  t->owner->underflow(t->index, when);
}

void PwmTimers::underflow(unsigned n, Picos when) {
  Timer& t = timers_[n];
  // The timer TCFG1's DMA field selects (1 = timer 0 .. 6 = timer 5) makes
  // DMA requests instead of interrupts.
  if (((tcfg1_ >> 24) & 0xf) != n + 1) ctx_.intc.request(kSource[n]);
  if (t.reload) {
    t.count = t.tcntb;
    t.cmp = t.tcmpb;
    t.anchor = when;
    ctx_.sched.schedule(t.ev, when + period(t.count) * t.tick);
    if (!t.count)
      warn_(ctx_.diag, 0, "pwm-zero", "PWM: a count of 0 with auto-reload interrupts at every timer clock");
  } else {
    t.count = 0;
    t.expired = true;
    t.tick = 0;
    t.frac = 0;
  }
}

void PwmTimers::catch_up(unsigned n, Picos now) {
  Timer& t = timers_[n];
  while (t.ev.scheduled() && t.ev.when() <= now) {
    Picos when = t.ev.when();
    ctx_.sched.cancel(t.ev);
    underflow(n, when);
  }
}

// Applies a change of the timer clock (prescaler, divider, MCLK, gate,
// start/stop): the count reached so far is kept, and so is the part of the
// current count already elapsed, scaled to the new clock.
void PwmTimers::retime(unsigned n, Picos now) {
  Timer& t = timers_[n];
  catch_up(n, now);
  Picos tick = wanted_tick(n);
  if (tick == t.tick) return;
  if (t.tick) {
    Picos el = now - t.anchor;
    Picos k = el / t.tick;
    t.count -= static_cast<uint32_t>(std::min<Picos>(k, t.count));
    t.frac = el % t.tick;
    t.frac_tick = t.tick;
  }
  t.tick = tick;
  if (!tick) {
    ctx_.sched.cancel(t.ev);
    return;
  }
  Picos part = t.frac_tick ? static_cast<Picos>((unsigned __int128)t.frac * tick / t.frac_tick) : 0;
  t.frac = t.frac_tick = 0;
  t.anchor = now - part;
  ctx_.sched.schedule(t.ev, t.anchor + period(t.count) * tick);
}

void PwmTimers::retime_all() {
  Picos now = ctx_.sched.now();
  for (unsigned n = 0; n < kTimers; ++n) retime(n, now);
}

void PwmTimers::write_tcon(uint32_t value) {
  Picos now = ctx_.sched.now();
  if (value & 0x10)
    warn_(ctx_.diag, 1, "pwm-deadzone", "PWM: the dead zone and the timer outputs are not modelled");
  for (unsigned n = 0; n < kTimers; ++n) {
    Timer& t = timers_[n];
    catch_up(n, now);
    unsigned sh = kTconShift[n];
    bool start = (value >> sh) & 1, manual = (value >> (sh + 1)) & 1;
    bool was = t.started;
    t.reload = (value >> reload_bit(n)) & 1;
    if (manual) {
      if (start)
        warn_(ctx_.diag, 2, "pwm-manual-start", "PWM: manual update together with start loads the count and starts");
      t.count = t.tcntb;
      t.cmp = t.tcmpb;
      t.expired = false;
      t.frac = t.frac_tick = 0;
      if (t.tick) {
        t.anchor = now;
        ctx_.sched.schedule(t.ev, now + period(t.count) * t.tick);
      }
    }
    if (start && !was) {
      t.started = true;
      t.expired = false;
      t.frac = t.frac_tick = 0;
      if (!t.count)
        warn_(ctx_.diag, 3, "pwm-zero-start", "PWM: a timer started with a count of 0 interrupts after one timer clock");
    } else if (!start && was) {
      t.started = false;
    }
    retime(n, now);
    if (!start && was) t.frac = t.frac_tick = 0;  // a stop ends the current count
  }
  tcon_ = value;
}

uint32_t PwmTimers::reg(uint32_t offset, bool debug) {
  switch (offset) {
    case kTCFG0: return tcfg0_;
    case kTCFG1: return tcfg1_;
    case kTCON: return tcon_;
    default: break;
  }
  // TCNTBn, TCMPBn, TCNTOn in steps of 12 from 0x0C; timer 5 has no TCMPB.
  if (offset < kTcntb[0] || offset >= kSize) return 0;
  const unsigned n = offset >= kTcntb[5] ? 5 : (offset - kTcntb[0]) / 12;
  const unsigned field = (offset - kTcntb[n]) / 4 + (n == 5 && offset != kTcntb[5]);
  Timer& t = timers_[n];
  switch (field) {
    case 0: return t.tcntb;
    case 1: return t.tcmpb;
    default: {
      Picos now = ctx_.sched.now();
      if (!debug) {
        catch_up(n, now);
        if (t.tick) ctx_.bus.mark_volatile_read();
      }
      return count_at(t, now);
    }
  }
}

uint32_t PwmTimers::read(uint32_t offset, Width w, bool debug) {
  // Every word of the block is a register (kRegs).
  if (offset >= kSize) {
    if (!debug) ctx_.diag.unimplemented(name(), kBase + offset, false);
    return 0;
  }
  return lane_read(reg(offset & ~3u, debug), offset, w);
}

void PwmTimers::write(uint32_t offset, uint32_t value, Width w) {
  int i = find_reg(kRegs, offset);
  if (i < 0) {
    ctx_.diag.unimplemented(name(), kBase + offset, true);
    return;
  }
  const RegDesc& d = kRegs[i];
  if (d.access == RegAccess::RO) return;
  if (w != Width::Word) {
    warn_(ctx_.diag, 4, "pwm-narrow", "PWM: byte/halfword write to a word register merges into that lane");
    value = lane_merge(reg(d.offset, true), offset, w, value);
  }
  value &= d.mask;
  switch (d.offset) {
    case kTCFG0:
    case kTCFG1: {
      Picos now = ctx_.sched.now();
      for (unsigned n = 0; n < kTimers; ++n) catch_up(n, now);
      if (d.offset == kTCFG0) {
        tcfg0_ = value;
      } else {
        if (value >> 24)
          warn_(ctx_.diag, 5, "pwm-dma", "PWM: the timer selected for DMA raises no interrupt; its DMA requests are not modelled");
        if (((value >> 16) & 0xc) == 4 || ((value >> 20) & 0xc) == 4)
          warn_(ctx_.diag, 6, "pwm-extclk", "PWM: timers 4/5 on the external clock input do not count (nothing drives it)");
        tcfg1_ = value;
      }
      for (unsigned n = 0; n < kTimers; ++n) retime(n, now);
      break;
    }
    case kTCON: write_tcon(value); break;
    default:
      for (unsigned n = 0; n < kTimers; ++n) {
        if (d.offset == kTcntb[n]) timers_[n].tcntb = static_cast<uint16_t>(value);
        if (n < 5 && d.offset == kTcntb[n] + 4) timers_[n].tcmpb = static_cast<uint16_t>(value);
      }
      break;
  }
}

}  // namespace vboard::soc

// ------------------------------------------------------------------ state

namespace vboard::soc {

void PwmTimers::save(state::Writer& w) const {
  w.u32(tcfg0_);
  w.u32(tcfg1_);
  w.u32(tcon_);
  for (const Timer& t : timers_) {
    w.u16(t.tcntb);
    w.u16(t.tcmpb);
    w.u32(t.count);
    w.u16(t.cmp);
    w.b(t.started);
    w.b(t.reload);
    w.b(t.expired);
    w.u64(t.anchor);
    w.u64(t.tick);
    w.u64(t.frac);
    w.u64(t.frac_tick);
  }
}

void PwmTimers::load(state::Reader& r) {
  tcfg0_ = r.u32();
  tcfg1_ = r.u32();
  tcon_ = r.u32();
  for (Timer& t : timers_) {
    t.tcntb = r.u16();
    t.tcmpb = r.u16();
    t.count = r.u32_upto(0xffff, "PWM: count");
    t.cmp = r.u16();
    t.started = r.b();
    t.reload = r.b();
    t.expired = r.b();
    t.anchor = r.u64();
    t.tick = r.u64();
    t.frac = r.u64();
    t.frac_tick = r.u64();
  }
  // A timer's tick follows from the prescaler, divider, MCLK and gate (the
  // clock block loads first); another one (0 while counting, 1 ps) would
  // underflow without end or a billion times a millisecond.
  for (unsigned n = 0; n < timers_.size(); ++n)
    if (timers_[n].tick != wanted_tick(n))
      state::Reader::fail("PWM: timer " + std::to_string(n) + "'s clock does not follow from its registers");
}

}  // namespace vboard::soc
