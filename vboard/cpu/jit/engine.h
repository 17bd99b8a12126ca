#pragma once
// The fast engine on x86-64: straight-line runs of ARM and Thumb code
// become host code (generated with Xbyak). See docs/cpu.md, "The fast
// engine". This is the engine's state: the block cache (block_cache.cpp),
// its filling (translate.cpp, thumb_translate.cpp) and the code buffer's
// refill policy.
//
// A block starts at an instruction of a directly executed code page and
// ends at the first instruction that may write PC or change the mode or the
// state, at a store made by a handler, or at the page's last two words or a
// length cap. Each instruction is inline x86 code (data processing, single
// and block transfers, branches and BX in the page) or a direct call of the
// interpreter's own handler. What the interpreter does per instruction
// (cycle target, page range, decoded-slot tag, indirect call, instruction
// count) is done once per block, or once per segment of it:
//
// - The interpreter looks at the cycle target before every instruction. A
//   segment (a run of instructions whose cost is known up to a bound,
//   ended by one whose cost is not: a transfer) runs only if the cycle
//   counter plus the worst-case cost of all its instructions but the last
//   is below the target, so each one starts below it, as in the
//   interpreter. Otherwise the block returns there and the interpreter
//   goes on.
// - After a transfer's handler the block goes on only if execution is
//   still direct from the same page (a device access or a store into the
//   prefetched words ends it), no exception was taken (every entry lowers
//   the target) and it was not a store.
// - A block compares the words it was made from with memory on entry, so
//   code changed by any path is translated again, unless it found them
//   unchanged in the current code generation: the generation moves on at
//   each entry from the loop, each store into a page with translations and
//   each handler that stores. A store into the running block's own words
//   ends it.
// - Fetch costs, PC-relative addresses and the pages the transfer sites
//   keep are those of the maps when they were found; any change of a map
//   or timing (the bus's epoch) drops every translation and site.


#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <unordered_map>
#include <vector>

#include "vboard/cpu/jit.h"
#include "vboard/cpu/jit/common.h"

namespace vboard::cpu {

using x64::Block;
using x64::EnterFn;
using x64::Gen;
using x64::kBlockRoom;
using x64::kCodeSize;
using x64::Offsets;
using x64::Site;
using x64::St;

struct Jit {
  explicit Jit(St& st)
      : s(st),
        off(st),
        pages(static_cast<Block***>(std::calloc(Bus::kPages, sizeof(Block**)))),
        code_size(std::max(st.jit_code_bytes ? st.jit_code_bytes : kCodeSize, 2 * kBlockRoom)),
        gen(code_size) {}
  ~Jit() {
    flush();
    std::free(pages);
  }

  St& s;
  Offsets off;
  Block*** pages;
  std::vector<uint32_t> used_pages;
  std::deque<Block> blocks;
  std::deque<Site> sites;  // of the inline transfers
  // Sites of stores, and the code generation each block's words were last
  // found unchanged in.
  std::vector<Site*> store_sites;
  std::deque<uint64_t> checked;
  size_t code_size;
  Gen gen;
  uint32_t epoch = 0;
  JitStats stats;
  // Links to blocks not made yet: each cell holds where a block's exit
  // jumps, first its own look-up of the next block, then that block once
  // it is made.
  std::deque<uint64_t> cells;
  // (with whether the jump is made where the next fetch is sequential)
  std::unordered_map<uint32_t, std::vector<std::pair<uint64_t*, bool>>> waiting;

  void flush() {
    cells.clear();
    waiting.clear();
    for (uint32_t p : used_pages) {
      std::free(pages[p]);
      pages[p] = nullptr;
    }
    used_pages.clear();
    blocks.clear();
    sites.clear();
    store_sites.clear();
    checked.clear();
    gen.reset();
    thumb_dispatch = thumb_bx = nullptr;
  }

  // A page's table holds the blocks of each state apart: one per word
  // for ARM code, then one per halfword for Thumb code, so that the same
  // address in the other state never matches.
  static constexpr size_t kArmSlots = Bus::kPageSize / 4;
  static constexpr size_t kSlots = kArmSlots + Bus::kPageSize / 2;
  Block*& slot(uint32_t addr, bool thumb = false) {
    uint32_t page = addr >> Bus::kPageBits;
    Block**& p = pages[page];
    if (!p) {
      p = static_cast<Block**>(std::calloc(kSlots, sizeof(Block*)));
      used_pages.push_back(page);
      // Stores into the page must now take the out-of-line path, which
      // sees the translations.
      for (Site* st : store_sites)
        if (st->tag == page << Bus::kPageBits) st->tag = Site{}.tag;
    }
    return thumb ? p[kArmSlots + ((addr & Bus::kPageMask) >> 1)] : p[(addr & Bus::kPageMask) >> 2];
  }

