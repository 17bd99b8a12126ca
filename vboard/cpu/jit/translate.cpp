// The fast engine's translation of one block: decode up to the block's
// end, then each instruction inline (by class, emit.h) or as a call of the
// interpreter's handler, then the block's exits and out-of-line paths.

#if defined(EV40_HAVE_FAST_ENGINE)

#include <chrono>
#include <cstring>
#include <deque>
#include <functional>
#include <vector>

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

// One exit of a block: back to the dispatcher before instruction `count`,
// with r[15] written first where inline code left it behind.
struct Exit {
  Xbyak::Label label;
  unsigned count;  // instructions of the block done, of which `counted` are in the state's count
  unsigned counted;
  int result;
  uint32_t r15;  // 0: r[15] is up to date
  std::vector<std::pair<int, int>> regs;  // cached guest registers to write back
  bool seq0 = false;  // clear seq (after an inline transfer that left it)
};

// An inline transfer's slow path, out of line: the handler, with r[15] as
// it expects.
struct Slow {
  Xbyak::Label label, back;
  Xbyak::Label* clean;  // exit with the state as the handler left it
  uint32_t op, a;
  unsigned uncounted;  // instructions before it not yet in the count
  std::vector<std::pair<int, int>> dirty, reload;
};

// What the emission of one block keeps as it goes.
struct Builder {
  Builder(Jit& jit, uint32_t at)
      : j(jit),
        s(jit.s),
        off(jit.off),
        g(jit.gen),
        addr(at),
        page_base(at & ~Bus::kPageMask),
        page(at >> Bus::kPageBits),
        host(jit.s.code_host + (at & Bus::kPageMask)),
        cost_n(jit.s.code_cost[0][0]),
        cost_s(jit.s.code_cost[0][1]),
        fetch_max(cost_n > cost_s ? cost_n : cost_s),
        cache(jit.gen, jit.off),
        xc{jit.gen, jit.off, cache, jit.s.bus, &jit.s.bus.writes, jit.sites, jit.store_sites, jit.pages, xfer_labels, later} {}

  Jit& j;
  St& s;
  const Offsets& off;
  Gen& g;
  const uint32_t addr, page_base, page;
  const uint8_t* host;
  const uint32_t cost_n, cost_s, fetch_max;
  std::vector<uint32_t> ops;
  std::vector<Info> infos;
  unsigned n = 0;

  std::deque<Exit> exits;
  RegCache cache;
  std::deque<Xbyak::Label> xfer_labels;
  std::vector<std::function<void()>> later;
  XferCtx xc;
  std::deque<Slow> slows;
  std::vector<uint64_t*> own_cells;
  Xbyak::Label epilogue, stale, dispatch, inner_label, inner_seq_label, after_first_fetch, full_compare, body;
  uint64_t* checked_gen = nullptr;
  // r15_stale: the address + 8 that r[15] should hold, if inline code
  // has not written it.
  uint32_t r15_stale = 0;
  // Instructions of this block already in the state's count: a handler
  // (and a hook or device it calls) sees the count as the interpreter has
  // it, the instructions before this one.
  unsigned counted = 0;
  // Fetch costs of inline instructions not yet added to the counter: every
  // place that reads it or leaves the block's straight line adds them.
  uint32_t pending = 0;
  bool seq0_at_check = false;  // the next segment check follows an inline transfer that left seq set
  // seq: true if known to be set (after an instruction without a data
  // access), else read from the state.
  bool seq_true = false, seq_false = false;
  // The last instruction goes on to the next address unless it branched
  // (inline code and handlers that never write PC or leave the page).
  bool static_next = false;
  // The flags each inline data processing instruction must write.
  std::vector<unsigned> flags_needed;

