// The fast engine's translation of a block of Thumb code. Most Thumb
// instructions are an ARM instruction in short form: each inline one is
// rewritten as its ARM equivalent (thumb_arm_form) and emitted by the ARM
// emitters (emit.h), with PC as Thumb reads it; branches in the page are
// emitted here; everything else calls the interpreter's Thumb handler. The
// block's shape (segments, exits, the words compared on entry, links) is
// the ARM block's (translate.cpp), with halfwords and Thumb's fetch costs.

#if defined(EV40_HAVE_FAST_ENGINE)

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
#include "vboard/cpu/jit/thumb_classify.h"
#include "vboard/cpu/jit/thumb_emit.h"
#include "vboard/cpu/ops.h"

namespace vboard::cpu {

using namespace x64;

namespace {

constexpr auto near = Xbyak::CodeGenerator::T_NEAR;
constexpr uint32_t kPageEnd = Bus::kPageSize - 4;  // a block starts below: its two halfwords in the page

struct ThumbBuilder : BlockBase {
  ThumbBuilder(Jit& jit, uint32_t at) : BlockBase(jit, at, true) {}

  std::vector<uint32_t> ops;
  std::vector<ThumbForm> forms;
  bool seq0_at_check = false;
  uint32_t at(unsigned k) const { return addr + 2 * k; }
  void decode();
  void find_flags_needed();
  uint64_t segment_bound(unsigned i) const;
  void segment_check(unsigned i);
  void compare_words();
  void fetch(unsigned k);
  bool emit_inline_static(unsigned k);
  bool emit_inline_xfer(unsigned k);
  bool emit_branch(unsigned k);
  bool emit_far_branch(unsigned k, uint32_t target);
  bool emit_bx(unsigned k);
  bool emit_pop_pc(unsigned k);
  void emit_handler(unsigned k);
  void emit_end();
  void emit_seq_entry(Xbyak::Label& seq_entry_exit);
};

// Up to the first block ender, the cap, or the page's last two halfwords.
void ThumbBuilder::decode() {
  for (uint32_t a = addr; a < page_base + kPageEnd && ops.size() < kMaxBlock; a += 2) {
    uint16_t op;
    std::memcpy(&op, host + (a - addr), 2);
    ThumbForm f = thumb_form(op, a);
    ops.push_back(op);
    forms.push_back(f);
    if (f.kind == kEnd) break;
  }
  n = static_cast<unsigned>(ops.size());
}

// As for ARM blocks: the flags each inline data processing instruction
// must write are those read before another writes them.
void ThumbBuilder::find_flags_needed() {
  flags_needed.assign(n, kFlagsAll);
  unsigned live = kFlagsAll;
  for (unsigned k = n; k-- > 0;) {
    const uint32_t arm = forms[k].arm;
    if (forms[k].kind != kStatic || !arm || !dp_inline(arm)) {
      live = kFlagsAll;
      continue;
    }
    const unsigned w = dp_writes(arm);
    flags_needed[k] = w & live;
    live &= ~w;  // every Thumb data processing instruction is unconditional
    live |= dp_reads(arm);
  }
}

uint64_t ThumbBuilder::segment_bound(unsigned i) const {
  uint64_t bound = 0;
  for (unsigned k = i; k + 1 < n && forms[k].kind == kStatic; ++k) bound += fetch_max + forms[k].internal;
  return bound;
}

void ThumbBuilder::segment_check(unsigned i) {
  if (uint64_t bound = segment_bound(i)) {
    g.lea(rax, ptr[r12 + static_cast<int32_t>(bound)]);
    g.cmp(rax, qword[rbx + off.target]);
  } else {
    g.cmp(r12, qword[rbx + off.target]);
  }
  g.jae(exit_before(i, i ? 1 : 0), near);
  exits.back().seq0 = seq0_at_check;
}

// The halfwords the block was made from, four at a time.
void ThumbBuilder::compare_words() {
  g.mov(rdx, reinterpret_cast<uintptr_t>(host));
  unsigned k = 0;
  for (; k + 4 <= n; k += 4) {
    uint64_t v = 0;
    for (unsigned i = 0; i < 4; ++i) v |= uint64_t(ops[k + i]) << (16 * i);
    g.mov(rax, v);
    g.cmp(qword[rdx + 2 * k], rax);
    g.jne(stale, near);
  }
  if (k + 2 <= n) {
    g.cmp(dword[rdx + 2 * k], ops[k] | (ops[k + 1] << 16));
    g.jne(stale, near);
    k += 2;
  }
  if (k < n) {
    g.movzx(eax, word[rdx + 2 * k]);
    g.cmp(eax, ops[k]);
    g.jne(stale, near);
  }
}

void ThumbBuilder::fetch(unsigned k) {
  if (k > 0 && forms[k - 1].kind == kLoad) {
    segment_check(k);  // every transfer here is inline: its slow path looks at the rest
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
    g.movzx(eax, byte[rbx + rax + off.code_cost + 2]);  // code_cost[1][seq]
    g.add(r12, rax);
    g.mov(byte[rbx + off.seq], 1);
    if (k == 0) g.L(after_first_fetch);
    seq_true = true;
  }
}

// Data processing, multiplies and the BL prefix: no memory access, no
// condition.
bool ThumbBuilder::emit_inline_static(unsigned k) {
  const ThumbForm& f = forms[k];
  if (f.kind != kStatic) return false;
  const uint32_t a = at(k);
  if (f.bl_hi) {
    g.mov(cache.write(14), f.bl_hi_lr);
  } else if (dp_inline(f.arm)) {
    emit_dp(g, off, cache, f.arm, f.pc, flags_needed[k]);
    if (reg_shift(f.arm)) pending += 1;  // the I cycle of a shift by register
  } else if (mul_inline(f.arm)) {
    emit_mul(g, off, cache, f.arm);
  } else {
    return false;
  }
  r15_stale = a + 6;
  static_next = true;
  return true;
}

bool ThumbBuilder::emit_inline_xfer(unsigned k) {
  const ThumbForm& f = forms[k];
  const uint32_t op = f.arm, a = at(k);
  if (f.kind != kLoad || !xfer_inline(op)) return false;
  flush_cycles();
  const unsigned rn = (op >> 16) & 15, rd = (op >> 12) & 15;
  if (bdt_inline(op)) {
    if ((op >> 20) & 1)
      for (unsigned r = 0; r < 15; ++r)
        if (op & (1u << r)) cache.evict(r);
    if ((op >> 21) & 1) cache.evict(rn);
  } else {
    if ((op >> 20) & 1) cache.evict(rd);
  }
  // (the segment that follows is looked at by its first fetch)
  slows.push_back(Slow{Xbyak::Label(), Xbyak::Label(), nullptr, ops[k], op, a, k - counted, cache.dirty(),
                       cache.cached_caller_saved(), 0, false});
  Slow& sl = slows.back();
  sl.clean = &exit_with(k + 1, 1, 0);
  exits.back().regs.clear();
  r15_stale = 0;  // both paths write it
  Xbyak::Label& hit = exit_with(k + 1, 1, a + 6);
  exits.back().seq0 = true;
  xc.seq_later = k + 1 < n;
  seq0_at_check = xc.seq_later;
  // The ARM emitters take the instruction's address as ARM code has it,
  // PC 8 ahead: for r[15] (a + 4) and the prefetched halfwords the
  // interpreter guards, a - 4; for a PC-relative load, where Thumb's PC
  // (word-aligned) lands.
  const uint32_t arm_a = f.pc - 8;
  if (bdt_inline(op))
    emit_bdt(xc, op, arm_a, sl.label);
  else if (hdt_inline(op))
    emit_hdt(xc, op, arm_a, sl.label, hit, addr, addr + 2 * n);
  else if (!emit_sdt(xc, op, arm_a, sl.label, hit, addr, addr + 2 * n))
    g.jmp(sl.label, near);
  g.L(sl.back);
  r15_stale = a + 6;
  seq_true = false;
  seq_false = true;
  static_next = true;
  return true;
}

// B, B<cond> and the BL suffix (its prefix just before it) to this page:
// the refill from the cached code page, then on to the target's block.
bool ThumbBuilder::emit_branch(unsigned k) {
  const ThumbForm& f = forms[k];
  if (!f.branch) return false;
  const uint32_t a = at(k);
  uint32_t target = f.target;
  if (f.bl_lo) {
    if (k == 0 || !forms[k - 1].bl_hi) return false;
    target = forms[k - 1].bl_hi_lr + f.target;
  }
  if ((target >> Bus::kPageBits) != page) return emit_far_branch(k, target);
  if ((target & Bus::kPageMask) >= kPageEnd) return false;
  Xbyak::Label not_taken;
  Xbyak::Label& slow = xfer_labels.emplace_back();
  // r[15] left behind, as on ARM links: the target's block knows its
  // address, and the slow path writes it.
  flush_cycles();
  cache.write_back();
  count_to(k);
  if (f.cond != 0xe) jump_unless(g, off, f.cond, not_taken);
  g.cmp(dword[rbx + off.code_page], page);
  g.jne(slow, near);
  if (f.bl_lo) g.mov(dword[rbx + off.r[14]], (a + 2) | 1);
  g.mov(byte[rbx + off.pabort_pending], 0);
  g.add(r12, cost_n + cost_s);
  add_count(g, 1);
  link_to(target, true);
  handler_later(slow, ops[k], a);
  g.L(not_taken);
  r15_stale = a + 6;
  static_next = true;
  return true;
}

// The same to another page whose halfwords the fetch's fast path reaches:
// the interpreter's refill there, then on through that page's table, by
// the shared far jump (its page's look-up done here: the table and the
// refill are there for as long as this code).
bool ThumbBuilder::emit_far_branch(unsigned k, uint32_t target) {
  const ThumbForm& f = forms[k];
  const uint32_t a = at(k);
  if (!s.bus.fetch_host_page(target) || (target & Bus::kPageMask) > Bus::kPageSize - 4) return false;
  j.slot(target, true);
  Xbyak::Label not_taken;
  flush_cycles();
  cache.write_back();
  count_to(k);
  if (f.cond != 0xe) jump_unless(g, off, f.cond, not_taken);
  if (f.bl_lo) g.mov(dword[rbx + off.r[14]], (a + 2) | 1);
  jump_far_known(g, j.far_thumb_known, target, j.pages[target >> Bus::kPageBits], target & Bus::kPageMask);
  g.L(not_taken);
  r15_stale = a + 6;
  static_next = true;
  return true;
}

// BX to Thumb or ARM code (returns, calls through veneers, `bx pc`): the
// far jumps, which refill in the new state as the interpreter does and go
// on through the target page's table. The state changes without a look at
// the loop: the fast engine's loop runs either state's blocks.
bool ThumbBuilder::emit_bx(unsigned k) {
  const uint32_t op = ops[k], a = at(k);
  if (thumb_info(op).cls != ThumbClass::Bx || ((op >> 7) & 1)) return false;  // BX with H1: unpredictable
  const unsigned rm = (op >> 3) & 15;
  Xbyak::Label arm;
  Xbyak::Label& slow = xfer_labels.emplace_back();
  write_back(k);
  if (rm == 15) g.mov(ecx, a + 4);
  else cache.load(ecx, rm);
  g.test(cl, 1);
  g.jz(arm, near);
  emit_bx_to_thumb(g, j, slow);
  g.L(arm);
  g.and_(ecx, ~3u);
  g.lea(r8, ptr[rip + slow]);
  jump_far(g, j.far_arm_from_thumb);
  handler_later(slow, op, a);
  return true;
}

// POP {list, PC}: the loads as an LDMIA SP! (through a transfer site; the
// handler where the fast path does not reach), then the refill from the
// cached code page if the target lies in the page executed directly, else
// the interpreter's refill; then the look-up of the next block.
bool ThumbBuilder::emit_pop_pc(unsigned k) {
  const uint32_t op = ops[k], a = at(k);
  if (thumb_info(op).cls != ThumbClass::PushPop || !((op >> 11) & 1) || !((op >> 8) & 1)) return false;
  Xbyak::Label& slow = xfer_labels.emplace_back();
  Xbyak::Label far;
  write_back(k);
  xc.seq_later = false;  // the load clears seq, the refill sets it
  emit_bdt(xc, 0xe8bd8000u | (op & 0xff), forms[k].pc - 8, slow);
  g.mov(ecx, dword[rbx + off.r[15]]);
  g.and_(ecx, ~1u);
  g.mov(rax, rcx);
  g.sub(rax, qword[rbx + off.fast_base]);
  g.cmp(rax, Bus::kPageSize - 4);
  g.ja(far, near);
  g.mov(eax, ecx);
  g.shr(eax, Bus::kPageBits);
  g.cmp(eax, dword[rbx + off.code_page]);
  g.jne(far, near);
  g.mov(byte[rbx + off.pabort_pending], 0);
  g.movzx(eax, byte[rbx + off.code_cost + 2]);  // code_cost[1][0], [1][1]
  g.add(r12, rax);
  g.movzx(eax, byte[rbx + off.code_cost + 3]);
  g.add(r12, rax);
  g.lea(eax, ptr[ecx + 4]);
  g.mov(dword[rbx + off.r[15]], eax);
  g.mov(byte[rbx + off.seq], 1);
  add_count(g, 1);
  g.jmp(j.thumb_dispatch, near);
  g.L(far);
  refill_at_r15();
  handler_later(slow, op, a);
  return true;
}

void ThumbBuilder::emit_handler(unsigned k) {
  const uint32_t op = ops[k];
  write_back(k);
  call_interpreter(op);
  if (thumb_info(op).stores) g.add(qword[rbx + off.gen], 1);
  cache.forget();
  if (forms[k].kind != kStatic) seq_true = false;
  static_next = forms[k].kind == kStatic;
}

// After the last instruction: on to the block of the next one, found as
// the dispatcher finds it.
void ThumbBuilder::emit_end() {
  flush_cycles();
  cache.write_back();
  count_to(n);
  const uint32_t next = at(n);
  if (static_next && (next >> Bus::kPageBits) == page && (next & Bus::kPageMask) < kPageEnd)
    link_to(next, seq_true);  // r[15] left behind
  else
    sync_r15();
  g.L(dispatch);
  g.jmp(j.thumb_dispatch, near);

  if (checked_gen) {
    g.L(full_compare);
    compare_words();
    g.mov(rax, qword[rbx + off.gen]);
    g.mov(qword[reach(g, s, checked_gen)], rax);
    g.jmp(body, near);
  }
}

void ThumbBuilder::emit_seq_entry(Xbyak::Label& seq_entry_exit) {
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
    g.cmp(qword[reach(g, s, checked_gen)], rax);
    g.je(seq_body, near);
    compare_words();
    g.mov(rax, qword[rbx + off.gen]);
    g.mov(qword[reach(g, s, checked_gen)], rax);
  }
  g.L(seq_body);
  g.add(r12, cost_s);
  g.jmp(after_first_fetch, near);
}

}  // namespace

