#pragma once
// What the emission of an ARM block (translate.cpp) and of a Thumb block
// (thumb_translate.cpp) share: the block's exits and links, the count and
// the cycles held back, the register cache and the out-of-line code. Only
// the engine's translation sources include it.

#include <cstdint>
#include <deque>
#include <functional>
#include <utility>
#include <vector>

#include "vboard/cpu/jit/emit.h"
#include "vboard/cpu/jit/engine.h"
#include "vboard/cpu/jit/regcache.h"

namespace vboard::cpu::x64 {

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
  uint32_t op;          // the instruction (for its handler)
  uint32_t arm;         // its ARM form (a store: bit 20 clear)
  uint32_t a;
  unsigned uncounted;  // instructions before it not yet in the count
  std::vector<std::pair<int, int>> dirty, reload;
  uint64_t rest_bound;  // of the segment that follows
  bool seq_later;       // the inline code after it expects seq set
};

struct BlockBase {
  BlockBase(Jit& jit, uint32_t at, bool in_thumb)
      : j(jit),
        s(jit.s),
        off(jit.off),
        g(jit.gen),
        thumb(in_thumb),
        addr(at),
        page_base(at & ~Bus::kPageMask),
        page(at >> Bus::kPageBits),
        host(jit.s.code_host + (at & Bus::kPageMask)),
        cost_n(jit.s.code_cost[in_thumb][0]),
        cost_s(jit.s.code_cost[in_thumb][1]),
        fetch_max(cost_n > cost_s ? cost_n : cost_s),
        cache(jit.gen, jit.off),
        xc{jit.gen, jit.off, cache, jit.s.bus, &jit.s.bus.writes, jit.sites, jit.store_sites, jit.pages, xfer_labels, later,
           jit.xfer_fill, jit.s},
        r15_stale(at + Jit::ahead(in_thumb)) {}

  Jit& j;
  St& s;
  const Offsets& off;
  Gen& g;
  const bool thumb;
  const uint32_t addr, page_base, page;
  const uint8_t* host;
  const uint32_t cost_n, cost_s, fetch_max;
  unsigned n = 0;

  std::deque<Exit> exits;
  RegCache cache;
  std::deque<Xbyak::Label> xfer_labels;
  std::deque<Slow> slows;
  std::vector<std::function<void()>> later;  // out-of-line code, emitted after the block
  XferCtx xc;
  // Links to blocks not made yet, each with the way to the look-up until
  // then (r[15] written first).
  struct Cell {
    uint32_t target;
    Xbyak::Label stub;
  };
  std::deque<Cell> own_cells;
  Xbyak::Label epilogue, stale, dispatch, inner_label, inner_seq_label, after_first_fetch, full_compare, body;
  uint64_t* checked_gen = nullptr;
  // r15_stale: the address + 8 (ARM) or + 4 (Thumb) that r[15] should
  // hold, if inline code has not written it. A block is entered with r[15]
  // its own address ahead from the loop or the look-up, or left behind by
  // a linked block: either way each exit writes it, and a link to a block
  // of known address does not.
  uint32_t r15_stale;
  // Instructions of this block already in the state's count: a handler
  // (and a hook or device it calls) sees the count as the interpreter has
  // it, the instructions before this one.
  unsigned counted = 0;
  // Fetch costs of inline instructions not yet added to the counter: every
  // place that reads it or leaves the block's straight line adds them.
  uint32_t pending = 0;
  // seq: true if known to be set (after an instruction without a data
  // access), else read from the state.
  bool seq_true = false, seq_false = false;
  // The last instruction goes on to the next address unless it branched
  // (inline code and handlers that never write PC or leave the page).
  bool static_next = false;
  // The flags each inline data processing instruction must write.
  std::vector<unsigned> flags_needed;

  // The look-up of the next block in the block's state.
  const uint8_t* state_dispatch() const { return thumb ? j.thumb_dispatch : j.shared_dispatch; }
  void count_to(unsigned k) {
    if (k > counted) add_count(g, k - counted);
    counted = k;
  }
  Xbyak::Label& exit_with(unsigned k, int result, uint32_t r15) {
    exits.push_back(Exit{Xbyak::Label(), k, counted, result, r15, cache.dirty()});
    return exits.back().label;
  }
  Xbyak::Label& exit_before(unsigned k, int result) { return exit_with(k, result, r15_stale); }
  // (lea: the host's flags may hold the guest's for the next condition)
  void flush_cycles() {
    if (pending) g.lea(r12, ptr[r12 + static_cast<int32_t>(pending)]);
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
  // The interpreter's handler of `op` in the block's state (its condition
  // included), called with the cycle counter as the bus's around it. The
  // one way every path of a block falls back on the interpreter.
  void call_interpreter(uint32_t op);
  // The out-of-line code: what the emitters left for later, then each
  // inline transfer's slow path (its handler; after a load, on into the
  // block if the segment that follows fits below the target and execution
  // is still direct from the page; after a store, out).
  void emit_slow_paths();
  // Out of line at `slow`: the handler of the jump at a (nothing of it
  // done), counted, then the look-up of the next block.
  void handler_later(Xbyak::Label& slow, uint32_t op, uint32_t a);
  // After loads that wrote r[15]: the interpreter's refill there, the
  // instruction counted, then the look-up of the next block.
  void refill_at_r15();
  // A jump to the block at `target` (this page and state, where blocks
  // may start), with the state written back. `seq`: the state's seq is
  // known to be set, so the target's first fetch costs its S cycle.
  void link_to(uint32_t target, bool seq);
  // The exits (those that write the same once), the stubs of the links to
  // blocks not made yet and the stale block's exit.
  void emit_exits();
  // The blocks waiting for this one pointed to it, the block recorded.
  Block* finish(const uint8_t* inner, const uint8_t* inner_seq);
};

}  // namespace vboard::cpu::x64
