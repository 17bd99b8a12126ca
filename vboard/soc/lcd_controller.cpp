#include "vboard/soc/lcd_controller.h"

#include <algorithm>
#include <cstring>

#include "vboard/soc/clock_power.h"
#include "vboard/soc/registers.h"

namespace vboard::soc {

namespace {

constexpr RegDesc kRegs[] = {
    {"LCDCON1", LcdController::kLCDCON1, 0, 0x003fffff, RegAccess::RW},  // LINECNT (31..22) read-only
    {"LCDCON2", LcdController::kLCDCON2, 0, 0xffffffff, RegAccess::RW},
    {"LCDSADDR1", LcdController::kLCDSADDR1, 0, 0x1fffffff, RegAccess::RW},
    {"LCDSADDR2", LcdController::kLCDSADDR2, 0, 0x3fffffff, RegAccess::RW},
    {"LCDSADDR3", LcdController::kLCDSADDR3, 0, 0x000fffff, RegAccess::RW},
    {"REDLUT", LcdController::kREDLUT, 0, 0xffffffff, RegAccess::RW},
    {"GREENLUT", LcdController::kGREENLUT, 0, 0xffffffff, RegAccess::RW},
    {"BLUELUT", LcdController::kBLUELUT, 0, 0x0000ffff, RegAccess::RW},
    {"DP1_2", LcdController::kDP1_2, 0xa5a5, 0xffff, RegAccess::RW},
    {"DP4_7", LcdController::kDP4_7, 0xba5da65, 0xfffffff, RegAccess::RW},
    {"DP3_5", LcdController::kDP3_5, 0xa5a5f, 0xfffff, RegAccess::RW},
    {"DP2_3", LcdController::kDP2_3, 0xd6b, 0xfff, RegAccess::RW},
    {"DP5_7", LcdController::kDP5_7, 0xeb7b5ed, 0xfffffff, RegAccess::RW},
    {"DP3_4", LcdController::kDP3_4, 0x7dbe, 0xffff, RegAccess::RW},
    {"DP4_5", LcdController::kDP4_5, 0x7ebdf, 0xfffff, RegAccess::RW},
    {"DP6_7", LcdController::kDP6_7, 0x7fdfbfe, 0xfffffff, RegAccess::RW},
    {"LCDCON3", LcdController::kLCDCON3, 0, 0x1, RegAccess::RW},
    {"DITHMODE", LcdController::kDITHMODE, 0, 0x7ffff, RegAccess::RW},
};

constexpr uint32_t field(uint32_t v, unsigned lo, unsigned bits) { return (v >> lo) & ((1u << bits) - 1); }

}  // namespace

LcdController::LcdController(SocContext& ctx) : Peripheral("LCD", kBase, kSize), ctx_(ctx) {
  ctx_.clock.add_listener([this](uint64_t old_mclk) { clock_changed(old_mclk); });
  reset();
}

void LcdController::reset() {
  for (const RegDesc& r : kRegs) regs_[r.offset / 4] = r.reset;
  scan_origin_ = ctx_.sched.now();
  frames_base_ = 0;
  scanning_ = false;
}

bool LcdController::video_on() const { return (regs_[kLCDCON1 / 4] & 1) && ctx_.clock.enabled(kClkLcd); }

// A line: HOZVAL + 1 VCLKs of 2 * CLKVAL MCLK cycles, then the VLINE pulse
// (WLH) and delay (WDLY) of 4, 8, 12 or 16 MCLK cycles each and LINEBLANK
// MCLK cycles of blanking.
Picos LcdController::line_ps() const {
  uint32_t c1 = regs_[kLCDCON1 / 4], c2 = regs_[kLCDCON2 / 4];
  uint64_t clkval = field(c1, 12, 10);
  if (clkval < 2) clkval = 2;
  uint64_t cycles = (field(c2, 10, 11) + 1) * 2 * clkval + 4 * (field(c1, 10, 2) + 1) +
                    4 * (field(c1, 8, 2) + 1) + field(c2, 21, 11);
  return cycles * ctx_.sched.cycle_ps();
}

Picos LcdController::raw_frame_ps() const { return line_ps() * (field(regs_[kLCDCON2 / 4], 0, 10) + 1); }

Picos LcdController::frame_period_ps() const { return video_on() ? raw_frame_ps() : 0; }

uint64_t LcdController::frames() const {
  if (!scanning_) return frames_base_;
  Picos f = raw_frame_ps();
  return frames_base_ + (f ? (ctx_.sched.now() - scan_origin_) / f : 0);
}

// LINECNT counts the lines down from LINEVAL to 0 during a frame.
uint32_t LcdController::line_count() const {
  if (!scanning_) return 0;
  Picos f = raw_frame_ps(), l = line_ps();
  if (!f || !l) return 0;
  uint32_t line = static_cast<uint32_t>(((ctx_.sched.now() - scan_origin_) % f) / l);
  return field(regs_[kLCDCON2 / 4], 0, 10) - line;
}

// Keeps the frame count and the phase within the frame across a change of
// timing, clock or enable.
void LcdController::rebase(bool was_scanning, Picos old_frame) {
  Picos now = ctx_.sched.now();
  Picos phase = 0;
  if (was_scanning && old_frame) {
    frames_base_ += (now - scan_origin_) / old_frame;
    phase = (now - scan_origin_) % old_frame;
  }
  scanning_ = video_on();
  Picos f = raw_frame_ps();
  if (scanning_ && was_scanning && old_frame && f)
    phase = static_cast<Picos>(static_cast<unsigned __int128>(phase) * f / old_frame);
  else
    phase = 0;
  scan_origin_ = now - phase;
}

void LcdController::clock_changed(uint64_t old_mclk) {
  uint64_t mclk = ctx_.clock.mclk_hz();
  Picos old_frame = raw_frame_ps();
  if (old_mclk && mclk && old_mclk != mclk)
    old_frame = static_cast<Picos>(static_cast<unsigned __int128>(old_frame) * mclk / old_mclk);
  if (scanning_ != video_on() || old_mclk != mclk) rebase(scanning_, old_frame);
}

uint32_t LcdController::read(uint32_t offset, Width w, bool debug) {
  int i = find_reg(kRegs, offset);
  if (i < 0) {
    if (!debug) ctx_.diag.unimplemented(name(), base() + offset, false);
    return 0;
  }
  uint32_t v = regs_[kRegs[i].offset / 4];
  if (kRegs[i].offset == kLCDCON1) {
    if (scanning_ && !debug) ctx_.bus.mark_volatile_read();  // LINECNT moves with time
    v |= line_count() << 22;
  }
  return lane_read(v, offset, w);
}

void LcdController::write(uint32_t offset, uint32_t value, Width w) {
  int i = find_reg(kRegs, offset);
  if (i < 0) {
    ctx_.diag.unimplemented(name(), base() + offset, true);
    return;
  }
  const RegDesc& r = kRegs[i];
  uint32_t& reg = regs_[r.offset / 4];
  bool was = scanning_;
  Picos old_frame = raw_frame_ps();
  reg = lane_merge(reg, offset, w, value) & r.mask;
  if (r.offset == kLCDCON1 || r.offset == kLCDCON2) {
    if (!was) frames_base_ = 0;  // frames count from the switch-on
    rebase(was, old_frame);
  }
  if (r.offset == kLCDCON3 && (reg & 1))
    ctx_.diag.warn_once("lcd.selfref", "LCD self-refresh mode: the panel keeps showing the frame buffer");
}

bool LcdController::frame(std::vector<uint8_t>& out) const {
  out.assign(size_t(kWidth) * kHeight, 0);
  if (!video_on()) return false;
  uint32_t c1 = regs_[kLCDCON1 / 4], c2 = regs_[kLCDCON2 / 4];
  uint32_t a1 = regs_[kLCDSADDR1 / 4], a2 = regs_[kLCDSADDR2 / 4], a3 = regs_[kLCDSADDR3 / 4];
  unsigned modesel = field(a1, 27, 2), dismode = field(c1, 5, 2);
  if (modesel == 3) {
    ctx_.diag.warn_once("lcd.colour", "LCD colour mode on the monochrome panel is not modelled: white image");
    return true;
  }
  if (dismode == 3) {
    ctx_.diag.warn_once("lcd.dismode", "LCD DISMODE 11 is reserved: white image");
    return true;
  }
  const unsigned bpp = modesel == 0 ? 1 : modesel == 1 ? 2 : 4;
  const bool dual = dismode == 0;
  const unsigned width = (field(c2, 10, 11) + 1) * (dismode == 2 ? 8 : 4);
  const unsigned lines = field(c2, 0, 10) + 1;
  const unsigned height = lines * (dual ? 2 : 1);
  const uint32_t pagewidth = field(a3, 0, 9), offsize = field(a3, 9, 11);
  if (width != kWidth || height != kHeight)
    ctx_.diag.warn_once("lcd.size", "LCD controller set for a panel other than 320x240: the image is clipped");
  if (pagewidth * 16 != width * bpp)
    ctx_.diag.warn_once("lcd.pagewidth", "LCD PAGEWIDTH does not match the panel width at this depth");
  const uint32_t bank = field(a1, 21, 6) << 22;
  const uint32_t upper = field(a1, 0, 21) << 1, lower = field(a2, 0, 21) << 1;
  const uint32_t stride = 2 * (pagewidth + offsize);
  const bool bswp = (a2 >> 29) & 1, inv = (c1 >> 1) & 1;
  const uint32_t lut = regs_[kBLUELUT / 4];

  // Each byte's pixels, the most significant bits first, as grey levels
  // (at 4 bits a pixel they are the nibbles): a frame is shown many times a
  // second (the page, a test's check of every second of a day).
  const unsigned per_byte = 8 / bpp;
  uint8_t pixels[256][8];
  for (unsigned b = 0; b < 256 && bpp != 4; ++b)
    for (unsigned k = 0; k < per_byte; ++k) {
      const unsigned v = (b >> (8 - bpp - k * bpp)) & ((1u << bpp) - 1);
      const unsigned g = bpp == 4 ? v : bpp == 2 ? (lut >> (4 * v)) & 0xf : (v ? 15 : 0);
      pixels[b][k] = static_cast<uint8_t>(inv ? 15 - g : g);
    }
  const unsigned shown = std::min<unsigned>(width, kWidth);
  const unsigned row_bytes = (shown * bpp + 7) / 8;
  // Without BSWP the controller shows each word most significant byte
  // first, i.e. the bytes of a little-endian word in reverse order.
  const uint32_t swap = bswp ? 0 : 3;
  const unsigned flip = inv ? 15 : 0;  // 15 - g
  uint8_t bytes[kWidth];
  uint8_t row[kWidth + 8];
  for (unsigned y = 0; y < height && y < kHeight; ++y) {
    bool low_half = dual && y >= lines;
    uint32_t start = (low_half ? lower : upper) + (low_half ? y - lines : y) * stride;
    for (unsigned i = 0; i < row_bytes;) {
      // A run of the row in one page (the bank is fixed: offsets wrap in 4 MB).
      const uint32_t off = (start + i) & 0x3fffff, addr = bank | off;
      const unsigned run = std::min({row_bytes - i, cpu::Bus::kPageSize - (addr & cpu::Bus::kPageMask), 0x400000 - off});
      if (const uint8_t* page = ctx_.bus.host_pointer(addr & ~cpu::Bus::kPageMask)) {
        unsigned k = 0;
        if (!swap) {
          std::memcpy(bytes + i, page + (addr & cpu::Bus::kPageMask), run);
          k = run;
        } else {
          for (; k < run && ((addr + k) & 3); ++k) bytes[i + k] = page[((addr + k) ^ swap) & cpu::Bus::kPageMask];
          for (; k + 4 <= run; k += 4) {
            uint32_t v;
            std::memcpy(&v, page + ((addr + k) & cpu::Bus::kPageMask), 4);
            v = __builtin_bswap32(v);
            std::memcpy(bytes + i + k, &v, 4);
          }
        }
        for (; k < run; ++k) bytes[i + k] = page[((addr + k) ^ swap) & cpu::Bus::kPageMask];
      } else {
        for (unsigned k = 0; k < run; ++k) {
          uint32_t v = 0;
          ctx_.bus.peek((addr + k) ^ swap, Width::Byte, v);
          bytes[i + k] = static_cast<uint8_t>(v);
        }
      }
      i += run;
    }
    uint8_t* dst = &out[size_t(y) * kWidth];
    if (bpp == 4) {
      // Two pixels a byte, the high nibble first (the firmware's mode; a
      // width is a multiple of 4).
      for (unsigned i = 0; i < row_bytes; ++i) {
        dst[2 * i] = static_cast<uint8_t>((bytes[i] >> 4) ^ flip);
        dst[2 * i + 1] = static_cast<uint8_t>((bytes[i] & 15) ^ flip);
      }
      continue;
    }
    for (unsigned i = 0; i < row_bytes; ++i) std::memcpy(row + i * per_byte, pixels[bytes[i]], 8);
    std::memcpy(dst, row, shown);
  }
  return true;
}

}  // namespace vboard::soc

// ------------------------------------------------------------------ state

namespace vboard::soc {

void LcdController::save(state::Writer& w) const {
  for (uint32_t v : regs_) w.u32(v);
  // The scan position: the start of frame frames_base_ while scanning.
  w.u64(scan_origin_);
  w.u64(frames_base_);
  w.b(scanning_);
}

void LcdController::load(state::Reader& r) {
  for (uint32_t& v : regs_) v = r.u32();
  scan_origin_ = r.u64();
  frames_base_ = r.u64();
  scanning_ = r.b();
}

}  // namespace vboard::soc