namespace x64 {
void emit_bx_to_thumb(Gen& g, const Jit& j, Xbyak::Label& slow) {
  g.lea(r8, ptr[rip + slow]);
  jump_far(g, j.thumb_bx);
}
}  // namespace x64

// On to the block of the next instruction in Thumb state, found as the
// loop finds it, while the core runs directly from a page; in ARM state,
// the ARM look-up.
void Jit::emit_thumb_shared() {
  Gen& g = gen;
  Xbyak::Label out, arm;
  g.align(16);
  thumb_dispatch = g.getCurr();
  g.test(dword[rbx + off.cpsr], psr::T);
  g.jz(arm, near);
  g.mov(ecx, dword[rbx + off.r[15]]);
  g.sub(ecx, 4);
  g.mov(rdx, rcx);
  g.sub(rdx, qword[rbx + off.fast_base]);
  g.cmp(rdx, kPageEnd);
  g.jae(out, near);
  g.shr(ecx, Bus::kPageBits);
  g.mov(rax, reinterpret_cast<uintptr_t>(pages));
  g.mov(rax, qword[rax + rcx * 8]);
  g.test(rax, rax);
  g.jz(out, near);
  g.shr(edx, 1);
  g.mov(rax, qword[rax + rdx * 8 + kArmSlots * 8]);
  g.test(rax, rax);
  g.jz(out, near);
  g.jmp(qword[rax + offsetof(Block, inner)]);
  g.L(arm);
  g.jmp(shared_dispatch, near);
  g.L(out);
  g.mov(eax, 1);
  g.jmp(shared_epilogue, near);
}

