#pragma once
// The fast engine on x86-64: straight-line runs of ARM and Thumb code
// become host code (generated with Xbyak). See docs/cpu.md, "The fast
// engine". This is the engine's state: the block cache (block_cache.cpp),
// its filling (translate.cpp, thumb_translate.cpp), the code buffer's
// regions and eviction, and where a run goes on in the interpreter instead.
//
// A block starts at an instruction of a directly executed code page and
// ends at the first instruction that may write PC or change the mode or the
// state, at a store made by a handler, or at the page's last two words or a
// length cap; an ARM block follows a B a few words forward in the page (the
// fall-through leaves). Each instruction is inline x86 code (data processing, single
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

#include <unistd.h>

#include "vboard/cpu/jit.h"
#include "vboard/cpu/jit/common.h"

namespace vboard::cpu {

using x64::Block;
using x64::CodeMemory;
using x64::EnterFn;
using x64::Gen;
using x64::cold_room;
using x64::kBlockRoom;
using x64::kCodeSize;
using x64::kColdChunk;
using x64::kHotRoom;
using x64::kMaxBlock;
using x64::Offsets;
using x64::Site;
using x64::St;

struct Jit {
  explicit Jit(St& st)
      : s(st),
        off(st),
        pages(static_cast<Block***>(Bus::map_table(Bus::kPages * sizeof(Block**)))),
        code_size(std::max(st.jit_code_bytes ? st.jit_code_bytes : kCodeSize, 4 * kBlockRoom)),
        gen(code_size, &memory) {
    make_regions();
    if (std::getenv("EV40_PERF_MAP")) open_perf_map();
  }
  ~Jit() {
    if (perf_map >= 0) ::close(perf_map);
    flush();
    Bus::unmap_table(pages, Bus::kPages * sizeof(Block**));
  }

  St& s;
  Offsets off;
  Block*** pages;
  // The pages with a table, and the table: the page table itself is a
  // host mapping, which a leak checker does not look through.
  std::vector<std::pair<uint32_t, Block**>> used_pages;
  std::deque<Block> blocks;
  std::deque<Site> sites;  // of the inline transfers
  // Sites of stores, and the code generation each block's words were last
  // found unchanged in.
  std::vector<Site*> store_sites;
  std::deque<uint64_t> checked;
  size_t code_size;
  CodeMemory memory;  // before gen, which frees its buffer there
  Gen gen;
  uint32_t epoch = 0;
  JitStats stats;
  // Links to blocks not made yet, by the address waited for (a Thumb
  // block's with bit 0 set): each a direct jump to its block's look-up,
  // pointed at the block once it is made (nothing runs the code while a
  // block is translated, and the link's block goes with its page should
  // the target's region be emptied: links never leave a page).
  struct Waiting {
    uint8_t* jump_end;  // the end of the jump's 32-bit displacement
    bool seq;           // the jump is made where the next fetch is sequential
  };
  std::unordered_map<uint32_t, std::vector<Waiting>> waiting;
  static void point(const Waiting& w, const uint8_t* to) {
    const int32_t rel = static_cast<int32_t>(to - w.jump_end);
    std::memcpy(w.jump_end - 4, &rel, 4);
  }

  void flush() {
    waiting.clear();
    for (auto [p, table] : used_pages) {
      std::free(table);
      pages[p] = nullptr;
    }
    used_pages.clear();
    blocks.clear();
    sites.clear();
    store_sites.clear();
    checked.clear();
    for (Region& r : regions) r.clear();
    page_regions.clear();
    room_due = 0;
    translated_at_region = stats.instructions;
    current = 0;
    gen.reset();
    thumb_dispatch = thumb_bx = nullptr;
    far_arm = far_arm_from_thumb = far_thumb = far_arm_known = far_thumb_known = nullptr;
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
      p = static_cast<Block**>(std::calloc(1, kRefillAt + sizeof(PageRefill)));
      describe(page, *refill_of(p));
      used_pages.push_back({page, p});
      // Stores into the page must now take the out-of-line path, which
      // sees the translations.
      auto empty = [page](std::vector<Site*>& v) {
        for (Site* st : v)
          if (st->tag == page << Bus::kPageBits) st->tag = Site{}.tag;
      };
      empty(store_sites);
      for (Region& r : regions) empty(r.store_sites);
    }
    return p[index(addr, thumb)];
  }
  static unsigned index(uint32_t addr, bool thumb) {
    return thumb ? unsigned(kArmSlots + ((addr & Bus::kPageMask) >> 1)) : unsigned((addr & Bus::kPageMask) >> 2);
  }

