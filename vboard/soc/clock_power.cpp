#include "vboard/soc/clock_power.h"

#include "vboard/soc/registers.h"

namespace vboard::soc {

namespace {

enum : uint32_t { kPLLCON = 0x0, kCLKCON = 0x4, kCLKSLOW = 0x8, kLOCKTIME = 0xc };

constexpr RegDesc kRegs[] = {
    {"PLLCON", kPLLCON, 0x38080, 0xff3f3, RegAccess::RW},  // MDIV 19..12, PDIV 9..4, SDIV 1..0
    {"CLKCON", kCLKCON, 0x7ff8, 0x7fff, RegAccess::RW},    // clocks 14..3, IDLE 2, SL_IDLE 1, STOP 0
    {"CLKSLOW", kCLKSLOW, 0x9, 0x3f, RegAccess::RW},       // PLL_OFF 5, SLOW_BIT 4, SLOW_VAL 3..0
    {"LOCKTIME", kLOCKTIME, 0xfff, 0xfff, RegAccess::RW},
};

constexpr uint32_t kIdle = 1u << 2, kSlowIdle = 1u << 1, kStop = 1u << 0;
constexpr uint32_t kSlowBit = 1u << 4;

}  // namespace

ClockPower::ClockPower(Scheduler& sched, Diagnostics& diag)
    : Peripheral("CLKPOW", kBase, kSize), sched_(sched), diag_(diag) {
  reset();
}

uint64_t ClockPower::mclk_from(uint32_t pllcon, uint32_t clkslow) {
  if (clkslow & kSlowBit) {
    uint32_t slow_val = clkslow & 0xf;
    return slow_val ? kFin / (2 * slow_val) : kFin;
  }
  uint64_t mdiv = (pllcon >> 12) & 0xff, pdiv = (pllcon >> 4) & 0x3f, sdiv = pllcon & 3;
  return (mdiv + 8) * kFin / ((pdiv + 2) << sdiv);
}

void ClockPower::reset() {
  pllcon_ = kRegs[0].reset;
  clkcon_ = kRegs[1].reset;
  clkslow_ = kRegs[2].reset;
  locktime_ = kRegs[3].reset;
  recompute();
}

void ClockPower::recompute() {
  uint64_t old = mclk_;
  mclk_ = mclk_from(pllcon_, clkslow_);
  sched_.set_cycle_ps((kPicosPerSecond + mclk_ / 2) / mclk_);
  for (auto& l : listeners_) l(old);
}

// The power-mode bits read set only while the core sleeps: they clear
// themselves on the interrupt that wakes the core.
// The power-mode bits stay as written after the wake-up: software clears
// IDLE itself, as Linux's S3C24xx idle routine does ("this bit is not
// cleared on re-start").
uint32_t ClockPower::clkcon_now() const { return clkcon_; }

uint32_t ClockPower::read(uint32_t offset, Width w, bool debug) {
  uint32_t v;
  switch (offset & ~3u) {
    case kPLLCON: v = pllcon_; break;
    case kCLKCON:
      v = clkcon_now();
      if (!debug) clkcon_ = v;
      break;
    case kCLKSLOW: v = clkslow_; break;
    case kLOCKTIME: v = locktime_; break;
    default:
      if (!debug) diag_.unimplemented(name(), kBase + offset, false);
      return 0;
  }
  return lane_read(v, offset, w);
}

void ClockPower::write(uint32_t offset, uint32_t value, Width w) {
  int i = find_reg(kRegs, offset);
  if (i < 0) {
    diag_.unimplemented(name(), kBase + offset, true);
    return;
  }
  if (w != Width::Word) {
    warn_(diag_, 0, "clk-narrow", "CLKPOW: byte/halfword write to a word register merges into that lane");
    value = lane_merge(read(offset & ~3u, Width::Word, true), offset, w, value);
  }
  value &= kRegs[i].mask;
  switch (offset & ~3u) {
    case kPLLCON:
      if (value == pllcon_) return;
      pllcon_ = value;
      // The PLL's lock time is not modelled: the new frequency applies at once.
      if (!(clkslow_ & kSlowBit)) recompute();
      break;
    case kCLKSLOW: {
      uint32_t old = clkslow_;
      clkslow_ = value;
      if ((value & kSlowBit) && (value & (1u << 5)) == 0 && (old & kSlowBit) == 0)
        warn_(diag_, 1, "clk-slow", "CLKPOW: slow mode runs at Fin/(2*SLOW_VAL) at once; the PLL stays as programmed");
      if (mclk_from(pllcon_, value) != mclk_) recompute();
      break;
    }
    case kLOCKTIME: locktime_ = value; break;
    case kCLKCON: {
      uint32_t before = clkcon_now();
      clkcon_ = value;
      if (value & (kStop | kSlowIdle))
        warn_(diag_, 2, "clk-stop", "CLKPOW: STOP and SL_IDLE act as IDLE (core halted until an interrupt, peripherals run)");
      if ((before ^ value) & 0x7ff8)
        for (auto& l : listeners_) l(mclk_);
      if ((value & (kIdle | kStop | kSlowIdle)) && ops_) ops_->halt(cpu_);
      break;
    }
    default: break;
  }
}

}  // namespace vboard::soc

// ------------------------------------------------------------------ state

namespace vboard::soc {

void ClockPower::save(state::Writer& w) const {
  w.u32(pllcon_);
  w.u32(clkcon_);
  w.u32(clkslow_);
  w.u32(locktime_);
  w.u64(mclk_);
}

void ClockPower::load(state::Reader& r) {
  pllcon_ = r.u32();
  clkcon_ = r.u32();
  clkslow_ = r.u32();
  locktime_ = r.u32();
  mclk_ = r.u64();
  // MCLK and the scheduler's cycle follow from the registers; a file where
  // they do not (an MCLK of 1 Hz, a cycle of 1 ps) would run as no board can.
  if (mclk_ != mclk_from(pllcon_, clkslow_)) state::Reader::fail("CLKPOW: MCLK does not follow from PLLCON and CLKSLOW");
  if (sched_.cycle_ps() != (kPicosPerSecond + mclk_ / 2) / mclk_)
    state::Reader::fail("CLKPOW: the scheduler's cycle is not MCLK's");
}

}  // namespace vboard::soc