  void decode();
  void find_flags_needed();
  void count_to(unsigned k) {
    if (k > counted) g.add(qword[rbx + off.insns], k - counted);
    counted = k;
  }
  Xbyak::Label& exit_with(unsigned k, int result, uint32_t r15) {
    exits.push_back(Exit{Xbyak::Label(), k, counted, result, r15, cache.dirty()});
    return exits.back().label;
  }
  Xbyak::Label& exit_before(unsigned k, int result) { return exit_with(k, result, r15_stale); }
  void flush_cycles() {
    if (pending) g.add(r12, pending);
    pending = 0;
  }
  void sync_r15() {
    if (r15_stale) g.mov(dword[rbx + off.r[15]], r15_stale);
    r15_stale = 0;
  }
  // Everything the inline code holds back written to the state, as a
  // handler or another block expects it.
  void write_back(unsigned k) {
    sync_r15();
    flush_cycles();
    cache.write_back();
    count_to(k);
  }
  void call_interpreter(uint32_t op);
  void link_to(uint32_t target, bool seq);
  uint64_t segment_bound(unsigned i) const;
  void segment_check(unsigned i);
  void compare_words();
  void fetch(unsigned k);
  // Each emits instruction k if it takes that form, and says whether it did.
  bool emit_inline_dp(unsigned k);
  bool emit_inline_psr(unsigned k);
  bool emit_inline_mul(unsigned k);
  bool emit_inline_xfer(unsigned k);
  bool emit_branch(unsigned k);
  bool emit_bx(unsigned k);
  void emit_handler(unsigned k);
  void emit_end();
  void emit_seq_entry(Xbyak::Label& seq_entry_exit);
  void emit_slow_paths();
  void emit_exits();
  Block* finish(const uint8_t* inner, const uint8_t* inner_seq);
};

