#include "vboard/board/idle_skip.h"

#include <algorithm>
#include <cstring>

namespace vboard::board {

using cpu::StopReason;

IdleSkip::Regs IdleSkip::regs() const {
  Regs s;
  cpu_.registers(s.r, s.cpsr);
  return s;
}

StopReason IdleSkip::run(const uint64_t& target, const std::function<uint64_t()>& limit) {
  if (!enabled) return cpu_.run(target);
  // The last attempt found a loop: the core is most likely still in it
  // (the slice ended at an event that changed nothing the loop reads, such
  // as a masked timer's underflow), so look at once instead of after a
  // chunk of it.
  bool at_once = chunk_ == kMinChunk && !cpu_.halted();
  for (;;) {
    if (bus_.cycles >= target) return StopReason::Target;
    StopReason r = StopReason::Target;
    if (!at_once) {
      // A slice shorter than the chunk would end before every attempt (a
      // caller that looks at a condition every millisecond): try halfway
      // through the slice then.
      const uint64_t room = target - bus_.cycles;
      const uint64_t ahead = std::min(chunk_, std::max<uint64_t>(room / 2, kMinChunk));
      r = cpu_.run(std::min(target, bus_.cycles + ahead));
      if (r != StopReason::Target || bus_.cycles >= target) return r;
    }
    // (A miss at once says nothing about the code: the chunk stays.)
    if (detect(target, limit, r)) chunk_ = kMinChunk;
    else if (!at_once) chunk_ = std::min(chunk_ * 2, kMaxChunk);
    at_once = false;
    if (r != StopReason::Target) return r;
  }
}

namespace {

bool condition_passes(uint32_t cond, uint32_t cpsr) {
  const bool n = cpsr >> 31 & 1, z = cpsr >> 30 & 1, c = cpsr >> 29 & 1, v = cpsr >> 28 & 1;
  switch (cond) {
    case 0x0: return z;
    case 0x1: return !z;
    case 0x2: return c;
    case 0x3: return !c;
    case 0x4: return n;
    case 0x5: return !n;
    case 0x6: return v;
    case 0x7: return !v;
    case 0x8: return c && !z;
    case 0x9: return !c || z;
    case 0xa: return n == v;
    case 0xb: return n != v;
    case 0xc: return !z && n == v;
    case 0xd: return z || n != v;
    default: return true;
  }
}

}  // namespace

bool IdleSkip::note_reads(Known& k, Check& check) const {
  auto& words = k.words;
  check.reg = 16;
  const uint32_t cpsr = cpu_.cpsr();
  if (cpsr & cpu::psr::T) return false;
  auto word = [&](uint32_t addr) {
    addr &= ~3u;
    const uint8_t* p = bus_.read_host(addr);
    if (!p) return false;
    uint32_t v;
    std::memcpy(&v, p, 4);
    words.emplace_back(addr, v);
    return true;
  };
  const uint32_t pc = cpu_.reg(15);
  const uint8_t* code = bus_.fetch_host_page(pc);
  if (!code || !bus_.read_host(pc)) return false;
  uint32_t op;
  std::memcpy(&op, code + (pc & cpu::Bus::kPageMask), 4);
  words.emplace_back(pc, op);
  const uint32_t cond = op >> 28;
  if (cond == 0xf) return false;
  // The registers it names (more than it reads or writes, never less).
  const unsigned cls = op >> 25 & 7;
  uint32_t uses = 1u << 15;
  if (cls <= 3) uses |= 1u << (op >> 16 & 15) | 1u << (op >> 12 & 15);
  if (cls <= 1 && (op & 0x0e000090) != 0x00000090) {
    // Data processing: compares write no Rd, moves read no Rn.
    const unsigned opcode = op >> 21 & 15;
    uses = 1u << 15 | (opcode >= 8 && opcode <= 11 ? 0 : 1u << (op >> 12 & 15)) |
           ((opcode | 2) == 15 ? 0 : 1u << (op >> 16 & 15));
  }
  if (cls == 0 || cls == 3) uses |= 1u << (op & 15);
  if (cls == 0 && op >> 4 & 1) uses |= 1u << (op >> 8 & 15);  // register shift, multiplies
  if (cls == 4) uses |= 1u << (op >> 16 & 15) | (op & 0xffff);
  if (cls == 5 && op >> 24 & 1) uses |= 1u << 14;  // BL
  k.uses |= uses;
  // What the key does not hold: the SPSR (PSR transfers, a flag-setting
  // write of PC) and the banked user registers (LDM with S).
  if ((op & 0x0f900000) == 0x01000000 || (op & 0x0fb00000) == 0x03200000) return false;  // MRS, MSR (and BX, SWP)
  if ((op & 0x0c10f000) == 0x0010f000) return false;  // DP with S into PC
  if ((op >> 25 & 7) == 4 && op >> 22 & 1) return false;
  if (!condition_passes(cond, cpsr)) return true;
  auto reg = [&](unsigned n) { return n == 15 ? pc + 8 : cpu_.reg(n); };
  const unsigned rd = op >> 12 & 15;
  // A device register: a plain load (no write-back into the base, not
  // into PC, aligned, unsigned), whose value a side-effect-free read gives.
  auto device = [&](uint32_t addr, cpu::Width w, bool writeback) {
    const uint32_t size = 1u << static_cast<unsigned>(w);
    if (bus_.read_host(addr) || (addr & (size - 1)) || rd == 15 || (writeback && rd == (op >> 16 & 15))) return false;
    uint32_t v;
    if (!bus_.peek(addr, w, v)) return false;
    k.devices.push_back({addr, v, w});
    check = {rd, v};
    return true;
  };
  const uint32_t rn = reg(op >> 16 & 15);
  const bool load = op >> 20 & 1, up = op >> 23 & 1, pre = op >> 24 & 1;
  switch (op >> 25 & 7) {
    case 0:
    case 1:
      if ((op & 0x0fb00ff0) == 0x01000090) return false;  // SWP
      if ((op & 0x0e000090) == 0x00000090 && (op & 0x60)) {
        // Halfword and signed transfers.
        if (!load) return false;
        const uint32_t off = op >> 22 & 1 ? (op >> 4 & 0xf0) | (op & 0xf) : reg(op & 15);
        const uint32_t a = pre ? (up ? rn + off : rn - off) : rn;
        if (bus_.read_host(a)) return word(a);
        return (op & 0x60) == 0x20 && device(a, cpu::Width::Half, !pre || op >> 21 & 1);
      }
      return true;  // data processing, multiplies, PSR transfers, BX: no load
    case 2:
    case 3: {
      if (op >> 25 & 1 && op >> 4 & 1) return false;  // undefined
      if (!load) return false;
      uint32_t off = op & 0xfff;
      if (op >> 25 & 1) {
        const uint32_t rm = reg(op & 15), amount = op >> 7 & 31;
        switch (op >> 5 & 3) {
          case 0: off = rm << amount; break;
          case 1: off = amount ? rm >> amount : 0; break;
          case 2: off = amount ? uint32_t(int32_t(rm) >> amount) : uint32_t(int32_t(rm) >> 31); break;
          default:
            off = amount ? (rm >> amount | rm << (32 - amount)) : ((cpsr >> 29 & 1) << 31 | rm >> 1);
            break;
        }
      }
      const uint32_t a = pre ? (up ? rn + off : rn - off) : rn;
      if (bus_.read_host(a)) return word(a);
      return device(a, op >> 22 & 1 ? cpu::Width::Byte : cpu::Width::Word, !pre || op >> 21 & 1);
    }
    case 4: {
      if (!load) return false;
      const unsigned n = __builtin_popcount(op & 0xffff);
      if (n == 0) return false;
      uint32_t a = up ? (pre ? rn + 4 : rn) : (pre ? rn - 4 * n : rn - 4 * n + 4);
      for (unsigned i = 0; i < n; ++i)
        if (!word(a + 4 * i)) return false;
      return true;
    }
    case 5: return true;  // B, BL
    default: return false;  // coprocessor, SWI
  }
}

const IdleSkip::Known* IdleSkip::recall(const Regs& start, const uint32_t pipeline[3]) {
  // The loop seen last first: a program waits in one or two loops.
  const size_t count = known_.size();
  for (size_t n = 0, at = last_recalled_; n < count; ++n, at = at + 1 == count ? 0 : at + 1) {
    // Another start (the PC first: it tells most loops apart).
    if (known_pc_[at] != start.r[15]) continue;
    const Known& k = known_[at];
    if (k.start.cpsr != start.cpsr) continue;
    // While accesses are logged, a device read would be missing from the log.
    if (logged_accesses && !k.devices.empty()) continue;
    bool regs_same = true;
    for (unsigned i = 0; i < 16 && regs_same; ++i)
      if (k.uses >> i & 1) regs_same = k.start.r[i] == start.r[i];
    if (!regs_same || k.epoch != bus_.epoch || std::memcmp(k.pipeline, pipeline, sizeof k.pipeline)) continue;
    bool same = true;
    for (const auto& [addr, value] : k.words) {
      const uint8_t* p = bus_.read_host(addr);
      uint32_t v;
      if (!p || (std::memcpy(&v, p, 4), v != value)) {
        same = false;
        break;
      }
    }
    for (const Known::Device& d : k.devices) {
      uint32_t v;
      if (!same || !bus_.peek(d.addr, d.w, v) || v != d.value) {
        same = false;
        break;
      }
    }
    // Code is fetched through its own table (an override, a slow page).
    if (same && bus_.fetch_host_page(start.r[15])) {
      last_recalled_ = at;
      return &k;
    }
  }
  return nullptr;
}

bool IdleSkip::detect(const uint64_t& target, const std::function<uint64_t()>& limit, StopReason& why) {
  const Regs start = regs();
  const bool use_cache = cache && !cpu_.has_breakpoints();
  uint32_t pipeline[3] = {};
  bool learnt_already = false;
  if (use_cache) {
    cpu_.pipeline_key(pipeline);
    // Stepped, every instruction would start before the target: the last
    // at most one cycle before the end of the second pass.
    const Known* k = recall(start, pipeline);
    if (k && bus_.cycles + k->cycles[0] + k->cycles[1] > target) k = nullptr, learnt_already = true;
    if (k) {
      bus_.volatile_read = false;
      bus_.cycles += k->cycles[0] + k->cycles[1];
      cpu_.count_instructions(k->insns[0] + k->insns[1]);
      ++found_;
      ++cache_hits_;
      fruitless_ = 0;
      skip(k->cycles[1], k->insns[1], limit);
      return true;
    }
  }
  const uint32_t mode = start.cpsr & cpu::psr::kModeMask;
  const uint64_t writes = bus_.writes;
  const uint64_t logged = logged_accesses ? *logged_accesses : 0;
  const uint32_t epoch = bus_.epoch;
  bus_.volatile_read = false;
  Known& learnt = scratch_;  // its vectors keep their room from one proof to the next
  learnt.words.clear();
  learnt.devices.clear();
  learnt.uses = 0;
  // Loops that are not seen again (a counter among the registers they
  // name) are learnt only now and then, so that they pay little for it.
  bool learnable = use_cache && !learnt_already && (fruitless_ < 16 || fruitless_ % 4 == 0);
  uint64_t pass_cycles = 0, pass_insns = 0;
  for (unsigned pass = 0; pass < 2; ++pass) {
    uint64_t c0 = bus_.cycles, i0 = cpu_.instructions();
    unsigned n = 0;
    for (;;) {
      if (bus_.cycles >= target || ++n > kMaxPass) return false;
      // Never over a breakpoint: the passes below are stepped, not run.
      if (cpu_.has_breakpoints() && cpu_.stops_at_breakpoint()) {
        why = StopReason::Breakpoint;
        return false;
      }
      // The second pass starts where the first did and runs the same
      // instructions on the same words: what it reads is what the loop
      // reads (and a first pass that fails costs no notes).
      Check check;
      if (learnable && pass == 1) learnable = note_reads(learnt, check);
      why = cpu_.step();
      if (why != StopReason::Target) return false;
      if (check.reg < 16 && cpu_.reg(check.reg) != check.value) learnable = false;
      if (bus_.writes != writes || bus_.volatile_read || (cpu_.cpsr() & cpu::psr::kModeMask) != mode) return false;
      if (logged_accesses && *logged_accesses != logged) return false;
      if (cpu_.reg(15) == start.r[15]) break;
    }
    if (!(regs() == start)) return false;
    pass_cycles = bus_.cycles - c0;
    pass_insns = cpu_.instructions() - i0;
    learnt.cycles[pass] = pass_cycles;
    learnt.insns[pass] = pass_insns;
  }
  ++found_;
  ++fruitless_;
  if (learnable && bus_.epoch == epoch) {
    learnt.start = start;
    std::memcpy(learnt.pipeline, pipeline, sizeof pipeline);
    learnt.epoch = epoch;
    std::sort(learnt.words.begin(), learnt.words.end());
    learnt.words.erase(std::unique(learnt.words.begin(), learnt.words.end()), learnt.words.end());
    std::sort(learnt.devices.begin(), learnt.devices.end());
    learnt.devices.erase(std::unique(learnt.devices.begin(), learnt.devices.end()), learnt.devices.end());
    if (known_.size() < kMaxKnown) {
      known_.push_back(learnt);
      known_pc_.push_back(start.r[15]);
    } else {
      const size_t at = next_known_++ % kMaxKnown;
      known_[at] = learnt;
      known_pc_[at] = start.r[15];
    }
  }
  skip(pass_cycles, pass_insns, limit);
  return true;
}

void IdleSkip::skip(uint64_t pass_cycles, uint64_t pass_insns, const std::function<uint64_t()>& limit) {
  uint64_t lim = limit();
  if (pass_cycles == 0 || bus_.cycles + 1 >= lim) return;
  uint64_t passes = (lim - bus_.cycles - 1) / pass_cycles;
  bus_.cycles += passes * pass_cycles;
  skipped_cycles_ += passes * pass_cycles;
  skipped_insns_ += passes * pass_insns;
  skipped_ps_ += passes * pass_cycles * sched_.cycle_ps();
}

}  // namespace vboard::board