  // Before a block is entered from the loop: a new code generation if
  // anything stored since the last look (the interpreter, a device), so
  // that every block compares its words again (each run starts a new one:
  // the debugger and the host write between runs).
  // Otherwise blocks found unchanged in this generation are still so: a
  // working set visited less often than the loop is entered (a page's
  // last two words go through it) need not compare its words each time.
  uint64_t writes_seen = ~uint64_t(0);
  void new_generation_if_written() {
    const uint64_t w = s.bus.writes;
    if (w != writes_seen) {
      writes_seen = w;
      ++s.jit_gen;
    }
  }
  Block* translate(uint32_t addr);
  // Xbyak, built without exceptions, notes an instruction it cannot encode
  // and goes on: the code is wrong then, so the run ends here rather than
  // run it (block_cache.cpp).
  static void check_generated(uint32_t addr) {
    if (__builtin_expect(Xbyak::GetError() != 0, 0)) generation_failed(addr);
  }
  [[noreturn, gnu::cold]] static void generation_failed(uint32_t addr);
  // The same for Thumb code (thumb_translate.cpp).
  Block* translate_thumb(uint32_t addr);
  Block* translate_in(bool thumb, uint32_t addr) { return thumb ? translate_thumb(addr) : translate(addr); }
  // The look-up of the next block in Thumb state and the Thumb half of a
  // BX (a far jump that sets the T bit), emitted by emit_shared() with the
  // rest of the shared code.
  const uint8_t* thumb_dispatch = nullptr;
  const uint8_t* thumb_bx = nullptr;  // the Thumb half of a BX, shared (thumb_emit.h)
  void emit_thumb_shared();

