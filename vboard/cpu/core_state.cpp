// The core's state as a value: the register file and run control are
// saved, the other parts of Arm7tdmi::State are not (core.h). Each part's
// fields are named once below, so that a field added to the core without a
// decision here stops the build.

#include <cstddef>
#include <cstdlib>
#include <cstring>

#include "vboard/cpu/core.h"
#include "vboard/cpu/jit.h"
#include "vboard/state/state_file.h"

namespace vboard::cpu {

namespace {

// Each binding names every field of its part in order: one more field in a
// part and its line no longer compiles. Save a new field of the register
// file or run control below (a new format version: state::kFormatVersion);
// drop a new cache in drop_caches(); say why a new host-side field is not
// the board's.
[[maybe_unused]] void every_field(const RegisterFile& p, const RunControl& q, const RunLoop& l, const EngineCaches& c,
                                  const DebugState& d, const CoreLinks& k) {
  // Saved.
  [[maybe_unused]] const auto& [r, cpsr, fn, fc, fv, seq, pabort_pending, fz, pipe0, pipe1, pabort_addr, bank_r8_12,
                                bank_r13_14, spsr_bank] = p;
  [[maybe_unused]] const auto& [insns, irq_line, fiq_line, halted, stop_at_breakpoint, stop_requested, flush_pending,
                                lines_held, held_irq, held_fiq, watch_hit, watch_write, watch_addr, bp_resume] = q;
  // Run-loop scratch, set by every run() and step() before use (running is
  // false between runs, when a state is saved or loaded).
  [[maybe_unused]] const auto& [target, run_target, running] = l;
  // Caches, dropped on load.
  [[maybe_unused]] const auto& [code_host, code_page, code_cost, refill_cost, fast_base, slots, slots_page, decoded,
                                decoded_pages, jit, jit_gen] = c;
  // The host's side, not the board's: the debugger's breakpoints and
  // watches, the hooks, the fast engine's buffer size; the bus and the
  // core the state belongs to.
  [[maybe_unused]] const auto& [breakpoints, watches, watcher, swi_hook, swi_ctx, exc_hook, exc_ctx, insn_hook,
                                insn_ctx, jit_code_bytes] = d;
  [[maybe_unused]] const auto& [bus, owner] = k;
}

// And nothing outside the parts.
#if defined(__x86_64__) && defined(__GLIBCXX__)
static_assert(sizeof(Arm7tdmi::State) == 496,
              "Arm7tdmi::State changed: a field belongs in one of its parts (core.h), named in every_field()");
#endif

// Drops what the engines derived from the memory as it was.
void drop_caches(Arm7tdmi::State& s) {
  s.fast_base = EngineCaches::kNoDirect;
  s.code_host = nullptr;
  s.code_page = ~0u;
  std::memset(s.code_cost, 0, sizeof s.code_cost);
  std::memset(s.refill_cost, 0, sizeof s.refill_cost);
  s.slots = nullptr;
  s.slots_page = ~0u;
  // Every decoded slot forgets its word (the table of pages stays: a page
  // is only where slots live).
  for (auto& page : s.decoded_pages)
    for (unsigned i = 0; i < Bus::kPageSize / 4; ++i) page[i] = {arm_handler(0), 0};
  if (s.jit) {
    jit_destroy(s.jit);
    s.jit = jit_create(s);
  }
  ++s.jit_gen;
}

}  // namespace

void Arm7tdmi::save(state::Writer& w) const {
  const State& s = *s_;
  if (s.running) throw state::StateError("state: the core is running");
  w.begin("core");
  // The register file and run control, in the order of format version 1
  // (the waiting prefetch abort among run control's fields).
  // Between runs the pipeline words are what the code page holds when the
  // core executes straight from it (pause_direct()).
  uint32_t p0 = s.pipe0, p1 = s.pipe1;
  if (s.direct()) {
    p0 = s.code_word(s.r[15] - 2 * s.isize());
    p1 = s.code_word(s.r[15] - s.isize());
  }
  for (uint32_t v : s.r) w.u32(v);
  w.u32(s.cpsr);
  w.u32(s.fn);
  w.u8(s.fc);
  w.u8(s.fv);
  w.u32(s.fz);
  w.u32(p0);
  w.u32(p1);
  w.b(s.seq);
  for (const auto& bank : s.bank_r8_12)
    for (uint32_t v : bank) w.u32(v);
  for (const auto& bank : s.bank_r13_14)
    for (uint32_t v : bank) w.u32(v);
  for (uint32_t v : s.spsr_bank) w.u32(v);
  w.u64(s.insns);
  w.b(s.irq_line);
  w.b(s.fiq_line);
  w.b(s.halted);
  w.b(s.stop_at_breakpoint);
  w.b(s.stop_requested);
  w.b(s.flush_pending);
  w.b(s.pabort_pending);
  w.u32(s.pabort_addr);
  w.b(s.watch_hit);
  w.u32(s.watch_addr);
  w.b(s.watch_write);
  w.u32(s.bp_resume);
  w.b(s.lines_held);
  w.b(s.held_irq);
  w.b(s.held_fiq);
  // The one clock of the system and the bus's own counters.
  w.u64(bus_.cycles);
  w.u64(bus_.writes);
  w.b(bus_.abort);
  w.b(bus_.volatile_read);
  w.end();
}

void Arm7tdmi::load(state::Reader& rd) {
  State& s = *s_;
  if (s.running) throw state::StateError("state: the core is running");
  rd.begin("core");
  // Read into scratch copies of the saved parts, then take them whole.
  // The file's order is that of format version 1: the register file, with
  // the waiting prefetch abort among run control's fields.
  RegisterFile n;
  RunControl c;
  for (uint32_t& v : n.r) v = rd.u32();
  n.cpsr = rd.u32();
  if (n.cpsr & 0xf0000000u) state::Reader::fail("core: CPSR flags stored in the wrong place");
  n.fn = rd.u32();
  n.fc = rd.u8_upto(1, "core: C flag");
  n.fv = rd.u8_upto(1, "core: V flag");
  n.fz = rd.u32();
  n.pipe0 = rd.u32();
  n.pipe1 = rd.u32();
  // In Thumb state the pipeline holds halfwords: the decoder indexes its
  // table by their top bits.
  if ((n.cpsr & psr::T) && ((n.pipe0 | n.pipe1) >> 16)) state::Reader::fail("core: a Thumb pipeline word wider than 16 bits");
  n.seq = rd.b();
  for (auto& bank : n.bank_r8_12)
    for (uint32_t& v : bank) v = rd.u32();
  for (auto& bank : n.bank_r13_14)
    for (uint32_t& v : bank) v = rd.u32();
  for (uint32_t& v : n.spsr_bank) v = rd.u32();
  c.insns = rd.u64();
  c.irq_line = rd.b();
  c.fiq_line = rd.b();
  c.halted = rd.b();
  c.stop_at_breakpoint = rd.b();
  c.stop_requested = rd.b();
  c.flush_pending = rd.b();
  n.pabort_pending = rd.b();
  n.pabort_addr = rd.u32();
  c.watch_hit = rd.b();
  c.watch_addr = rd.u32();
  c.watch_write = rd.b();
  c.bp_resume = rd.u32();
  c.lines_held = rd.b();
  c.held_irq = rd.b();
  c.held_fiq = rd.b();
  uint64_t cycles = rd.u64(), writes = rd.u64();
  bool abort = rd.b(), volatile_read = rd.b();
  rd.end();

  static_cast<RegisterFile&>(s) = n;
  static_cast<RunControl&>(s) = c;
  bus_.cycles = cycles;
  bus_.writes = writes;
  bus_.abort = abort;
  bus_.volatile_read = volatile_read;

  // Caches: rebuilt from the memory as it is now.
  drop_caches(s);
}

}  // namespace vboard::cpu