// Decode: up to the first block ender, the cap, or the page's last two
// words (whose prefetch would leave the page).
void Builder::decode() {
  const uint32_t page_end = page_base + Bus::kPageSize - 8;
  for (uint32_t a = addr; a < page_end && ops.size() < kMaxBlock; a += 4) {
    uint32_t op;
    std::memcpy(&op, host + (a - addr), 4);
    Info inf = classify(op);
    ops.push_back(op);
    infos.push_back(inf);
    if (inf.kind == kEnd) break;
  }
  n = static_cast<unsigned>(ops.size());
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

// The interpreter's handler of `op` (its condition included), called with
// the cycle counter as the bus's around it. The one way every path of a
// block falls back on the interpreter.
void Builder::call_interpreter(uint32_t op) {
  g.mov(rdi, rbx);
  g.mov(esi, op);
  g.mov(rax, reinterpret_cast<uintptr_t>(arm_handler(op)));
  g.mov(rcx, reinterpret_cast<uintptr_t>(&s.bus.cycles));
  g.mov(qword[rcx], r12);
  g.call(rax);
  g.mov(rcx, reinterpret_cast<uintptr_t>(&s.bus.cycles));
  g.mov(r12, qword[rcx]);
}

// A jump to the block at `target` (this page, where blocks may start),
// with the state written back.
// `seq`: the state's seq is known to be set, so the target's first
// fetch costs its S cycle.
void Builder::link_to(uint32_t target, bool seq) {
  Block* t = j.pages[page] ? j.pages[page][(target & Bus::kPageMask) >> 2] : nullptr;
  if (target == addr) {
    g.jmp(seq ? inner_seq_label : inner_label, near);
  } else if (t) {
    g.mov(rax, reinterpret_cast<uintptr_t>(seq ? t->inner_seq : t->inner));
    g.jmp(rax);
  } else {
    uint64_t* c = &j.cells.emplace_back(0);
    own_cells.push_back(c);
    j.waiting[target].push_back({c, seq});
    g.mov(rax, reinterpret_cast<uintptr_t>(c));
    g.jmp(qword[rax]);
  }
}

// The worst case of i .. j-1, where j is the first instruction from i on
// whose cost is not bounded (or the last of the block).
uint64_t Builder::segment_bound(unsigned i) const {
  uint64_t bound = 0;
  for (unsigned k = i; k + 1 < n && infos[k].kind == kStatic; ++k) bound += fetch_max + infos[k].internal;
  return bound;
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
  exits.back().seq0 = seq0_at_check;
}

// The words the block was made from, compared with memory unless they
// were found unchanged in the current code generation.
void Builder::compare_words() {
  g.mov(rdx, reinterpret_cast<uintptr_t>(host));
  for (unsigned k = 0; k < n; k += 2) {
    if (k + 1 < n) {
      g.mov(rax, uint64_t(ops[k]) | (uint64_t(ops[k + 1]) << 32));
      g.cmp(qword[rdx + 4 * k], rax);
    } else {
      g.cmp(dword[rdx + 4 * k], ops[k]);
    }
    g.jne(stale, near);
  }
}

// Instruction k's fetch (its first cycle), and before it, after a load,
// the checks that the block may go on.
void Builder::fetch(unsigned k) {
  if (k > 0 && infos[k - 1].kind == kLoad) {
    // Still direct from this page, no exception taken (an inline
    // transfer's slow path looks at that itself), cycles below the
    // target with room for the segment.
    if (!xfer_inline(ops[k - 1])) {
      g.mov(rax, uint64_t(page_base));
      g.cmp(qword[rbx + off.fast_base], rax);
      g.jne(exit_before(k, 1), near);
    }
    segment_check(k);
    seq0_at_check = false;
  }
  if (seq_true) {
    pending += cost_s;
  } else if (seq_false) {
    pending += cost_n;
    g.mov(byte[rbx + off.seq], 1);
    seq_true = true;
    seq_false = false;
  } else {
    g.movzx(eax, byte[rbx + off.seq]);
    g.movzx(eax, byte[rbx + rax + off.code_cost]);
    g.add(r12, rax);
    g.mov(byte[rbx + off.seq], 1);
    if (k == 0) g.L(after_first_fetch);
    seq_true = true;
  }
}

bool Builder::emit_inline_dp(unsigned k) {
  const uint32_t op = ops[k], cond = op >> 28, a = addr + 4 * k;
  if (infos[k].kind != kStatic || !dp_inline(op)) return false;
  Xbyak::Label skip;
  if (cond != 0xe) {
    const unsigned opc = (op >> 21) & 15;
    const bool compare = opc >= 8 && opc <= 11;
    preload(cache, {compare ? 15u : (op >> 12) & 15, (opc == 13 || opc == 15) ? 15u : (op >> 16) & 15,
                    ((op >> 25) & 1) ? 15u : op & 15, reg_shift(op) ? (op >> 8) & 15 : 15u});
  }
  jump_unless(g, off, cond, skip);
  emit_dp(g, off, cache, op, a + 8, flags_needed[k]);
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

// MRS of the CPSR; MSR of the flags field alone.
bool Builder::emit_inline_psr(unsigned k) {
  const uint32_t op = ops[k], cond = op >> 28, a = addr + 4 * k;
  if (cond == 0xf) return false;
  Xbyak::Label skip;
  if ((op & 0x0fff0fff) == 0x010f0000 && ((op >> 12) & 15) != 15) {
    if (cond != 0xe) preload(cache, {(op >> 12) & 15});
    jump_unless(g, off, cond, skip);
    emit_mrs(g, off, cache, op);
  } else if (msr_flags(op)) {
    if (cond != 0xe && !((op >> 25) & 1)) preload(cache, {op & 15});
    jump_unless(g, off, cond, skip);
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
  const uint32_t op = ops[k], cond = op >> 28, a = addr + 4 * k;
  if (infos[k].kind != kStatic || !mul_inline(op)) return false;
  Xbyak::Label skip;
  if (cond != 0xe) preload(cache, {(op >> 16) & 15, (op >> 12) & 15, (op >> 8) & 15, op & 15});
  jump_unless(g, off, cond, skip);
  emit_mul(g, off, cache, op);
  g.L(skip);
  r15_stale = a + 12;
  static_next = true;
  return true;
}

bool Builder::emit_inline_xfer(unsigned k) {
  const uint32_t op = ops[k], cond = op >> 28, a = addr + 4 * k;
  if (!xfer_inline(op)) return false;
  flush_cycles();
  // What it writes leaves the cache; both paths write the state.
  const unsigned rn = (op >> 16) & 15, rd = (op >> 12) & 15;
  if (bdt_inline(op)) {
    if ((op >> 20) & 1)
      for (unsigned r = 0; r < 15; ++r)
        if (op & (1u << r)) cache.evict(r);
    if ((op >> 21) & 1) cache.evict(rn);
  } else {
    if ((op >> 20) & 1) cache.evict(rd);
    if ((!((op >> 24) & 1) || ((op >> 21) & 1)) && rn != 15) cache.evict(rn);
  }
  slows.push_back(
      Slow{Xbyak::Label(), Xbyak::Label(), nullptr, op, a, k - counted, cache.dirty(), cache.cached_caller_saved()});
  Slow& sl = slows.back();
  sl.clean = &exit_with(k + 1, 1, 0);  // after the stub took its count back
  exits.back().regs.clear();
  Xbyak::Label skip;
  jump_unless(g, off, cond, skip);
  r15_stale = 0;  // both paths write it
  Xbyak::Label& hit = exit_with(k + 1, 1, a + 12);
  exits.back().seq0 = true;
  xc.seq_later = cond == 0xe && k + 1 < n;
  seq0_at_check = xc.seq_later;
  if (bdt_inline(op))
    emit_bdt(xc, op, a, sl.label);
  else if (hdt_inline(op))
    emit_hdt(xc, op, a, sl.label, hit, addr, addr + 4 * n);
  else if (!emit_sdt(xc, op, a, sl.label, hit, addr, addr + 4 * n))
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
  const uint32_t op = ops[k], cond = op >> 28, a = addr + 4 * k;
  if (((op >> 25) & 7) != 5 || cond == 0xf) return false;
  const uint32_t off24 = static_cast<uint32_t>(static_cast<int32_t>(op << 8) >> 6);
  const uint32_t target = a + 8 + off24;
  if ((target >> Bus::kPageBits) != page || (target & Bus::kPageMask) >= Bus::kPageSize - 8) return false;
  Xbyak::Label not_taken, slow;
  write_back(k);
  jump_unless(g, off, cond, not_taken);
  g.cmp(dword[rbx + off.code_page], page);
  g.jne(slow, near);
  g.cmp(dword[rbx + off.slots_page], page);
  g.jne(slow, near);
  if ((op >> 24) & 1) g.mov(dword[rbx + off.r[14]], a + 4);
  g.mov(byte[rbx + off.pabort_pending], 0);
  g.add(r12, cost_n + cost_s);
  g.mov(dword[rbx + off.r[15]], target + 8);
  g.add(qword[rbx + off.insns], 1);
  link_to(target, true);
  g.L(slow);
  g.mov(dword[rbx + off.r[15]], a + 8);
  call_interpreter(op);
  g.add(qword[rbx + off.insns], 1);
  g.jmp(dispatch, near);
  g.L(not_taken);
  r15_stale = a + 12;
  static_next = true;
  return true;
}

// BX to ARM code in this page (returns, mostly): the refill from the
// cached code page, then on to the target's block if there is one; to
// Thumb code in this page likewise. Anything else (another page) takes
// the handler.
bool Builder::emit_bx(unsigned k) {
  const uint32_t op = ops[k], cond = op >> 28, a = addr + 4 * k;
  if ((op & 0x0ffffff0) != 0x012fff10 || cond == 0xf || (op & 15) == 15) return false;
  Xbyak::Label not_taken, slow;
  write_back(k);
  jump_unless(g, off, cond, not_taken);
  cache.load(ecx, op & 15);
  Xbyak::Label thumb;
  g.test(cl, 1);
  g.jnz(thumb, near);
  g.and_(ecx, ~3u);
  g.mov(eax, ecx);
  g.xor_(eax, page_base);
  g.cmp(eax, Bus::kPageSize - 8);  // in the page, not its last two words
  g.ja(slow, near);
  g.cmp(dword[rbx + off.code_page], page);
  g.jne(slow, near);
  g.cmp(dword[rbx + off.slots_page], page);
  g.jne(slow, near);
  g.mov(byte[rbx + off.pabort_pending], 0);
  g.add(r12, cost_n + cost_s);
  g.lea(eax, ptr[ecx + 8]);
  g.mov(dword[rbx + off.r[15]], eax);
  g.add(qword[rbx + off.insns], 1);
  g.and_(ecx, Bus::kPageMask);
  g.mov(rax, reinterpret_cast<uintptr_t>(j.pages[page]));  // there for as long as this code
  g.mov(rax, qword[rax + rcx * 2]);
  g.test(rax, rax);
  g.jz(dispatch, near);
  g.jmp(qword[rax + offsetof(Block, inner_seq)]);
  g.L(thumb);  // to Thumb code in this page (thumb_translate.cpp)
  emit_bx_to_thumb(g, j, slow);
  g.L(slow);
  g.mov(dword[rbx + off.r[15]], a + 8);
  call_interpreter(op);
  g.add(qword[rbx + off.insns], 1);
  g.jmp(dispatch, near);
  g.L(not_taken);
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
  write_back(n);
  const uint32_t next = addr + 4 * n;
  if (static_next && (next >> Bus::kPageBits) == page && (next & Bus::kPageMask) < Bus::kPageSize - 8)
    link_to(next, seq_true);
  g.L(dispatch);
  g.jmp(j.shared_dispatch, near);

  if (checked_gen) {
    g.L(full_compare);
    compare_words();
    g.mov(rax, qword[rbx + off.gen]);
    g.mov(rcx, reinterpret_cast<uintptr_t>(checked_gen));
    g.mov(qword[rcx], rax);
    g.jmp(body, near);
  }
}

// The entry where the first fetch is known to be sequential.
void Builder::emit_seq_entry(Xbyak::Label& seq_entry_exit) {
  g.L(inner_seq_label);
  Xbyak::Label seq_body;
  if (uint64_t bound = segment_bound(0)) {
    g.lea(rax, ptr[r12 + static_cast<int32_t>(bound)]);
    g.cmp(rax, qword[rbx + off.target]);
  } else {
    g.cmp(r12, qword[rbx + off.target]);
  }
  g.jae(seq_entry_exit, near);
  if (!checked_gen) {
    compare_words();
  } else {
    g.mov(rax, qword[rbx + off.gen]);
    g.mov(rcx, reinterpret_cast<uintptr_t>(checked_gen));
    g.cmp(qword[rcx], rax);
    g.je(seq_body, near);
    compare_words();
    g.mov(rax, qword[rbx + off.gen]);
    g.mov(rcx, reinterpret_cast<uintptr_t>(checked_gen));
    g.mov(qword[rcx], rax);
  }
  g.L(seq_body);
  g.add(r12, cost_s);
  g.jmp(after_first_fetch, near);
}

void Builder::emit_slow_paths() {
  for (auto& emit : later) emit();
  for (Slow& sl : slows) {
    g.L(sl.label);
    cache.store(sl.dirty);
    g.mov(dword[rbx + off.r[15]], sl.a + 8);
    if (sl.uncounted) g.add(qword[rbx + off.insns], sl.uncounted);
    call_interpreter(sl.op);
    if (sl.uncounted) g.sub(qword[rbx + off.insns], sl.uncounted);
    if (!((sl.op >> 20) & 1)) {
      // A store (a block store across pages among them) may have changed
      // this block's own words: leave, with the state as the handler left it.
      g.add(qword[rbx + off.gen], 1);
      g.jmp(*sl.clean, near);
      continue;
    }
    // An exception, a device that wants a look, or the end of direct
    // execution: leave with the state as the handler left it.
    g.cmp(qword[rbx + off.target], 0);
    g.je(*sl.clean, near);
    g.mov(rax, uint64_t(page_base));
    g.cmp(qword[rbx + off.fast_base], rax);
    g.jne(*sl.clean, near);
    cache.reload(sl.reload);
    g.jmp(sl.back, near);
  }
}

void Builder::emit_exits() {
  for (Exit& e : exits) {
    g.L(e.label);
    cache.store(e.regs);
    if (e.seq0) g.mov(byte[rbx + off.seq], 0);
    if (e.r15) g.mov(dword[rbx + off.r[15]], e.r15);
    if (e.count > e.counted) g.add(qword[rbx + off.insns], e.count - e.counted);
    g.mov(eax, e.result);
    g.jmp(epilogue, near);
  }
  g.L(stale);
  g.mov(eax, 2);
  g.L(epilogue);
  g.jmp(j.shared_epilogue, near);
}

// The block's links made: its own cells to the shared look-up, the blocks
// waiting for this one to it.
Block* Builder::finish(const uint8_t* inner, const uint8_t* inner_seq) {
  for (uint64_t* c : own_cells) *c = reinterpret_cast<uintptr_t>(j.shared_dispatch);
  if (auto w = j.waiting.find(addr); w != j.waiting.end()) {
    for (auto [c, seq] : w->second) *c = reinterpret_cast<uintptr_t>(seq ? inner_seq : inner);
    j.waiting.erase(w);
  }
  j.blocks.push_back(Block{inner, inner_seq});
  ++j.stats.blocks;
  j.stats.instructions += n;
  j.stats.code_bytes = g.getSize();
  return &j.blocks.back();
}

}  // namespace

Block* Jit::translate(uint32_t addr) {
  auto t0 = std::chrono::steady_clock::now();
  if (gen.getSize() + kBlockRoom > code_size) {  // make_room() said yes
    flush();
    ++stats.flushes;
    flushed_at = s.insns;
    translated_at_flush = stats.instructions;
  }
  if (gen.getSize() == 0) emit_shared();  // a fresh buffer
  slot(addr);  // the page's table, which inline BX reads (after a flush too)
  Builder b(*this, addr);
  b.decode();
  Gen& g = gen;
  g.align(16);

  const uint8_t* inner = g.getCurr();
  g.L(b.inner_label);
  b.segment_check(0);
  // The same check for the entry with a sequential first fetch, emitted
  // out of line with the state as it is here.
  Xbyak::Label& seq_entry_exit = b.exit_before(0, 0);
  if (b.n <= 2) {
    b.compare_words();
  } else {
    b.checked_gen = &checked.emplace_back(~uint64_t(0));
    g.mov(rax, qword[rbx + off.gen]);
    g.mov(rcx, reinterpret_cast<uintptr_t>(b.checked_gen));
    g.cmp(qword[rcx], rax);
    g.jne(b.full_compare, near);
  }
  g.L(b.body);

  b.find_flags_needed();
  for (unsigned k = 0; k < b.n; ++k) {
    b.fetch(k);
    if (b.emit_inline_dp(k) || b.emit_inline_psr(k) || b.emit_inline_mul(k) || b.emit_inline_xfer(k) ||
        b.emit_branch(k) || b.emit_bx(k))
      continue;
    b.emit_handler(k);
  }
  b.emit_end();
  const uint8_t* inner_seq = g.getCurr();
  b.emit_seq_entry(seq_entry_exit);
  b.emit_slow_paths();
  b.emit_exits();
  Block* made = b.finish(inner, inner_seq);
  stats.translate_seconds += std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  return made;
}

}  // namespace vboard::cpu

#endif  // EV40_HAVE_FAST_ENGINE