  // After a page's table of blocks (kSlots, as slot() indexes them), a
  // byte per slot: for an instruction inside a block (not its first), how
  // many of the block's instructions are left from there (bits 0..6), and
  // whether a run stopped there (bit 7). A run that resumes where it
  // stopped inside a block (a cycle target, an interrupt taken there and
  // returned from) is interpreted to the block's end rather than
  // translated again from there.
  static constexpr size_t kTableBytes = kSlots * (sizeof(Block*) + 1);
  static constexpr uint8_t kStopped = 0x80;
  // From the interpreter, for want of room: blocks shorter than this are
  // interpreted too.
  static constexpr unsigned kWorthEntering = 4;
  static uint8_t* inside(Block** table) { return reinterpret_cast<uint8_t*>(table + kSlots); }
  // After the bytes, what a refill into the page writes to the state, as
  // the interpreter's refill finds it (the fetch's host page and costs,
  // the decoded slots); `host` null if fetches there do not take the fast
  // path. Made with the table, for the bus's maps of the time (a change of
  // them drops every table).
  // Laid out as the state's fields from code_host to slots_page, so that a
  // far jump copies it in three 16-byte moves and a word.
  struct PageRefill {
    const uint8_t* host;
    uint32_t page;
    uint32_t costs;  // code_cost, [thumb][seq]
    uint64_t refill[2];  // [thumb]
    uint64_t base;
    ArmSlot* slots;
    uint32_t slots_page;
  };
  static constexpr size_t kCopied = offsetof(PageRefill, slots_page) + 4;
  static_assert(offsetof(PageRefill, page) == offsetof(EngineCaches, code_page) - offsetof(EngineCaches, code_host) &&
                offsetof(PageRefill, costs) == offsetof(EngineCaches, code_cost) - offsetof(EngineCaches, code_host) &&
                offsetof(PageRefill, refill) == offsetof(EngineCaches, refill_cost) - offsetof(EngineCaches, code_host) &&
                offsetof(PageRefill, base) == offsetof(EngineCaches, fast_base) - offsetof(EngineCaches, code_host) &&
                offsetof(PageRefill, slots) == offsetof(EngineCaches, slots) - offsetof(EngineCaches, code_host) &&
                offsetof(PageRefill, slots_page) == offsetof(EngineCaches, slots_page) - offsetof(EngineCaches, code_host));
  static constexpr int32_t kRefillAt = static_cast<int32_t>(kTableBytes + 7) & ~7;
  static PageRefill* refill_of(Block** table) {
    return reinterpret_cast<PageRefill*>(reinterpret_cast<uint8_t*>(table) + kRefillAt);
  }
  void describe(uint32_t page, PageRefill& r) {
    const uint32_t addr = page << Bus::kPageBits;
    r.host = s.bus.fetch_host_page(addr);
    if (!r.host) return;
    uint8_t cc[2][2];
    for (unsigned q = 0; q < 2; ++q) {
      cc[0][q] = static_cast<uint8_t>(s.bus.fetch_cost(addr, Width::Word, q));
      cc[1][q] = static_cast<uint8_t>(s.bus.fetch_cost(addr, Width::Half, q));
    }
    std::memcpy(&r.costs, cc, 4);
    r.page = page;
    for (unsigned t = 0; t < 2; ++t) r.refill[t] = cc[t][0] + cc[t][1];
    r.base = uint64_t(addr);
    // The page's decoded slots, made as attach_slots() makes them.
    ArmSlot*& d = s.decoded[page];
    if (!d) {
      d = s.decoded_pages.emplace_back(new ArmSlot[Bus::kPageSize / 4]).get();
      for (unsigned i = 0; i < Bus::kPageSize / 4; ++i) d[i] = {arm_handler(0), 0};
    }
    r.slots = d;
    r.slots_page = page;
  }
  // The far jumps (emit_shared): a jump to code anywhere from code run
  // directly from the code page, the target in ecx, the caller's way to
  // its handler in r8, everything written back and the instructions
  // before counted. The interpreter's refill there from the page's
  // PageRefill (seq set, r[15] left behind as on every link, the jump
  // counted), then on through the page's table; to r8, nothing done, where
  // the refill's words do not both lie in a page whose fetches take the
  // fast path. Each is called (jump_far) and answers in rax where to go on:
  // the target block's sequential entry, the look-up (no block there yet)
  // or r8. far_arm from ARM code to ARM code, far_thumb from Thumb code
  // to Thumb code; far_arm_from_thumb and thumb_bx (from either state)
  // change the state as a BX does.
  const uint8_t* far_arm = nullptr;
  const uint8_t* far_arm_from_thumb = nullptr;
  const uint8_t* far_thumb = nullptr;
  // A branch of known target in another page enters the same code with
  // the page's look-up done when translated (emit_far_known): the target
  // in ecx, its page's table in rdx and its offset in the page in r9d.
  const uint8_t* far_arm_known = nullptr;
  const uint8_t* far_thumb_known = nullptr;
  void emit_far_jumps();
  const uint8_t* emit_far(bool thumb, bool change, const uint8_t*& known);
  void clear_table(Block** table) { std::memset(table, 0, kTableBytes); }
  // A block of n instructions made at addr (its slots run on within the
  // state's part of the table: a block ends before the page's end).
  // The addresses of the ARM block translated last, in order (it may
  // follow a branch over some words); empty after a Thumb one.
  std::vector<uint32_t> path;
  void cover(uint32_t addr, bool thumb, unsigned n) {
    uint8_t* in = inside(pages[addr >> Bus::kPageBits]);
    for (unsigned k = 1; k < n; ++k) {
      const unsigned w = path.size() == n ? index(path[k], thumb) : index(addr, thumb) + k;
      in[w] = std::max<uint8_t>(in[w] & ~kStopped, uint8_t(n - k));
    }
  }
  // The block at addr ran nothing: the interpreter runs it.
  void run_out(uint32_t addr, bool thumb) {
    const unsigned w = index(addr, thumb);
    interpret_until = s.insns + 1 + (inside(pages[addr >> Bus::kPageBits])[w + 1] & ~kStopped);
    interpret_any = false;
  }
  // r[15] runs 8 (ARM) or 4 (Thumb) ahead of the next instruction.
  static uint32_t ahead(bool thumb) { return thumb ? 4 : 8; }
  // Where a run stops (or an interrupt is about to be taken): a place
  // inside a block is marked.
  void note_stop() {
    if (!s.direct()) return;
    const bool t = s.cpsr & psr::T;
    const uint32_t ah = ahead(t);
    const uint64_t off = uint64_t(s.r[15]) - s.fast_base;
    if (off - ah >= Bus::kPageSize - ah) return;
    Block** table = pages[(s.r[15] - ah) >> Bus::kPageBits];
    const unsigned w = index(s.r[15] - ah, t);
    if (table && !table[w] && inside(table)[w]) inside(table)[w] |= kStopped;
  }
  // A miss at addr where a run stopped inside a block: the interpreter
  // runs the rest of that block.
  bool resume_inside(uint32_t addr, bool thumb) {
    uint8_t& in = inside(pages[addr >> Bus::kPageBits])[index(addr, thumb)];
    if (!(in & kStopped)) return false;
    in &= ~kStopped;
    interpret_until = s.insns + in;
    interpret_any = false;
    ++stats.resumed;
    return true;
  }

