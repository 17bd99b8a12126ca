// The fast engine's single and block transfers: a fast path through a
// site (the page last reached), the bus's tables out of line, the
// interpreter's handler as the slow path.

#if defined(EV40_HAVE_FAST_ENGINE)

#include <cstring>

#include "vboard/cpu/jit/emit.h"

#include "vboard/cpu/ops.h"

namespace vboard::cpu::x64 {

namespace {

// Shift of ecx by an immediate amount as an offset (no carry out); RRX
// takes C.
void emit_shift_imm(Gen& g, const Offsets& o, unsigned type, unsigned n) {
  switch (type) {
    case 0:
      if (n) g.shl(ecx, n);
      break;
    case 1:
      if (n) g.shr(ecx, n);
      else g.xor_(ecx, ecx);
      break;
    case 2: g.sar(ecx, n ? n : 31); break;
    default:
      if (n) {
        g.ror(ecx, n);
      } else {
        g.movzx(r8d, byte[rbx + o.fc]);
        g.shl(r8d, 31);
        g.shr(ecx, 1);
        g.or_(ecx, r8d);
      }
  }
}



// A single load or store of `width` (0 byte, 1 half, 2 word) at the
// address in eax; a store's value in r10d, a load's result left in `to`.
// `slow`: nothing done (the handler's path). `sh`: the halfword form's
// SH field (0 for LDR/STR forms). A miss goes to the shared refill
// (Jit::emit_shared_paths); an access not aligned to its width takes the
// handler.
//
// A store reaches its site only in a page without translations, so there
// it can change no code and cannot be one of the prefetched words. Into a
// page with translations it goes out of line: the prefetched words (at a)
// to the handler, else the store, the generation bumped, `tail` (what
// follows the access) and a jump to `hit` if it wrote into [lo, hi), the
// block's own words.
struct StoreInfo {
  uint32_t a, lo, hi;
  Xbyak::Label* hit;
  std::function<void()> tail;
};
void emit_single(XferCtx& x, bool l, unsigned width, unsigned sh, Xbyak::Label& slow, StoreInfo* st = nullptr,
                 Xbyak::Reg32 to = r10d) {
  using Xbyak::CodeGenerator;
  const auto near = CodeGenerator::T_NEAR;
  Gen& g = x.g;
  Site* site = &x.sites.emplace_back();
  if (!l) x.store_sites.push_back(site);
  Xbyak::Label& miss = x.labels.emplace_back();
  Xbyak::Label& retry = x.labels.emplace_back();
  const uint32_t am = width == 2 ? 3 : width == 1 ? 1 : 0;
  g.L(retry);
  g.mov(r8d, eax);
  g.and_(r8d, 0xfffff000u | am);
  const Xbyak::RegExp at = reach(g, x.st, site);
  const bool site_in_rcx = at.getBase().getIdx() == rcx.getIdx();
  g.cmp(r8d, dword[at]);
  g.jne(miss, near);
  g.add(r12, qword[at + 8]);
  g.mov(rdx, qword[at + 16]);
  auto access = [&g, l, width, sh, to](const Xbyak::RegExp& at) {
    if (l) {
      if (width == 2) g.mov(to, dword[at]);
      else if (width == 0 && sh == 2) g.movsx(to, byte[at]);
      else if (width == 0) g.movzx(to, byte[at]);
      else if (sh == 3) g.movsx(to, word[at]);
      else g.movzx(to, word[at]);
    } else {
      if (width == 2) g.mov(dword[at], r10d);
      else if (width == 1) g.mov(word[at], r10w);
      else g.mov(byte[at], r10b);
    }
  };
  access(rdx + rax);
  Xbyak::Label& after = x.labels.emplace_back();
  if (st) {
    st->tail();
    g.L(after);
  }
  const int32_t gen = x.o.gen;
  const uint8_t* fill = x.fill[l ? 0 : 1][width];
  StoreInfo sti = st ? *st : StoreInfo{};
  // Out of line: the shared refill, then the access again through the
  // site; a store into a page with translations here.
  x.later.push_back([&g, l, &miss, &retry, &after, &slow, access, fill, gen, sti, at, site_in_rcx] {
    g.L(miss);
    if (!site_in_rcx) g.lea(rcx, ptr[at]);  // the refill's site
    g.call(fill);
    g.test(r8d, r8d);
    g.jz(retry, near);
    if (l) {
      g.jmp(slow, near);
      return;
    }
    g.cmp(r8d, 1);
    g.je(slow, near);
    // Not into the prefetched words ([a + 1, a + 11]): the handler. Else
    // the store, the generation moved on, and if it wrote into the
    // block's own words, the exit.
    g.lea(ecx, ptr[eax - static_cast<int32_t>(sti.a + 1)]);
    g.cmp(ecx, 11);
    g.jb(slow, near);
    g.add(qword[rbx + gen], 1);
    g.add(r12, r11);
    g.mov(r8d, eax);
    g.and_(r8d, Bus::kPageMask);
    access(rdx + r8);
    sti.tail();
    g.sub(eax, sti.lo);
    g.cmp(eax, sti.hi - sti.lo);
    g.jb(*sti.hit, near);
    g.jmp(after, near);
  });
}

// The part of a single load or store that both forms share: the address
// into eax from the base and an immediate offset `off` (or, with `reg`, the
// offset already in ecx), the value to store into r10d, the access, then
// the base's write-back and the loaded register.
void emit_transfer(XferCtx& x, uint32_t a, bool p, bool u, bool w, bool l, bool reg, uint32_t off, unsigned rn,
                   unsigned rd, unsigned width, unsigned sh, Xbyak::Label& slow, Xbyak::Label& hit, uint32_t lo,
                   uint32_t hi) {
  Gen& g = x.g;
  const Offsets& o = x.o;
  RegCache& cache = x.cache;
  const int32_t disp = u ? int32_t(off) : -int32_t(off);
  // A cached base with an immediate offset: the address in one lea.
  const bool lea_base = p && !reg && off && rn != 15 && cache.cached(rn);
  if (lea_base) g.lea(eax, ptr[cache.reg(rn) + disp]);
  else if (rn == 15) g.mov(eax, a + 8);
  else cache.load(eax, rn);
  // wb: the written-back base.
  Xbyak::Reg32 wb = eax;
  if (lea_base) {
  } else if (!p) {
    wb = r9d;
    if (!reg) g.lea(r9d, ptr[eax + disp]);
    else if (u) g.lea(r9d, ptr[eax + ecx]);
    else g.mov(r9d, eax), g.sub(r9d, ecx);
  } else if (reg) {
    if (u) g.add(eax, ecx);
    else g.sub(eax, ecx);
  } else if (off) {
    if (u) g.add(eax, off);
    else g.sub(eax, off);
  }
  if (!l) {
    if (rd == 15) g.mov(r10d, a + 12);
    else cache.load(r10d, rd);
  }
  // What follows the access.
  const Xbyak::Reg32 none = eax;  // (read as "the state")
  const Xbyak::Reg32 base_to = x.base_to ? *x.base_to : none, load_to = x.load_to ? *x.load_to : none;
  const bool base_cached = x.base_to, load_cached = x.load_to;
  // A load straight into its cached register, unless the written-back base
  // goes to the same one after it (the loaded value must win).
  const bool load_direct = l && load_cached && !(base_cached && base_to == load_to && ((!p || w) && rn != 15));
  auto tail = [&g, &o, l, p, w, rn, rd, wb, writes = x.writes, seq_later = x.seq_later, base_to, load_to,
               base_cached, load_cached, load_direct, &st = x.st] {
    if (!l) g.add(qword[reach(g, st, writes)], 1);
    if (!seq_later) g.mov(byte[rbx + o.seq], 0);
    if ((!p || w) && rn != 15) {
      if (base_cached) {
        if (base_to != wb) g.mov(base_to, wb);
      } else {
        g.mov(dword[rbx + o.r[rn]], wb);
      }
    }
    if (l && !load_direct) {
      if (load_cached) g.mov(load_to, r10d);
      else g.mov(dword[rbx + o.r[rd]], r10d);
    }
  };
  if (l) {
    emit_single(x, l, width, sh, slow, nullptr, load_direct ? load_to : r10d);
    tail();
  } else {
    StoreInfo st{a, lo, hi, &hit, tail};
    emit_single(x, l, width, sh, slow, &st);
  }
}

}  // namespace

// Emits the fast path of an instruction sdt_inline() accepts at address a:
// jumps to `slow` (nothing done) where the bus's fast path does not reach
// the address or a store may hit the prefetched words, to `hit` after a
// store into [lo, hi) (the block's own words).
bool emit_sdt(XferCtx& x, uint32_t op, uint32_t a, Xbyak::Label& slow, Xbyak::Label& hit, uint32_t lo,
              uint32_t hi) {
  using Xbyak::CodeGenerator;
  const auto near = CodeGenerator::T_NEAR;
  Gen& g = x.g;
  const Offsets& o = x.o;
  RegCache& cache = x.cache;
  const Bus& bus = x.bus;
  const bool reg = (op >> 25) & 1, p = (op >> 24) & 1, u = (op >> 23) & 1, b = (op >> 22) & 1,
             w = (op >> 21) & 1, l = (op >> 20) & 1;
  const unsigned rn = (op >> 16) & 15, rd = (op >> 12) & 15;
  if (rn == 15 && !reg) {
    // PC-relative: the address, its page and cost are known now (a change
    // of the maps drops the translation).
    const uint32_t off12 = op & 0xfff;
    const uint32_t addr = p ? (u ? a + 8 + off12 : a + 8 - off12) : a + 8;
    const uint32_t al = b ? addr : addr & ~3u;
    uint8_t* h = l ? bus.read_host(al) : bus.write_host(al);
    if (!h || (!l && addr - (a + 8) + 7 < 11)) return false;
    g.add(r12, bus.access_cost(al, b ? Width::Byte : Width::Word, kData) + (l ? 1 : 0));
    g.mov(rdx, reinterpret_cast<uintptr_t>(h));
    if (l) {
      if (b) g.movzx(r10d, byte[rdx]);
      else g.mov(r10d, dword[rdx]);
      if (!b && (addr & 3)) g.ror(r10d, (addr & 3) * 8);
      if (x.load_to) g.mov(*x.load_to, r10d);
      else g.mov(dword[rbx + o.r[rd]], r10d);
    } else {
      cache.load(r10d, rd);
      if (b) g.mov(byte[rdx], r10b);
      else g.mov(dword[rdx], r10d);
      g.add(qword[reach(g, x.st, x.writes)], 1);
      g.add(qword[rbx + o.gen], 1);  // next to code, most likely
    }
    if (!x.seq_later) g.mov(byte[rbx + o.seq], 0);
    if (!l && addr - lo < hi - lo) g.jmp(hit, near);
    return true;
  }
  // A register offset: shifted into ecx.
  const uint32_t off12 = op & 0xfff;
  if (reg) {
    cache.load(ecx, op & 15);
    emit_shift_imm(g, o, (op >> 5) & 3, (op >> 7) & 31);
  }
  emit_transfer(x, a, p, u, w, l, reg, off12, rn, rd, b ? 0 : 2, 0, slow, hit, lo, hi);
  return true;
}

// The same for an instruction hdt_inline() accepts. An LDRSH from an odd
// address (a byte, sign-extended) takes the handler.
void emit_hdt(XferCtx& x, uint32_t op, uint32_t a, Xbyak::Label& slow, Xbyak::Label& hit, uint32_t lo,
              uint32_t hi) {
  const bool p = (op >> 24) & 1, u = (op >> 23) & 1, imm = (op >> 22) & 1, w = (op >> 21) & 1, l = (op >> 20) & 1;
  const unsigned rn = (op >> 16) & 15, rd = (op >> 12) & 15, sh = (op >> 5) & 3;
  const uint32_t off8 = ((op >> 4) & 0xf0) | (op & 15);
  if (!imm) x.cache.load(ecx, op & 15);
  emit_transfer(x, a, p, u, w, l, !imm, off8, rn, rd, l && sh == 2 ? 0 : 1, sh, slow, hit, lo, hi);
}

// The same for an instruction bdt_inline() accepts: all its words in one
// page the fast path reaches; a store into a page with translations takes
// the handler (which leaves the block).
void emit_bdt(XferCtx& x, uint32_t op, uint32_t a, Xbyak::Label& slow) {
  using Xbyak::CodeGenerator;
  const auto near = CodeGenerator::T_NEAR;
  Gen& g = x.g;
  const Offsets& o = x.o;
  RegCache& cache = x.cache;
  const Bus& bus = x.bus;
  const bool p = (op >> 24) & 1, u = (op >> 23) & 1, w = (op >> 21) & 1, l = (op >> 20) & 1;
  const unsigned rn = (op >> 16) & 15;
  const uint32_t list = op & 0xffff;
  const unsigned n = static_cast<unsigned>(std::popcount(list));
  const uint32_t bytes = 4 * n;
  cache.load(eax, rn);  // the base
  // r9d: the written-back base; r11d: the first address.
  if (w) g.lea(r9d, ptr[eax + (u ? static_cast<int32_t>(bytes) : -static_cast<int32_t>(bytes))]);
  g.lea(r11d, ptr[eax + (u ? (p ? 4 : 0) : (p ? -static_cast<int32_t>(bytes) : 4 - static_cast<int32_t>(bytes)))]);
  g.and_(r11d, ~3u);
  g.mov(eax, r11d);
  g.and_(eax, Bus::kPageMask);
  g.cmp(eax, Bus::kPageSize - bytes);
  g.ja(slow, near);
  Site* site = &x.sites.emplace_back();
  if (!l) x.store_sites.push_back(site);
  Xbyak::Label& miss = x.labels.emplace_back();
  Xbyak::Label& back = x.labels.emplace_back();
  g.mov(r8d, r11d);
  g.and_(r8d, ~Bus::kPageMask);
  const Xbyak::RegExp at = reach(g, x.st, site);
  g.cmp(r8d, dword[at]);
  g.jne(miss, near);
  g.add(r12, qword[at + 8]);
  g.mov(rdx, qword[at + 16]);
  g.L(back);
  Block** const* pages = x.pages;
  x.later.push_back([&g, &bus, l, n, site, &miss, &back, &slow, pages] {
    g.L(miss);
    g.mov(r8d, r11d);
    g.shr(r8d, Bus::kPageBits);
    g.mov(rdx, reinterpret_cast<uintptr_t>(l ? bus.read_table() : bus.write_table()));
    g.mov(rdx, qword[rdx + r8 * 8]);
    g.test(rdx, rdx);
    g.jz(slow, near);
    // A store into a page with translations: the handler (the site stays
    // empty, so every such store comes here).
    if (!l) {
      g.mov(rcx, reinterpret_cast<uintptr_t>(pages));
      g.cmp(qword[rcx + r8 * 8], 0);
      g.jne(slow, near);
    }
    // One N access and n - 1 S accesses of the page's data timing.
    g.mov(rcx, reinterpret_cast<uintptr_t>(bus.timing_table()));
    g.movzx(r8d, byte[rcx + r8]);
    g.lea(r8, ptr[r8 + r8 * 2]);
    g.mov(rcx, reinterpret_cast<uintptr_t>(bus.timings()));
    g.lea(rcx, ptr[rcx + r8 * 4]);
    g.movzx(r8d, byte[rcx + 5]);  // [data][seq][word]
    if (n > 1) g.imul(r8d, r8d, n - 1);
    else g.xor_(r8d, r8d);
    g.movzx(ecx, byte[rcx + 2]);  // [data][non-seq][word]
    g.add(r8d, ecx);
    if (l) g.inc(r8d);  // the I cycle
    g.add(r12, r8);
    g.mov(rcx, reinterpret_cast<uintptr_t>(site));
    g.mov(qword[rcx + 8], r8);
    g.mov(r8d, r11d);
    g.and_(r8d, ~Bus::kPageMask);
    g.mov(dword[rcx], r8d);
    g.sub(rdx, r8);
    g.mov(qword[rcx + 16], rdx);
    g.jmp(back, near);
  });
  g.add(rdx, r11);
  if (l) {
    if (w) g.mov(dword[rbx + o.r[rn]], r9d);
    unsigned at = 0;
    for (unsigned r = 0; r < 16; ++r) {
      if (!(list & (1u << r))) continue;
      g.mov(eax, dword[rdx + 4 * at]);
      g.mov(dword[rbx + o.r[r]], eax);
      ++at;
    }
  } else {
    unsigned at = 0;
    for (unsigned r = 0; r < 16; ++r) {
      if (!(list & (1u << r))) continue;
      if (r == 15) g.mov(eax, a + 12);
      else if (r == rn && w && at > 0) g.mov(eax, r9d);  // written back after the first word
      else cache.load(eax, r);
      g.mov(dword[rdx + 4 * at], eax);
      ++at;
    }
    g.add(qword[reach(g, x.st, x.writes)], n);
    if (w) g.mov(dword[rbx + o.r[rn]], r9d);
  }
  if (!x.seq_later) g.mov(byte[rbx + o.seq], 0);
}

}  // namespace vboard::cpu::x64

#endif  // EV40_HAVE_FAST_ENGINE