Block* Jit::translate_thumb(uint32_t addr) {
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
  slot(addr, true);  // the page's table, which the inline branches read
  ThumbBuilder b(*this, addr);
  b.decode();
  path.clear();
  Gen& g = gen;
  g.align(16);

  const uint8_t* inner = g.getCurr();
  g.L(b.inner_label);
  b.segment_check(0);
  Xbyak::Label& seq_entry_exit = b.exit_before(0, 0);
  if (b.n <= 4) {
    b.compare_words();
  } else {
    b.checked_gen = &checked.emplace_back(~uint64_t(0));
    g.mov(rax, qword[rbx + off.gen]);
    g.cmp(qword[reach(g, s, b.checked_gen)], rax);
    g.jne(b.full_compare, near);
  }
  g.L(b.body);

  b.find_flags_needed();
  for (unsigned k = 0; k < b.n; ++k) {
    b.fetch(k);
    if (b.emit_inline_static(k) || b.emit_inline_xfer(k) || b.emit_branch(k) || b.emit_bx(k) ||
        b.emit_pop_pc(k))
      continue;
    b.emit_handler(k);
  }
  b.emit_end();
  const uint8_t* inner_seq = g.getCurr();
  b.emit_seq_entry(seq_entry_exit);
  to_cold(b.n);
  b.emit_slow_paths();
  b.emit_exits();
  to_hot();
  Block* made = b.finish(inner, inner_seq);
  stats.translate_seconds += std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  return made;
}

}  // namespace vboard::cpu

#endif  // EV40_HAVE_FAST_ENGINE