  // Code every block shares, at the start of each filling of the buffer:
  // the look-up of the next block (a block's `dispatch`) and the way back
  // to the loop (its epilogue, with the result in eax).
  const uint8_t* shared_dispatch = nullptr;
  const uint8_t* shared_epilogue = nullptr;
  EnterFn enter = nullptr;
  void emit_shared();
  // Out-of-line code the blocks share, emitted after the above
  // (translate.cpp): the compare of a block's words with their copy, the
  // call of an interpreter's handler, and the refill
  // of a single transfer's site by direction and width.
  const uint8_t* compare_words = nullptr;
  const uint8_t* call_thunk = nullptr;
  const uint8_t* xfer_fill[2][3] = {};  // [store][width]
  void emit_shared_paths();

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
  static constexpr uint32_t kStaleAgain = 2;                 // (after a period interpreted)
  static constexpr uint64_t kStaleWindow = 1u << 20;         // ... within this many instructions
  static constexpr uint64_t kInterpretFor = 1u << 20;        // instructions, doubled each time
  static constexpr uint64_t kInterpretMax = uint64_t(1) << 28;
  std::unordered_map<uint32_t, Heat> heat;
  uint64_t interpret_until = 0;  // of the page last left to the interpreter
  // Whether that is for want of room (anything without a translation is
  // interpreted then) rather than for the page's own rewriting.
  bool interpret_any = false;