  Block* translate(uint32_t addr);
  // The same for Thumb code (thumb_translate.cpp).
  Block* translate_thumb(uint32_t addr);
  Block* translate_in(bool thumb, uint32_t addr) { return thumb ? translate_thumb(addr) : translate(addr); }
  // The look-up of the next block in Thumb state, emitted on the first
  // Thumb translation of each filling of the buffer.
  const uint8_t* thumb_dispatch = nullptr;
  const uint8_t* thumb_bx = nullptr;  // the Thumb half of a BX, shared (thumb_emit.h)
  void emit_thumb_shared();

  // Code every block shares, at the start of each filling of the buffer:
  // the look-up of the next block (a block's `dispatch`) and the way back
  // to the loop (its epilogue, with the result in eax).
  const uint8_t* shared_dispatch = nullptr;
  const uint8_t* shared_epilogue = nullptr;
  EnterFn enter = nullptr;
  void emit_shared();

  // Pages whose blocks go stale again and again (a loop that rewrites its
  // own instructions) are left to the interpreter, whose decoded slots see
  // a changed word at the cost of one decode: translating such a block on
  // every pass costs far more than interpreting it. After a while (longer
  // each time the page comes back) the page is translated again.
  struct Heat {
    uint32_t stale = 0;        // blocks gone stale since `since`
    uint64_t since = 0;        // instruction count
    uint64_t until = 0;        // interpreted until this instruction count
    uint64_t budget = kInterpretFor;
    bool interpreted = false;
  };
  static constexpr uint32_t kStaleLimit = 8;                 // stale blocks ...
  static constexpr uint64_t kStaleWindow = 1u << 20;         // ... within this many instructions
  static constexpr uint64_t kInterpretFor = 1u << 20;        // instructions, doubled each time
  static constexpr uint64_t kInterpretMax = uint64_t(1) << 28;
  std::unordered_map<uint32_t, Heat> heat;
  uint64_t interpret_until = 0;  // of the page last left to the interpreter

  // A full code buffer is dropped and filled again, but not more often than
  // once every kRefillRatio instructions run per instruction translated into
  // it: a working set larger than the buffer then runs what the buffer
  // holds translated and the rest in the interpreter, instead of
  // translating everything again on every pass. Translating an
  // instruction costs about as much as interpreting a few hundred.
  static constexpr uint64_t kRefillRatio = 4096;
  uint64_t flushed_at = 0;           // instruction count at the last flush
  uint64_t translated_at_flush = 0;  // stats.instructions then
  // Whether a block may be translated now (flushing a full buffer if its
  // time has come); if not, the interpreter runs until `interpret_until`.
  bool make_room() {
    if (__builtin_expect(gen.getSize() + kBlockRoom <= code_size, 1)) return true;
    const uint64_t next = flushed_at + kRefillRatio * (stats.instructions - translated_at_flush);
    if (s.insns < next) {
      interpret_until = next;
      return false;
    }
    flush();
    ++stats.flushes;
    flushed_at = s.insns;
    translated_at_flush = stats.instructions;
    return true;
  }

  // Whether the page is left to the interpreter now.
  bool interpreted(uint32_t page) {
    if (heat.empty()) return false;
    auto it = heat.find(page);
    if (it == heat.end() || !it->second.interpreted) return false;
    Heat& h = it->second;
    if (s.insns < h.until) {
      interpret_until = h.until;
      return true;
    }
    h.interpreted = false;
    h.stale = 0;
    h.since = s.insns;
    return false;
  }
  // A block of the page went stale; true if the page goes to the
  // interpreter (its blocks are dropped from the table).
  bool went_stale(uint32_t page) {
    ++stats.stale;
    Heat& h = heat[page];
    if (s.insns - h.since > kStaleWindow) {
      // Quiet for long: the next time the page goes over, it does so
      // for the shortest time again.
      if (s.insns - h.until > 4 * h.budget) h.budget = kInterpretFor;
      h.since = s.insns;
      h.stale = 0;
    }
    if (++h.stale < kStaleLimit) return false;
    h.interpreted = true;
    h.until = s.insns + h.budget;
    h.budget = std::min(h.budget * 2, kInterpretMax);
    interpret_until = h.until;
    ++stats.interpreted;
    // No block of the page can be entered any more: the loop and every
    // block's dispatch find them through this table, and links stay in
    // the page.
    if (Block** p = pages[page]) std::memset(p, 0, kSlots * sizeof(Block*));
    return true;
  }
};

}  // namespace vboard::cpu
