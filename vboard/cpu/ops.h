#pragma once
// Operations shared by the ARM and Thumb handlers: shifter, flags, loads and
// stores with the ARM7TDMI's quirks, block transfers, multiply timing.

#include <bit>

#include "vboard/cpu/core.h"

namespace vboard::cpu::ops {

using S = Arm7tdmi::State;

enum ShiftType : unsigned { kLsl = 0, kLsr = 1, kAsr = 2, kRor = 3 };

inline uint32_t ror(uint32_t v, unsigned n) { return std::rotr(v, static_cast<int>(n & 31)); }
inline uint32_t carry_flag(const S& s) { return s.fc; }

// Shift by an immediate amount (0..31), with the encodings of 0 meaning
// LSR #32, ASR #32 and RRX.
template <unsigned T>
inline uint32_t shift_imm(const S& s, uint32_t v, uint32_t n, uint32_t& carry) {
  if constexpr (T == kLsl) {
    if (n == 0) return v;
    carry = (v >> (32 - n)) & 1;
    return v << n;
  } else if constexpr (T == kLsr) {
    if (n == 0) {
      carry = v >> 31;
      return 0;
    }
    carry = (v >> (n - 1)) & 1;
    return v >> n;
  } else if constexpr (T == kAsr) {
    if (n == 0) {
      carry = v >> 31;
      return static_cast<uint32_t>(static_cast<int32_t>(v) >> 31);
    }
    carry = (v >> (n - 1)) & 1;
    return static_cast<uint32_t>(static_cast<int32_t>(v) >> n);
  } else {
    if (n == 0) {  // RRX
      carry = v & 1;
      return (carry_flag(s) << 31) | (v >> 1);
    }
    carry = (v >> (n - 1)) & 1;
    return ror(v, n);
  }
}

// Shift by a register's bottom byte (0..255).
template <unsigned T>
inline uint32_t shift_reg(uint32_t v, uint32_t n, uint32_t& carry) {
  if (n == 0) return v;
  if constexpr (T == kLsl) {
    if (n < 32) {
      carry = (v >> (32 - n)) & 1;
      return v << n;
    }
    carry = n == 32 ? v & 1 : 0;
    return 0;
  } else if constexpr (T == kLsr) {
    if (n < 32) {
      carry = (v >> (n - 1)) & 1;
      return v >> n;
    }
    carry = n == 32 ? v >> 31 : 0;
    return 0;
  } else if constexpr (T == kAsr) {
    if (n < 32) {
      carry = (v >> (n - 1)) & 1;
      return static_cast<uint32_t>(static_cast<int32_t>(v) >> n);
    }
    carry = v >> 31;
    return static_cast<uint32_t>(static_cast<int32_t>(v) >> 31);
  } else {
    n &= 31;
    if (n == 0) {
      carry = v >> 31;
      return v;
    }
    carry = (v >> (n - 1)) & 1;
    return ror(v, n);
  }
}

inline uint32_t shift_reg_dyn(unsigned type, uint32_t v, uint32_t n, uint32_t& carry) {
  switch (type) {
    case kLsl: return shift_reg<kLsl>(v, n, carry);
    case kLsr: return shift_reg<kLsr>(v, n, carry);
    case kAsr: return shift_reg<kAsr>(v, n, carry);
    default: return shift_reg<kRor>(v, n, carry);
  }
}

inline void set_nz(S& s, uint32_t res) {
  s.fn = res;
  s.fz = res;
}
inline void set_nzc(S& s, uint32_t res, uint32_t c) {
  s.fn = res;
  s.fz = res;
  s.fc = c;
}
// a + b + cin; flags when `flags`.
inline uint32_t adc(S& s, uint32_t a, uint32_t b, uint32_t cin, bool flags) {
  uint32_t res = a + b + cin;
  if (flags) {
    uint32_t c = cin ? res <= a : res < a;  // carry out of bit 31
    uint32_t v = (~(a ^ b) & (a ^ res)) >> 31;
    s.fn = res;
    s.fz = res;
    s.fc = c;
    s.fv = v;
  }
  return res;
}

// Number of internal multiply cycles by the multiplier's significant bytes.
inline unsigned mul_cycles_signed(uint32_t m) {
  if ((m >> 8) == 0 || (m >> 8) == 0xffffff) return 1;
  if ((m >> 16) == 0 || (m >> 16) == 0xffff) return 2;
  if ((m >> 24) == 0 || (m >> 24) == 0xff) return 3;
  return 4;
}
inline unsigned mul_cycles_unsigned(uint32_t m) {
  if ((m >> 8) == 0) return 1;
  if ((m >> 16) == 0) return 2;
  if ((m >> 24) == 0) return 3;
  return 4;
}

// ---- loads with the ARM7TDMI's treatment of misaligned addresses
// `extra`: internal cycles charged right after the access.
inline uint32_t load_word(S& s, uint32_t addr, uint8_t acc, uint32_t extra = 0) {
  return ror(s.bus.read32(addr & ~3u, acc, extra), (addr & 3) * 8);
}
inline uint32_t load_half(S& s, uint32_t addr, uint8_t acc, uint32_t extra = 0) {
  uint32_t v = s.bus.read16(addr & ~1u, acc, extra);
  return (addr & 1) ? ror(v, 8) : v;
}
inline uint32_t load_shalf(S& s, uint32_t addr, uint8_t acc, uint32_t extra = 0) {
  // An odd address loads the byte there, sign-extended.
  if (addr & 1) return static_cast<uint32_t>(static_cast<int8_t>(s.bus.read8(addr, acc, extra)));
  return static_cast<uint32_t>(static_cast<int16_t>(s.bus.read16(addr, acc, extra)));
}
inline uint32_t load_sbyte(S& s, uint32_t addr, uint8_t acc, uint32_t extra = 0) {
  return static_cast<uint32_t>(static_cast<int8_t>(s.bus.read8(addr, acc, extra)));
}
inline bool take_abort(S& s) {
  if (__builtin_expect(!s.bus.abort, 1)) return false;
  s.bus.abort = false;
  return true;
}

enum LoadKind : unsigned { kWord, kByte, kHalf, kSByte, kSHalf };

// A single load: its N cycle and the I cycle after it.
template <unsigned K>
inline uint32_t load(S& s, uint32_t addr) {
  if constexpr (K == kWord) return load_word(s, addr, kData, 1);
  else if constexpr (K == kByte) return s.bus.read8(addr, kData, 1);
  else if constexpr (K == kHalf) return load_half(s, addr, kData, 1);
  else if constexpr (K == kSByte) return load_sbyte(s, addr, kData, 1);
  else return load_shalf(s, addr, kData, 1);
}
template <unsigned K>
inline void store(S& s, uint32_t addr, uint32_t v) {
  s.guard_pipeline(addr);
  if constexpr (K == kWord) s.bus.write32(addr & ~3u, v, kData);
  else if constexpr (K == kByte) s.bus.write8(addr, v & 0xff, kData);
  else s.bus.write16(addr & ~1u, v & 0xffff, kData);
}

// Single load: the N data cycle, then the I cycle that writes the register.
// Base write-back happens even when the load aborts; the loaded register
// then keeps its value. Returns false if it ended the instruction (PC load
// or abort).
template <unsigned K>
[[gnu::noinline]] bool do_load_slow(S& s, unsigned rd, uint32_t addr, unsigned rn, bool writeback, uint32_t wb,
                                    uint32_t insn_addr) {
  uint32_t v = load<K>(s, addr);
  bool aborted = take_abort(s);
  s.seq = false;
  if (writeback && rn != 15) s.r[rn] = wb;
  if (__builtin_expect(aborted, 0)) {
    s.data_abort(insn_addr);
    return false;
  }
  if (rd == 15) {
    s.branch(v);
    return false;
  }
  s.r[rd] = v;
  return true;
}

// The fast path of a single load alone: false, with nothing done, if the
// bus's fast path does not reach `addr`. Charges the N and I cycles.
template <unsigned K>
[[gnu::always_inline]] inline bool load_fast(S& s, uint32_t addr, uint32_t& v) {
  const bool byte = K == kByte || K == kSByte || (K == kSHalf && (addr & 1));
  const uint32_t a = K == kWord ? addr & ~3u : byte ? addr : addr & ~1u;
  const uint8_t* p = s.bus.read_host(a);
  if (__builtin_expect(!p, 0)) return false;
  if constexpr (K == kWord) {
    s.bus.cycles += s.bus.access_cost(a, Width::Word, kData) + 1;
    std::memcpy(&v, p, 4);
    v = ror(v, (addr & 3) * 8);
  } else if constexpr (K == kByte) {
    s.bus.cycles += s.bus.access_cost(a, Width::Byte, kData) + 1;
    v = *p;
  } else if constexpr (K == kSByte) {
    s.bus.cycles += s.bus.access_cost(a, Width::Byte, kData) + 1;
    v = static_cast<uint32_t>(static_cast<int8_t>(*p));
  } else {
    uint16_t h;
    if (byte) {
      s.bus.cycles += s.bus.access_cost(a, Width::Byte, kData) + 1;
      v = static_cast<uint32_t>(static_cast<int8_t>(*p));
    } else {
      s.bus.cycles += s.bus.access_cost(a, Width::Half, kData) + 1;
      std::memcpy(&h, p, 2);
      if constexpr (K == kHalf) v = (addr & 1) ? ror(h, 8) : h;
      else v = static_cast<uint32_t>(static_cast<int16_t>(h));
    }
  }
  s.seq = false;
  return true;
}

// The same for memory the bus's fast path reaches (which never aborts),
// inline; everything else goes to do_load_slow.
template <unsigned K>
[[gnu::always_inline]] inline bool do_load(S& s, unsigned rd, uint32_t addr, unsigned rn, bool writeback, uint32_t wb,
                                           uint32_t insn_addr) {
  uint32_t v;
  if (__builtin_expect(!load_fast<K>(s, addr, v), 0)) return do_load_slow<K>(s, rd, addr, rn, writeback, wb, insn_addr);
  if (writeback && rn != 15) s.r[rn] = wb;
  if (rd == 15) {
    s.branch(v);
    return false;
  }
  s.r[rd] = v;
  return true;
}

// The fast path of a single store alone: false, with nothing done, if the
// bus's fast path does not reach `addr` or the store may hit the prefetched
// words.
template <unsigned K>
[[gnu::always_inline]] inline bool store_fast(S& s, uint32_t v, uint32_t addr) {
  const uint32_t a = K == kWord ? addr & ~3u : K == kByte ? addr : addr & ~1u;
  uint8_t* p = s.bus.write_host(a);
  if (__builtin_expect(!p || addr - s.r[15] + 7 < 11, 0)) return false;
  ++s.bus.writes;
  if constexpr (K == kWord) {
    s.bus.cycles += s.bus.access_cost(a, Width::Word, kData);
    std::memcpy(p, &v, 4);
  } else if constexpr (K == kByte) {
    s.bus.cycles += s.bus.access_cost(a, Width::Byte, kData);
    *p = static_cast<uint8_t>(v);
  } else {
    s.bus.cycles += s.bus.access_cost(a, Width::Half, kData);
    uint16_t h = static_cast<uint16_t>(v);
    std::memcpy(p, &h, 2);
  }
  s.seq = false;
  return true;
}

template <unsigned K>
[[gnu::noinline]] bool do_store_slow(S& s, uint32_t v, uint32_t addr, unsigned rn, bool writeback, uint32_t wb,
                                     uint32_t insn_addr) {
  store<K>(s, addr, v);
  bool aborted = take_abort(s);
  s.seq = false;
  if (writeback && rn != 15) s.r[rn] = wb;
  if (__builtin_expect(aborted, 0)) {
    s.data_abort(insn_addr);
    return false;
  }
  return true;
}

template <unsigned K>
[[gnu::always_inline]] inline bool do_store(S& s, uint32_t v, uint32_t addr, unsigned rn, bool writeback, uint32_t wb,
                                            uint32_t insn_addr) {
  const uint32_t a = K == kWord ? addr & ~3u : K == kByte ? addr : addr & ~1u;
  uint8_t* p = s.bus.write_host(a);
  if (__builtin_expect(!p, 0)) return do_store_slow<K>(s, v, addr, rn, writeback, wb, insn_addr);
  s.guard_pipeline(addr);
  ++s.bus.writes;
  if constexpr (K == kWord) {
    s.bus.cycles += s.bus.access_cost(a, Width::Word, kData);
    std::memcpy(p, &v, 4);
  } else if constexpr (K == kByte) {
    s.bus.cycles += s.bus.access_cost(a, Width::Byte, kData);
    *p = static_cast<uint8_t>(v);
  } else {
    s.bus.cycles += s.bus.access_cost(a, Width::Half, kData);
    uint16_t h = static_cast<uint16_t>(v);
    std::memcpy(p, &h, 2);
  }
  s.seq = false;
  if (writeback && rn != 15) s.r[rn] = wb;
  return true;
}

// LDM/STM core. `user`: S bit (user bank, or CPSR restore on LDM with PC).
// Returns false if the instruction branched or aborted.
inline bool block_transfer(S& s, unsigned rn, uint32_t list, bool load, bool pre, bool up, bool writeback,
                           bool sbit, uint32_t insn_addr) {
  uint32_t base = s.r[rn];
  unsigned n = static_cast<unsigned>(std::popcount(list));
  // An empty list transfers PC alone but moves the base as if all 16
  // registers were transferred.
  uint32_t bytes = n ? n * 4 : 0x40;
  if (!n) list = 1u << 15;
  uint32_t addr = up ? base : base - bytes;
  if (pre == up) addr += 4;
  addr &= ~3u;
  uint32_t wb = up ? base + bytes : base - bytes;
  if (rn == 15) writeback = false;
  // All words in one page of memory that the fast path reaches, registers
  // of the current mode: no access can abort or reach a device.
  if (__builtin_expect(n && !sbit && (addr & Bus::kPageMask) <= Bus::kPageSize - n * 4, 1)) {
    if (uint8_t* p = load ? s.bus.read_host(addr) : s.bus.write_host(addr)) {
      uint32_t cost = s.bus.access_cost(addr, Width::Word, kData | kNonSeq) +
                      (n - 1) * s.bus.access_cost(addr, Width::Word, kData | kSeq);
      s.seq = false;
      if (!load) {
        s.bus.cycles += cost;
        s.bus.writes += n;
        bool first = true;
        for (uint32_t l = list; l; l &= l - 1) {
          unsigned i = static_cast<unsigned>(std::countr_zero(l));
          uint32_t v = s.r[i];
          if (i == 15) v += s.isize();
          s.guard_pipeline(addr);
          std::memcpy(p, &v, 4);
          p += 4;
          addr += 4;
          if (first && writeback) s.r[rn] = wb;
          first = false;
        }
        return true;
      }
      if (writeback) s.r[rn] = wb;
      s.bus.cycles += cost + 1;
      uint32_t pc_value = 0;
      for (uint32_t l = list; l; l &= l - 1) {
        unsigned i = static_cast<unsigned>(std::countr_zero(l));
        uint32_t v;
        std::memcpy(&v, p, 4);
        p += 4;
        if (i == 15) pc_value = v;
        else s.r[i] = v;
      }
      if (list & 0x8000) {
        s.branch(pc_value);
        return false;
      }
      return true;
    }
  }
  bool aborted = false;
  uint8_t acc = kData | kNonSeq;
  if (!load) {
    bool user = sbit;
    bool first = true;
    for (unsigned i = 0; i < 16; ++i) {
      if (!(list & (1u << i))) continue;
      uint32_t v = user ? s.user_reg(i) : s.r[i];
      if (i == 15) v += s.isize();
      s.guard_pipeline(addr);
      s.bus.write32(addr, v, acc);
      aborted |= take_abort(s);
      acc = kData | kSeq;
      addr += 4;
      // Write-back lands after the first transfer: a base stored first is
      // the old value, later the new one.
      if (first && writeback) s.r[rn] = wb;
      first = false;
    }
    s.seq = false;
    if (__builtin_expect(aborted, 0)) {
      s.data_abort(insn_addr);
      return false;
    }
    return true;
  }
  bool user = sbit && !(list & 0x8000);
  if (writeback) s.r[rn] = wb;
  uint32_t pc_value = 0;
  for (unsigned i = 0; i < 16; ++i) {
    if (!(list & (1u << i))) continue;
    uint32_t v = s.bus.read32(addr, acc);
    if (take_abort(s)) aborted = true;
    acc = kData | kSeq;
    addr += 4;
    if (aborted) continue;  // no register is written after the abort
    if (i == 15) pc_value = v;
    else if (user) s.user_reg(i) = v;
    else s.r[i] = v;
  }
  s.seq = false;
  s.bus.cycles += 1;
  if (__builtin_expect(aborted, 0)) {
    // The base ends as written back, or as it was; PC is never loaded.
    if (rn != 15) s.r[rn] = writeback ? wb : base;
    s.data_abort(insn_addr);
    return false;
  }
  if (list & 0x8000) {
    if (sbit && s.has_spsr()) s.write_cpsr(s.read_spsr());
    s.branch(pc_value);
    return false;
  }
  return true;
}

inline void swi(S& s, uint32_t comment, uint32_t next) {
  if (s.swi_hook) s.leave_direct();
  if (s.swi_hook && s.swi_hook(s.swi_ctx, *s.owner, comment)) {
    ++s.jit_gen;  // the hook may have written memory, code among it
    // The SWI keeps its cost, the refill of a branch, unless the hook moved
    // the PC itself (then that refill is pending).
    if (!s.flush_pending) s.branch(next);
    return;
  }
  s.enter_exception(Exception::Swi, next);
}

inline void undefined(S& s, uint32_t next) {
  s.bus.cycles += 1;
  s.enter_exception(Exception::Undefined, next);
}

}  // namespace vboard::cpu::ops