  // The code buffer is a ring of regions, filled one after the other. When
  // the last has no room, the oldest is emptied: every page with a block
  // in it loses all its translations (links never leave a page, and a
  // page's table, which the look-ups read, is cleared), wherever its other
  // blocks are. So code run once (start-up) leaves the buffer to the code
  // that runs now. An eviction comes at most once every kEvictRatio
  // instructions run for each instruction translated into the region
  // filled last; until then, whatever has no translation is interpreted.
  // A working set larger than the buffer, run round a loop, then runs what
  // the buffer holds translated and the rest interpreted instead of
  // translating everything again on every pass. Translating an instruction
  // costs about as much as interpreting a few hundred, so translation
  // takes at most a few per cent of the time.
  static constexpr unsigned kMaxRegions = 8;
  static constexpr uint64_t kEvictRatio = 4096;
  uint64_t evicted_at = 0;            // instruction count at the last eviction
  uint64_t translated_at_region = 0;  // stats.instructions when the current region began
  // A region's blocks put their hot code from its start up and their cold
  // code in chunks taken from its end down; it is full when the two meet.
  struct Region {
    size_t begin = 0, end = 0, used = 0;  // offsets in the buffer; used: of the hot code
    size_t cold_floor = 0, cold_used = 0, cold_top = 0;  // the lowest chunk, and in the newest
    size_t cold_bytes = 0;
    std::vector<uint32_t> pages;          // with blocks made here (bit in page_regions)
    // What the blocks made here hold (Jit's own while the region fills).
    std::deque<Block> blocks;
    std::deque<Site> sites;
    std::vector<Site*> store_sites;
    std::deque<uint64_t> checked;
    void clear() {
      pages.clear();
      blocks.clear();
      sites.clear();
      store_sites.clear();
      checked.clear();
      used = begin;
      cold_floor = cold_used = cold_top = end;
      cold_bytes = 0;
    }
    // Whether a block has room, its cold part in the newest chunk or in
    // a new one.
    bool room(size_t hot_at, size_t cold_need) const {
      return hot_at + kHotRoom + (cold_top - cold_used < cold_need ? kColdChunk : 0) <= cold_floor;
    }
  };
  std::vector<Region> regions;
  unsigned current = 0;
  std::unordered_map<uint32_t, uint8_t> page_regions;  // those holding the page's blocks
  uint64_t room_due = 0;  // no room before this instruction count
  void make_regions() {
    const unsigned n = static_cast<unsigned>(std::clamp<size_t>(code_size / (2 * kBlockRoom), 1, kMaxRegions));
    regions.resize(n);
    for (unsigned i = 0; i < n; ++i) {
      regions[i].begin = code_size * i / n;
      regions[i].end = (code_size * (i + 1) / n) & ~size_t(63);
      regions[i].clear();
    }
  }
  size_t cold_in_use() const {
    size_t n = 0;
    for (const Region& r : regions) n += r.cold_bytes;
    return n;
  }
  size_t code_in_use() const {
    size_t n = gen.getSize() - regions[current].begin;
    for (unsigned i = 0; i < regions.size(); ++i)
      if (i != current) n += regions[i].used - regions[i].begin;
    return n + cold_in_use();
  }
  // Emission moves to the current region's cold part for a block of n
  // instructions (make_room() left room for it) and back.
  size_t hot_mark = 0;
  void to_cold(unsigned n) {
    Region& r = regions[current];
    hot_mark = gen.getSize();
    if (r.cold_top - r.cold_used < cold_room(n)) {
      r.cold_floor -= kColdChunk;
      r.cold_used = r.cold_floor;
      r.cold_top = r.cold_floor + kColdChunk;
    }
    if (__builtin_expect(hot_mark > r.cold_floor, 0)) room_overrun();
    gen.setSize(r.cold_used);
  }
  size_t cold_from = 0;  // the last block's cold part
  void to_hot() {
    Region& r = regions[current];
    if (__builtin_expect(gen.getSize() > r.cold_top, 0)) room_overrun();
    cold_from = r.cold_used;
    r.cold_bytes += gen.getSize() - r.cold_used;
    r.cold_used = gen.getSize();
    gen.setSize(hot_mark);
  }
  [[noreturn, gnu::cold]] static void room_overrun();
  // Every translation of the page dropped (its table cleared, its pending
  // links forgotten).
  void evict_page(uint32_t page, uint8_t& in) {
    in = 0;
    if (Block** p = pages[page]) clear_table(p);
    for (auto it = waiting.begin(); it != waiting.end();)
      it = (it->first >> Bus::kPageBits) == page ? waiting.erase(it) : std::next(it);
    ++stats.evictions;
  }
  // On to the next region, emptied.
  void next_region() {
    Region& done = regions[current];
    done.used = gen.getSize();
    std::swap(blocks, done.blocks);
    std::swap(sites, done.sites);
    std::swap(store_sites, done.store_sites);
    std::swap(checked, done.checked);
    current = (current + 1) % regions.size();
    Region& r = regions[current];
    const uint8_t bit = uint8_t(1u << current);
    for (uint32_t page : r.pages) {
      uint8_t& in = page_regions[page];
      if (in & bit) evict_page(page, in);
    }
    r.clear();
    if (current == 0) r.used = shared_end;
    gen.setSize(r.used);
  }
  // Whether a block may be translated now, with room for it (emptying the
  // next region if its time has come); if not, the interpreter runs until
  // `interpret_until`.
  bool make_room() {
    if (s.insns < room_due) {
      interpret_until = room_due;
      interpret_any = true;
      return false;
    }
    if (__builtin_expect(gen.getSize() == 0, 0)) {
      emit_shared();
      emit_shared_paths();
      shared_end = gen.getSize();
      check_generated(~0u);
    }
    for (unsigned emptied = 0; __builtin_expect(!regions[current].room(gen.getSize(), cold_room(kMaxBlock)), 0);) {
      if (__builtin_expect(emptied++ > regions.size(), 0)) room_overrun();  // no region can hold a block
      const Region& next = regions[(current + 1) % regions.size()];
      if (!next.pages.empty()) {
        const uint64_t due = evicted_at + kEvictRatio * (stats.instructions - translated_at_region);
        if (s.insns < due) {
          interpret_until = room_due = due;
          interpret_any = true;
          return false;
        }
        evicted_at = s.insns;
      }
      next_region();
      translated_at_region = stats.instructions;
    }
    return true;
  }
  size_t shared_end = 0;
  // With EV40_PERF_MAP set, each block's two parts are named in
  // /tmp/perf-PID.map, where perf finds the names of JIT code
  // (block_cache.cpp).
  int perf_map = -1;
  void open_perf_map();
  void name_code(size_t from, size_t to, uint32_t addr, bool thumb, bool cold);
  // A block translated at addr (make_room() made room), in its slot.
  Block* made(uint32_t addr, bool thumb) {
    const uint64_t before = stats.instructions;
    const size_t hot_from = gen.getSize();
    Block* b = translate_in(thumb, addr);
    check_generated(addr);
    if (perf_map >= 0) {
      name_code(hot_from, hot_mark, addr, thumb, false);
      name_code(cold_from, regions[current].cold_used, addr, thumb, true);
    }
    slot(addr, thumb) = b;
    cover(addr, thumb, static_cast<unsigned>(stats.instructions - before));
    const uint32_t page = addr >> Bus::kPageBits;
    uint8_t& in = page_regions[page];
    const uint8_t bit = uint8_t(1u << current);
    if (!(in & bit)) regions[current].pages.push_back(page);
    in |= bit;
    stats.code_bytes = code_in_use();
    stats.cold_bytes = cold_in_use();
    return b;
  }
  void leave_to_interpreter(Heat& h) {
    h.interpreted = true;
    h.until = s.insns + h.budget;
    h.budget = std::min(h.budget * 2, kInterpretMax);
    interpret_until = h.until;
    interpret_any = false;
    ++stats.interpreted;
  }

  // Whether the page is left to the interpreter now.
  bool interpreted(uint32_t page) {
    if (heat.empty()) return false;
    auto it = heat.find(page);
    if (it == heat.end() || !it->second.interpreted) return false;
    Heat& h = it->second;
    if (s.insns < h.until) {
      interpret_until = h.until;
      interpret_any = false;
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
    // A page back from the interpreter that goes stale again at once goes
    // back after fewer.
    if (++h.stale < (h.budget > kInterpretFor ? kStaleAgain : kStaleLimit)) return false;
    leave_to_interpreter(h);
    // No block of the page can be entered any more: the loop and every
    // block's dispatch find them through this table, and links stay in
    // the page.
    if (Block** p = pages[page]) clear_table(p);
    return true;
  }
};

}  // namespace vboard::cpu
