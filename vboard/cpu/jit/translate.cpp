// The fast engine's translation of one block: decode up to the block's
// end, then each instruction inline (by class, emit.h) or as a call of the
// interpreter's handler, then the block's exits and out-of-line paths.

#if defined(EV40_HAVE_FAST_ENGINE)

#include <algorithm>
#include <bit>
#include <chrono>
#include <cstring>
#include <deque>
#include <functional>
#include <vector>

#include "vboard/cpu/jit/builder.h"
#include "vboard/cpu/jit/classify.h"
#include "vboard/cpu/jit/emit.h"
#include "vboard/cpu/jit/engine.h"
#include "vboard/cpu/jit/regcache.h"
#include "vboard/cpu/jit/thumb_emit.h"
#include "vboard/cpu/ops.h"

namespace vboard::cpu {

using namespace x64;

namespace {

constexpr auto near = Xbyak::CodeGenerator::T_NEAR;

// Where a B or BL at a goes.
uint32_t branch_target(uint32_t op, uint32_t a) {
  return a + 8 + static_cast<uint32_t>(static_cast<int32_t>(op << 8) >> 6);
}

// What the emission of one ARM block keeps as it goes.
struct Builder : BlockBase {
  Builder(Jit& jit, uint32_t at) : BlockBase(jit, at, false), data_max(max_data_costs(jit.s.bus)) {}

  // The dearest data access of each width, non-sequential and sequential,
  // over every timing the bus has (an inline transfer's fast path costs
  // no more).
  struct DataMax {
    uint32_t n[3], s[3];
  };
  const DataMax data_max;
  static DataMax max_data_costs(const Bus& bus) {
    DataMax m{};
    for (unsigned t = 0; t < 256; ++t)
      for (unsigned w = 0; w < 3; ++w) {
        m.n[w] = std::max<uint32_t>(m.n[w], bus.timings()[t].cycles[0][0][w]);
        m.s[w] = std::max<uint32_t>(m.s[w], bus.timings()[t].cycles[0][1][w]);
      }
    return m;
  }
  // Worst-case cost of instruction k, or -1 if not bounded (a transfer
  // through a handler): the fetch and its internal cycles, or an inline
  // transfer's fast path at the dearest timing. An inline transfer that
  // takes its handler looks at the target again before going on.
  int64_t cost_bound(unsigned k) const;
  std::vector<uint32_t> ops;
  std::vector<Info> infos;
  // Each instruction's address: a forward branch in the page is followed
  // (its taken way goes on in the block, its fall-through leaves), so the
  // instructions it skips are not the block's.
  std::vector<uint32_t> at;
  std::vector<bool> follows;
  static constexpr unsigned kFollowMax = 4, kFollowSkip = 16;  // branches a block follows, words each skips
  // The words from the block's address to its last instruction's, all
  // compared on entry (the skipped ones too), and where the way on goes
  // after the last instruction.
  std::vector<uint32_t> words;
  uint32_t next_addr = 0;
  Xbyak::Label seq_mismatch, words_label;
  // The last instruction was an inline transfer whose paths all leave seq
  // set for the next fetch (which charges its N cycles).
  bool seq_set_later = false;
  void decode();
  void find_flags_needed();
  // The host's flags as the flag-setting data processing instruction
  // host_flags_for - 1 left them, valid for the condition of instruction
  // host_flags_for (nothing between writes the host's flags): kLogical
  // with N and Z, kAdd also V and C as the host's carry, kSub the same
  // with C the host's carry inverted.
  enum HostFlags { kLogical, kAdd, kSub };
  HostFlags host_flags = kLogical;
  unsigned host_flags_for = ~0u;
  // Emits a jump to `fail` unless condition `cond` of instruction k passes.
  void cond_fail(unsigned k, uint32_t cond, Xbyak::Label& fail);
  uint64_t segment_bound(unsigned i) const;
  void segment_check(unsigned i);
  void compare_words();
  void fetch(unsigned k);
  // Each emits instruction k if it takes that form, and says whether it did.
  bool emit_inline_dp(unsigned k);
  bool host_condition(unsigned k, uint32_t cond);
  bool emit_selected_dp(unsigned k);
  bool emit_inline_psr(unsigned k);
  bool emit_inline_mul(unsigned k);
  bool emit_inline_xfer(unsigned k);
  bool emit_branch(unsigned k);
  bool emit_far_branch(unsigned k, uint32_t target);
  bool emit_bx(unsigned k);
  bool emit_ldm_pc(unsigned k);
  void emit_handler(unsigned k);
  void emit_end();
  void emit_entry(Xbyak::Label& entry_exit);
  void emit_words();
  bool emit_followed_branch(unsigned k, uint32_t target);
  // Whether an ARM block may start at a: in this page, below its last two
  // words (their prefetch would leave it).
  bool starts_block(uint32_t a) const {
    return (a >> Bus::kPageBits) == page && (a & Bus::kPageMask) < Bus::kPageSize - 8;
  }
};

// Decode: up to the first block ender, the cap, or the page's last two
// words (whose prefetch would leave the page). A B (not BL) a few words
// forward in the page is followed: a polling loop's test that skips the
// work when there is none then runs as one block a pass.
void Builder::decode() {
  const uint32_t page_end = page_base + Bus::kPageSize - 8;
  unsigned followed = 0;
  uint32_t a = addr;
  while (a < page_end && ops.size() < kMaxBlock) {
    uint32_t op;
    std::memcpy(&op, host + (a - addr), 4);
    Info inf = classify(op);
    ops.push_back(op);
    infos.push_back(inf);
    at.push_back(a);
    follows.push_back(false);
    if (inf.kind == kEnd) {
      const uint32_t target = branch_target(op, a);
      const bool b = ((op >> 24) & 0xf) == 0xa && (op >> 28) != 0xf;
      if (b && followed < kFollowMax && target > a && target - a <= 4 * kFollowSkip && target < page_end) {
        // Its cost is bounded: the fetch, then the refill's two.
        infos.back() = Info{kStatic, static_cast<uint8_t>(cost_n + cost_s)};
        follows.back() = true;
        ++followed;
        a = target;
        continue;
      }
      a += 4;
      break;
    }
    a += 4;
  }
  n = static_cast<unsigned>(ops.size());
  next_addr = a;
  words.resize((at.back() + 4 - addr) / 4);
  std::memcpy(words.data(), host, 4 * words.size());
}

// The flags each inline data processing instruction must write: those
// read before another instruction writes them unconditionally. Anything
// but inline data processing (a handler, a transfer with its exits, the
// block's end) may read them all.
void Builder::find_flags_needed() {
  flags_needed.assign(n, kFlagsAll);
  unsigned live = kFlagsAll;
  for (unsigned k = n; k-- > 0;) {
    const uint32_t op = ops[k];
    if (infos[k].kind != kStatic || !dp_inline(op)) {
      live = kFlagsAll;
      continue;
    }
    const unsigned w = dp_writes(op);
    flags_needed[k] = w & live;
    if ((op >> 28) == 0xe) live &= ~w;
    live |= dp_reads(op);
  }
}

// The worst case of i .. j-1, where j is the first instruction from i on
// whose cost is not bounded (or the last of the block).
uint64_t Builder::segment_bound(unsigned i) const {
  uint64_t bound = 0;
  for (unsigned k = i; k + 1 < n; ++k) {
    const int64_t c = cost_bound(k);
    if (c < 0) break;
    bound += static_cast<uint64_t>(c);
  }
  return bound;
}

int64_t Builder::cost_bound(unsigned k) const {
  const uint32_t op = ops[k];
  if (infos[k].kind == kStatic) return fetch_max + infos[k].internal;
  if (infos[k].kind != kLoad || !xfer_inline(op)) return -1;
  const bool l = (op >> 20) & 1;
  if (bdt_inline(op)) {
    const unsigned words = static_cast<unsigned>(std::popcount(op & 0xffff));
    return fetch_max + data_max.n[2] + (words - 1) * data_max.s[2] + l;
  }
  unsigned width = 2;
  if (hdt_inline(op)) width = l && ((op >> 5) & 3) == 2 ? 0 : 1;
  else if ((op >> 22) & 1) width = 0;
  return fetch_max + data_max.n[width] + l;
}

// Segment check before instruction i.
void Builder::segment_check(unsigned i) {
  if (uint64_t bound = segment_bound(i)) {
    g.lea(rax, ptr[r12 + static_cast<int32_t>(bound)]);
    g.cmp(rax, qword[rbx + off.target]);
  } else {
    g.cmp(r12, qword[rbx + off.target]);
  }
  g.jae(exit_before(i, i ? 1 : 0), near);
}

// The words the block was made from, compared with memory unless they
// were found unchanged in the current code generation.
void Builder::compare_words() {
  const unsigned nw = static_cast<unsigned>(words.size());
  g.mov(rdx, reinterpret_cast<uintptr_t>(host));
  if (nw > 2) {
    // Against a copy after the block's code, by the shared loop.
    g.lea(rcx, ptr[rip + words_label]);
    g.mov(r8d, nw);
    g.call(j.compare_words);
    g.jne(stale, near);
    return;
  }
  for (unsigned k = 0; k < nw; k += 2) {
    if (k + 1 < nw) {
      g.mov(rax, uint64_t(words[k]) | (uint64_t(words[k + 1]) << 32));
      g.cmp(qword[rdx + 4 * k], rax);
    } else {
      g.cmp(dword[rdx + 4 * k], words[k]);
    }
    g.jne(stale, near);
  }
}

// Instruction k's fetch (its first cycle), and before it, after a load,
// the checks that the block may go on.
void Builder::fetch(unsigned k) {
  if (k > 0 && infos[k - 1].kind == kLoad && !xfer_inline(ops[k - 1])) {
    // After a load by its handler: still direct from this page, no
    // exception taken, cycles below the target with room for the segment.
    // (An inline transfer's cost is bounded; its slow path looks itself.)
    g.mov(rax, uint64_t(page_base));
    g.cmp(qword[rbx + off.fast_base], rax);
    g.jne(exit_before(k, 1), near);
    segment_check(k);
  }
  if (seq_true) {
    pending += cost_s;
  } else if (seq_false) {
    pending += cost_n;
    if (!seq_set_later) g.mov(byte[rbx + off.seq], 1);
    seq_true = true;
    seq_false = false;
  } else {
    g.movzx(eax, byte[rbx + off.seq]);
    g.movzx(eax, byte[rbx + rax + off.code_cost]);
    g.add(r12, rax);
    g.mov(byte[rbx + off.seq], 1);
    seq_true = true;
  }
  if (k == 0) g.L(after_first_fetch);
  seq_set_later = false;
}

void Builder::cond_fail(unsigned k, uint32_t cond, Xbyak::Label& fail) {
  if (host_flags_for == k && cond < 14) {
    const bool arith = host_flags != kLogical, sub = host_flags == kSub;
    switch (cond) {
      case 0x0: g.jne(fail, near); return;
      case 0x1: g.je(fail, near); return;
      case 0x4: g.jns(fail, near); return;
      case 0x5: g.js(fail, near); return;
      default: break;
    }
    if (arith) {
      switch (cond) {
        case 0x2: if (sub) g.jb(fail, near); else g.jae(fail, near); return;
        case 0x3: if (sub) g.jae(fail, near); else g.jb(fail, near); return;
        case 0x6: g.jno(fail, near); return;
        case 0x7: g.jo(fail, near); return;
        case 0xa: g.jl(fail, near); return;
        case 0xb: g.jge(fail, near); return;
        case 0xc: g.jle(fail, near); return;
        case 0xd: g.jg(fail, near); return;
        default: break;
      }
      if (sub && cond == 0x8) return g.jbe(fail, near);  // C and not Z: no borrow, not equal
      if (sub && cond == 0x9) return g.ja(fail, near);
    }
  }
  jump_unless(g, off, cond, fail);
}

bool Builder::emit_inline_dp(unsigned k) {
  const uint32_t op = ops[k], cond = op >> 28, a = at[k];
  if (infos[k].kind != kStatic || !dp_inline(op)) return false;
  Xbyak::Label skip;
  const unsigned opc = (op >> 21) & 15, rd = (op >> 12) & 15;
  if (cond != 0xe) {
    const bool compare = opc >= 8 && opc <= 11;
    preload(cache, {compare ? 15u : rd, (opc == 13 || opc == 15) ? 15u : (op >> 16) & 15,
                    ((op >> 25) & 1) ? 15u : op & 15, reg_shift(op) ? (op >> 8) & 15 : 15u});
  }
  if (emit_selected_dp(k)) {
    r15_stale = a + 12;
    static_next = true;
    return true;
  }
  cond_fail(k, cond, skip);
  emit_dp(g, off, cache, op, a + 8, flags_needed[k]);
  // The host's flags hold the guest's after an unconditional flag-setting
  // ALU operation (not a move, which sets none on the host).
  if (cond == 0xe && ((op >> 20) & 1) && opc != 13 && opc != 15) {
    host_flags_for = k + 1;
    const bool logical = opc == 0 || opc == 1 || opc == 8 || opc == 9 || opc >= 12;
    host_flags = logical ? kLogical : (opc == 4 || opc == 5 || opc == 11) ? kAdd : kSub;
  }
  // The I cycle of a shift by register, only if it executes.
  if (reg_shift(op)) {
    if (cond == 0xe) pending += 1;
    else g.add(r12, 1);
  }
  g.L(skip);
  r15_stale = a + 12;
  static_next = true;
  return true;
}

// Sets r10b to whether condition `cond` of instruction k passes, from the
// host's flags as the instruction before left them; false if they do not
// tell (nothing emitted).
bool Builder::host_condition(unsigned k, uint32_t cond) {
  if (host_flags_for != k || cond >= 14) return false;
  const bool arith = host_flags != kLogical, sub = host_flags == kSub;
  switch (cond) {
    case 0x0: g.sete(r10b); return true;
    case 0x1: g.setne(r10b); return true;
    case 0x4: g.sets(r10b); return true;
    case 0x5: g.setns(r10b); return true;
    default: break;
  }
  if (!arith) return false;
  switch (cond) {
    case 0x2: if (sub) g.setae(r10b); else g.setb(r10b); return true;
    case 0x3: if (sub) g.setb(r10b); else g.setae(r10b); return true;
    case 0x6: g.seto(r10b); return true;
    case 0x7: g.setno(r10b); return true;
    case 0xa: g.setge(r10b); return true;
    case 0xb: g.setl(r10b); return true;
    case 0xc: g.setg(r10b); return true;
    case 0xd: g.setle(r10b); return true;
    case 0x8: if (!sub) return false; g.seta(r10b); return true;
    case 0x9: if (!sub) return false; g.setbe(r10b); return true;
    default: return false;
  }
}

// A conditional data processing instruction that sets no flags and costs
// the same either way: computed whatever the condition, then its old
// value put back (a conditional move) if the condition fails. No branch
// for the host to predict: a shift-and-subtract division's steps, a
// min/max, an absolute value.
bool Builder::emit_selected_dp(unsigned k) {
  const uint32_t op = ops[k], cond = op >> 28, a = at[k];
  const unsigned rd = (op >> 12) & 15;
  if (cond == 0xe || ((op >> 20) & 1) || reg_shift(op) || rd == 15) return false;
  const bool from_host = host_condition(k, cond);
  if (!from_host && cond > 7) return false;
  const Xbyak::Reg32 old = r11d;
  g.mov(old, cache.read(rd));  // cached already (preloaded)
  emit_dp(g, off, cache, op, a + 8, 0);
  const Xbyak::Reg32& d = cache.reg(rd);
  if (from_host) {
    g.test(r10b, r10b);
    g.cmovz(d, old);
    return true;
  }
  switch (cond) {
    case 0x0: g.cmp(dword[rbx + off.fz], 0); g.cmovne(d, old); break;  // EQ: Z is fz == 0
    case 0x1: g.cmp(dword[rbx + off.fz], 0); g.cmove(d, old); break;
    case 0x2: g.cmp(byte[rbx + off.fc], 0); g.cmove(d, old); break;
    case 0x3: g.cmp(byte[rbx + off.fc], 0); g.cmovne(d, old); break;
    case 0x4: g.cmp(dword[rbx + off.fn], 0); g.cmovns(d, old); break;
    case 0x5: g.cmp(dword[rbx + off.fn], 0); g.cmovs(d, old); break;
    case 0x6: g.cmp(byte[rbx + off.fv], 0); g.cmove(d, old); break;
    default: g.cmp(byte[rbx + off.fv], 0); g.cmovne(d, old); break;
  }
  return true;
}

// MRS of the CPSR; MSR of the flags field alone.
bool Builder::emit_inline_psr(unsigned k) {
  const uint32_t op = ops[k], cond = op >> 28, a = at[k];
  if (cond == 0xf) return false;
  Xbyak::Label skip;
  if ((op & 0x0fff0fff) == 0x010f0000 && ((op >> 12) & 15) != 15) {
    if (cond != 0xe) preload(cache, {(op >> 12) & 15});
    cond_fail(k, cond, skip);
    emit_mrs(g, off, cache, op);
  } else if (msr_flags(op)) {
    if (cond != 0xe && !((op >> 25) & 1)) preload(cache, {op & 15});
    cond_fail(k, cond, skip);
    emit_msr_flags(g, off, cache, op);
  } else {
    return false;
  }
  g.L(skip);
  r15_stale = a + 12;
  static_next = true;
  return true;
}

bool Builder::emit_inline_mul(unsigned k) {
  const uint32_t op = ops[k], cond = op >> 28, a = at[k];
  if (infos[k].kind != kStatic || !mul_inline(op)) return false;
  Xbyak::Label skip;
  if (cond != 0xe) preload(cache, {(op >> 16) & 15, (op >> 12) & 15, (op >> 8) & 15, op & 15});
  cond_fail(k, cond, skip);
  emit_mul(g, off, cache, op);
  g.L(skip);
  r15_stale = a + 12;
  static_next = true;
  return true;
}

bool Builder::emit_inline_xfer(unsigned k) {
  const uint32_t op = ops[k], cond = op >> 28, a = at[k];
  if (!xfer_inline(op)) return false;
  flush_cycles();
  const unsigned rn = (op >> 16) & 15, rd = (op >> 12) & 15;
  const bool l = (op >> 20) & 1;
  xc.load_to = xc.base_to = nullptr;
  std::vector<std::pair<int, int>> dirty, reload;
  if (bdt_inline(op)) {
    // What a block transfer writes leaves the cache; both paths write the state.
    if (l)
      for (unsigned r = 0; r < 15; ++r)
        if (op & (1u << r)) cache.evict(r);
    if ((op >> 21) & 1) cache.evict(rn);
    dirty = cache.dirty();
    reload = cache.cached_caller_saved();
  } else {
    // A single transfer's loaded register and written-back base stay in
    // (or come into) the cache: the inline paths write their host
    // registers, the slow path loads them from the state after the handler.
    // Taken before the condition, so that both ways leave the cache the same.
    const bool wback = (!((op >> 24) & 1) || ((op >> 21) & 1)) && rn != 15;
    bool rd_fresh = false;
    if (wback) cache.read(rn), cache.write(rn);
    if (l) {
      const bool reg_off = hdt_inline(op) ? !((op >> 22) & 1) : ((op >> 25) & 1);
      if (cond != 0xe || cache.cached(rd) || rd == rn || (reg_off && rd == (op & 15))) cache.read(rd);
      else rd_fresh = true;  // its old value is never read: not loaded
      cache.write(rd);
    }
    for (auto [r, h] : cache.dirty())
      if (!(rd_fresh && r == static_cast<int>(rd))) dirty.push_back({r, h});
    reload = cache.cached_caller_saved();
    auto add_reload = [&](unsigned r) {
      const int h = cache.host_of(r);
      for (auto [rr, hh] : reload)
        if (hh == h) return;
      reload.push_back({static_cast<int>(r), h});
    };
    if (wback) add_reload(rn);
    if (l) add_reload(rd);
    // The base may have left the cache to make room for the loaded register.
    if (wback) xc.base_to = cache.cached(rn) ? &cache.reg(rn) : nullptr;
    if (l) xc.load_to = &cache.reg(rd);
    if (wback && !cache.cached(rn)) {
      // (wrong order of the cache's choice: write the base to the state)
      reload.erase(std::remove_if(reload.begin(), reload.end(), [&](auto& e) { return e.first == int(rn); }),
                   reload.end());
    }
  }
  slows.push_back(Slow{Xbyak::Label(), Xbyak::Label(), nullptr, op, op, a, k - counted, dirty, reload,
                       k + 1 < n ? segment_bound(k + 1) : 0, false});
  Slow& sl = slows.back();
  sl.clean = &exit_with(k + 1, 1, 0);  // after the stub took its count back
  exits.back().regs.clear();
  Xbyak::Label skip;
  cond_fail(k, cond, skip);
  r15_stale = 0;  // both paths write it
  Xbyak::Label& hit = exit_with(k + 1, 1, a + 12);
  exits.back().seq0 = true;
  xc.seq_later = cond == 0xe && k + 1 < n;
  sl.seq_later = xc.seq_later;
  seq_set_later = xc.seq_later;
  if (bdt_inline(op))
    emit_bdt(xc, op, a, sl.label);
  else if (hdt_inline(op))
    emit_hdt(xc, op, a, sl.label, hit, addr, at[n - 1] + 4);
  else if (!emit_sdt(xc, op, a, sl.label, hit, addr, at[n - 1] + 4))
    g.jmp(sl.label, near);  // a constant address the fast path does not reach
  g.L(skip);
  g.L(sl.back);
  // The fast path leaves r[15] behind, the handler writes it.
  r15_stale = a + 12;
  seq_true = false;
  seq_false = cond == 0xe;
  static_next = true;
  return true;
}

// B, BL within the page: the refill from the cached code page, then on to
// the target's block if there is one.
bool Builder::emit_branch(unsigned k) {
  const uint32_t op = ops[k], cond = op >> 28, a = at[k];
  if (((op >> 25) & 7) != 5 || cond == 0xf) return false;
  const uint32_t target = branch_target(op, a);
  if (follows[k]) return emit_followed_branch(k, target);
  if ((target >> Bus::kPageBits) != page) return emit_far_branch(k, target);
  if (!starts_block(target)) return false;
  Xbyak::Label not_taken;
  // r[15] and the count left behind: the target's block knows its
  // address, and the way on counts this branch too. The cycles so far
  // go with the refill's; the way on keeps them pending.
  // The refill is the interpreter's fast one without its checks: while
  // execution is direct from a page in ARM state, that page is the cached
  // code page and its decoded slots are attached (each way into direct
  // execution makes it so, and a remap, which resets the code page, ends
  // it), and a block runs only while execution is direct from its page.
  cache.write_back();
  cond_fail(k, cond, not_taken);
  if ((op >> 24) & 1) g.mov(dword[rbx + off.r[14]], a + 4);
  g.mov(byte[rbx + off.pabort_pending], 0);
  g.add(r12, pending + cost_n + cost_s);
  add_count(g, k + 1 - counted);
  link_to(target, true);
  g.L(not_taken);
  r15_stale = a + 12;
  static_next = true;
  return true;
}

// A branch the block follows: taken, on in the block at the target (the
// refill's cycles pending with the rest); not taken, out to the block of
// the next instruction with the state written back.
bool Builder::emit_followed_branch(unsigned k, uint32_t target) {
  const uint32_t cond = ops[k] >> 28, a = at[k];
  if (cond != 0xe) {
    Xbyak::Label& leave = xfer_labels.emplace_back();
    cond_fail(k, cond, leave);
    later.push_back([this, &leave, dirty = cache.dirty(), cycles = pending, done = k + 1 - counted, a] {
      g.L(leave);
      cache.store(dirty);
      if (cycles) g.add(r12, cycles);
      add_count(g, done);
      if (starts_block(a + 4)) {
        link_to(a + 4, true);  // r[15] left behind
      } else {
        g.mov(dword[rbx + off.r[15]], a + 12);
        g.jmp(dispatch, near);
      }
    });
  }
  g.mov(byte[rbx + off.pabort_pending], 0);
  pending += cost_n + cost_s;
  r15_stale = target + 8;
  static_next = true;
  return true;
}

// B, BL to another page whose words the fetch's fast path reaches: the
// interpreter's refill there, then on through that page's table of
// blocks, by the shared far jump (its page's look-up done here: the
// table and the refill are there for as long as this code, and nothing
// there can send it to the handler).
bool Builder::emit_far_branch(unsigned k, uint32_t target) {
  const uint32_t op = ops[k], cond = op >> 28, a = at[k];
  if (!s.bus.fetch_host_page(target) || (target & Bus::kPageMask) > Bus::kPageSize - 8) return false;
  j.slot(target);  // the page's table and refill, there for as long as this code
  Xbyak::Label not_taken;
  cache.write_back();
  cond_fail(k, cond, not_taken);
  if ((op >> 24) & 1) g.mov(dword[rbx + off.r[14]], a + 4);
  if (pending) g.add(r12, pending);
  if (k > counted) add_count(g, k - counted);
  jump_far_known(g, j.far_arm_known, target, j.pages[target >> Bus::kPageBits], target & Bus::kPageMask);
  g.L(not_taken);
  r15_stale = a + 12;
  static_next = true;
  return true;
}

// BX to ARM or Thumb code anywhere (returns, mostly): the shared far
// jumps. Where they cannot go, the handler.
bool Builder::emit_bx(unsigned k) {
  const uint32_t op = ops[k], cond = op >> 28, a = at[k];
  if ((op & 0x0ffffff0) != 0x012fff10 || cond == 0xf || (op & 15) == 15) return false;
  Xbyak::Label not_taken, thumb;
  Xbyak::Label& slow = xfer_labels.emplace_back();
  write_back(k);
  jump_unless(g, off, cond, not_taken);
  cache.load(ecx, op & 15);
  g.test(cl, 1);
  g.jnz(thumb, near);
  g.and_(ecx, ~3u);
  g.lea(r8, ptr[rip + slow]);
  jump_far(g, j.far_arm);
  g.L(thumb);  // to Thumb code (thumb_translate.cpp)
  emit_bx_to_thumb(g, j, slow);
  handler_later(slow, op, a);
  g.L(not_taken);
  r15_stale = a + 12;
  static_next = true;
  return true;
}

// LDM of the current mode's registers with PC (a return, mostly): the
// loads through a transfer site (the handler where the fast path does not
// reach), then the shared far jump to the loaded PC; where that cannot go,
// the interpreter's refill there, then the look-up of the next block.
bool Builder::emit_ldm_pc(unsigned k) {
  const uint32_t op = ops[k], cond = op >> 28, a = at[k];
  const uint32_t list = op & 0xffff;
  if (cond == 0xf || ((op >> 25) & 7) != 4 || !((op >> 20) & 1) || !(list & 0x8000) || ((op >> 22) & 1) ||
      ((op >> 16) & 15) == 15)
    return false;
  Xbyak::Label not_taken;
  Xbyak::Label& slow = xfer_labels.emplace_back();
  Xbyak::Label& far = xfer_labels.emplace_back();
  write_back(k);
  jump_unless(g, off, cond, not_taken);
  xc.seq_later = false;  // the loads clear seq, the refill sets it
  emit_bdt(xc, op, a, slow);
  g.mov(ecx, dword[rbx + off.r[15]]);
  g.and_(ecx, ~3u);
  g.lea(r8, ptr[rip + far]);
  jump_far(g, j.far_arm);
  later.push_back([this, &far] {
    g.L(far);
    refill_at_r15();
  });
  handler_later(slow, op, a);
  g.L(not_taken);
  // (the loaded registers went to the state on the taken way only)
  r15_stale = a + 12;
  static_next = true;
  return true;
}

// Anything not made inline: the interpreter's handler.
void Builder::emit_handler(unsigned k) {
  const uint32_t op = ops[k];
  write_back(k);
  call_interpreter(op);
  if (may_store(op)) g.add(qword[rbx + off.gen], 1);
  cache.forget();
  if (infos[k].kind != kStatic) seq_true = false;
  static_next = infos[k].kind == kStatic;
}

// After the last instruction: on to the block of the next one, found as
// the dispatcher finds it, while the core is in ARM state and runs
// directly from a page.
void Builder::emit_end() {
  flush_cycles();
  cache.write_back();
  count_to(n);
  const uint32_t next = next_addr;
  if (static_next && starts_block(next))
    link_to(next, seq_true);  // r[15] left behind
  else
    sync_r15();
  g.L(dispatch);
  g.jmp(j.shared_dispatch, near);

  if (checked_gen) {
    g.L(full_compare);
    compare_words();
    g.mov(rax, qword[rbx + off.gen]);
    g.mov(qword[reach(g, s, checked_gen)], rax);
    g.jmp(body, near);
  }
}

// The entry where the first fetch's cost is read from the state: the
// checks, then the fetch less the S cycles the body adds, then the body.
void Builder::emit_entry(Xbyak::Label& entry_exit) {
  g.L(inner_label);
  if (uint64_t bound = segment_bound(0)) {
    g.lea(rax, ptr[r12 + static_cast<int32_t>(bound)]);
    g.cmp(rax, qword[rbx + off.target]);
  } else {
    g.cmp(r12, qword[rbx + off.target]);
  }
  g.jae(entry_exit, near);
  if (!checked_gen) {
    compare_words();
  } else {
    g.mov(rax, qword[rbx + off.gen]);
    g.cmp(qword[reach(g, s, checked_gen)], rax);
    g.jne(full_compare, near);
  }
  g.L(body);
  g.movzx(eax, byte[rbx + off.seq]);
  g.movzx(eax, byte[rbx + rax + off.code_cost]);
  g.lea(r12, ptr[r12 + rax - static_cast<int32_t>(cost_s)]);
  g.mov(byte[rbx + off.seq], 1);
  g.jmp(after_first_fetch, near);
  if (checked_gen) {
    // The sequential entry's compare: this one's, then its fetch as seq says.
    g.L(seq_mismatch);
    g.mov(byte[rbx + off.seq], 1);
    g.jmp(full_compare, near);
  }
}

// The words compared on entry, after the code.
void Builder::emit_words() {
  if (words.size() > 2) {
    g.align(4);
    g.L(words_label);
    for (uint32_t w : words) g.dd(w);
  }
}

}  // namespace

// The compare of a block's words with their copy; the call of a handler
// (in rax, its word in esi) with the cycle counter
// written to the bus and read back; and the refill of a single transfer's
// site (in rcx) for the address in eax, by direction and width. A refill
// keeps rax, rcx, r9 and r10 and answers in r8d: 0 the site is filled for
// the address (the access goes through it), 1 the access takes its
// handler (an address not aligned to its width, or the fast path does not
// reach it), 2 a store into a page with translations (the site stays
// empty; rdx is the page's host address, r11 the cost).
void Jit::emit_shared_paths() {
  const auto near = Xbyak::CodeGenerator::T_NEAR;
  Gen& g = gen;
  // The compare of a block's words (rdx) with its copy (rcx), r8d of them:
  // ZF set if all are the same.
  g.align(16);
  compare_words = g.getCurr();
  {
    Xbyak::Label next, out;
    g.L(next);
    g.mov(eax, dword[rdx]);
    g.cmp(eax, dword[rcx]);
    g.jne(out);
    g.add(rdx, 4);
    g.add(rcx, 4);
    g.dec(r8d);
    g.jnz(next);
    g.L(out);
    g.ret();
  }
  g.align(16);
  call_thunk = g.getCurr();
  g.sub(rsp, 8);  // the stack as the ABI wants it at the call
  g.lea(rdi, ptr[rbx - kStateBias]);
  g.mov(rcx, reinterpret_cast<uintptr_t>(&s.bus.cycles));
  g.mov(qword[rcx], r12);
  g.mov(qword[rbx + off.insns], r15);
  g.call(rax);
  g.mov(rcx, reinterpret_cast<uintptr_t>(&s.bus.cycles));
  g.mov(r12, qword[rcx]);
  g.mov(r15, qword[rbx + off.insns]);
  g.add(rsp, 8);
  g.ret();
  const Bus& bus = s.bus;
  for (unsigned store = 0; store < 2; ++store)
    for (unsigned width = 0; width < 3; ++width) {
      const bool l = !store;
      const uint32_t am = width == 2 ? 3 : width == 1 ? 1 : 0;
      Xbyak::Label slow, code;
      g.align(16);
      xfer_fill[store][width] = g.getCurr();
      if (am) {
        g.test(eax, am);
        g.jnz(slow, near);
      }
      g.mov(r11d, eax);
      g.shr(r11d, Bus::kPageBits);
      g.mov(rdx, reinterpret_cast<uintptr_t>(l ? bus.read_table() : bus.write_table()));
      g.mov(rdx, qword[rdx + r11 * 8]);
      g.test(rdx, rdx);
      g.jz(slow, near);
      // The cost, from the page's timing ([data][non-seq][width]), with a
      // load's I cycle.
      auto cost = [&] {
        g.mov(r8, reinterpret_cast<uintptr_t>(bus.timing_table()));
        g.movzx(r11d, byte[r8 + r11]);
        g.lea(r11, ptr[r11 + r11 * 2]);
        g.mov(r8, reinterpret_cast<uintptr_t>(bus.timings()));
        g.movzx(r11d, byte[r8 + r11 * 4 + width]);
        if (l) g.inc(r11d);
      };
      if (store) {
        // A page with translations: its stores always come here.
        g.mov(r8, reinterpret_cast<uintptr_t>(pages));
        g.cmp(qword[r8 + r11 * 8], 0);
        g.jne(code, near);
      }
      cost();
      g.mov(qword[rcx + 8], r11);
      g.mov(r11d, eax);
      g.and_(r11d, ~Bus::kPageMask);
      g.mov(dword[rcx], r11d);
      g.sub(rdx, r11);
      g.mov(qword[rcx + 16], rdx);
      g.xor_(r8d, r8d);
      g.ret();
      g.L(slow);
      g.mov(r8d, 1);
      g.ret();
      if (store) {
        g.L(code);
        cost();
        g.mov(r8d, 2);
        g.ret();
      }
    }
}

Block* Jit::translate(uint32_t addr) {
  auto t0 = std::chrono::steady_clock::now();
  if (gen.getSize() + kBlockRoom > code_size) {  // make_room() made room: not reached
    flush();
    ++stats.flushes;
  }
  if (gen.getSize() == 0) {  // a fresh buffer (make_room() emits these first)
    emit_shared();
    emit_shared_paths();
    shared_end = gen.getSize();
  }
  slot(addr);  // the page's table, which inline BX reads (after a flush too)
  Builder b(*this, addr);
  b.decode();
  path = b.at;
  Gen& g = gen;
  g.align(16);

  // The entry where the first fetch is known to be sequential (a link
  // from a taken branch or a fall-through) runs into the body; the other
  // one, out of line, charges the fetch as seq says and jumps in.
  const uint8_t* inner_seq = g.getCurr();
  g.L(b.inner_seq_label);
  b.segment_check(0);
  // The same check for the other entry, emitted out of line with the
  // state as it is here.
  Xbyak::Label& entry_exit = b.exit_before(0, 0);
  if (b.words.size() <= 2) {
    b.compare_words();
  } else {
    b.checked_gen = &checked.emplace_back(~uint64_t(0));
    g.mov(rax, qword[rbx + off.gen]);
    g.cmp(qword[reach(g, s, b.checked_gen)], rax);
    g.jne(b.seq_mismatch, near);
  }
  b.seq_true = true;  // the fetch's S cycles added with the rest

  b.find_flags_needed();
  for (unsigned k = 0; k < b.n; ++k) {
    b.fetch(k);
    if (b.emit_inline_dp(k) || b.emit_inline_psr(k) || b.emit_inline_mul(k) || b.emit_inline_xfer(k) ||
        b.emit_branch(k) || b.emit_bx(k) || b.emit_ldm_pc(k))
      continue;
    b.emit_handler(k);
  }
  b.emit_end();
  to_cold(b.n);
  g.align(16);
  const uint8_t* inner = g.getCurr();
  b.emit_entry(entry_exit);
  b.emit_slow_paths();
  b.emit_exits();
  b.emit_words();
  to_hot();
  Block* made = b.finish(inner, inner_seq);
  stats.translate_seconds += std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  return made;
}

}  // namespace vboard::cpu

#endif  // EV40_HAVE_FAST_ENGINE
