// The core's public interface and run loop.

#include "vboard/cpu/arm7tdmi.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>

#include "vboard/cpu/core.h"
#include "vboard/cpu/jit.h"

namespace vboard::cpu {

using St = Arm7tdmi::State;

// Sees the accesses to watched pages (routed through the bus slow path).
class DebugState::Watcher : public Bus::Observer {
 public:
  explicit Watcher(St& s) : s_(s) {}
  void bus_access(uint32_t addr, Width w, uint32_t, bool write, uint8_t access) override {
    if (access & kCode) return;
    uint32_t len = 1u << static_cast<unsigned>(w);
    for (const auto& wp : s_.watches) {
      if (!(wp.kind & (write ? kWatchWrite : kWatchRead))) continue;
      if (addr < wp.addr + wp.len && wp.addr < addr + len) {
        if (!s_.watch_hit) {
          s_.watch_hit = true;
          s_.watch_addr = std::max(addr, wp.addr);
          s_.watch_write = write;
        }
        s_.attend();
        return;
      }
    }
  }

 private:
  St& s_;
};

namespace {

// Between instructions, when bus.cycles reached `target`: everything that is
// not the plain execution of the next instruction. Returns true to stop.
bool attention(St& s, StopReason& why, bool* entered = nullptr) {
  if (s.flush_pending) {
    s.flush_pending = false;
    s.refill_free();
  }
  if (s.stop_requested) {
    s.stop_requested = false;
    why = StopReason::Requested;
    s.target = s.run_target;
    return true;
  }
  if (s.watch_hit) {
    s.watch_hit = false;
    why = StopReason::Watchpoint;
    s.target = s.run_target;
    return true;
  }
  if (s.halted) {
    if (s.irq_line || s.fiq_line) {
      s.halted = false;
    } else {
      if (s.bus.cycles < s.run_target) s.bus.cycles = s.run_target;
      why = StopReason::Halted;
      return true;
    }
  }
  bool took = true;
  if (s.fiq_line && !(s.cpsr & psr::F)) {
    s.entry_cycle();
    s.enter_exception(Exception::Fiq, s.next_pc() + 4);
  } else if (s.irq_line && !(s.cpsr & psr::I)) {
    s.entry_cycle();
    s.enter_exception(Exception::Irq, s.next_pc() + 4);
  } else if (!s.pabort_pending) {
    took = false;
  } else {
    uint32_t a = s.next_pc();
    took = s.pabort_addr == a;
    if (took) {
      s.entry_cycle();
      s.enter_exception(Exception::PrefetchAbort, a + 4);
    } else if (s.pabort_addr != a + s.isize()) {
      s.pabort_pending = false;
    }
  }
  if (entered) *entered = took;
  // Keep looking between instructions while an abort waits in the pipeline
  // or an interrupt is still unmasked (an exception hook may have changed it).
  s.target = (s.pabort_pending || s.interrupt_pending()) ? 0 : s.run_target;
  if (s.bus.cycles >= s.run_target) {
    why = StopReason::Target;
    return true;
  }
  return false;
}

inline bool at_breakpoint(const St& s) {
  if (s.breakpoints.empty()) return false;
  uint32_t pc = s.next_pc();
  return std::find(s.breakpoints.begin(), s.breakpoints.end(), pc) != s.breakpoints.end();
}

template <bool kDebug, bool kThumb>
inline void inner_loop(St& s, bool& first) {
  while (__builtin_expect(s.bus.cycles < s.target, 1)) {
    if constexpr (kDebug) {
      // The instruction a run starts on executes even if it has a breakpoint
      // when the last stop was there; a run that merely starts there (the
      // next slice of a longer run) stops.
      if (at_breakpoint(s) && !(first && s.bp_resume == s.next_pc())) {
        s.bp_resume = s.next_pc();
        s.stop_at_breakpoint = true;
        s.attend();
        return;
      }
      first = false;
      s.bp_resume = St::kNoAddr;
      if (s.insn_hook) s.insn_hook(s.insn_ctx, s.next_pc());
    }
    if constexpr (kThumb) s.exec_thumb();
    else s.exec_arm();
    ++s.insns;
  }
}

// The plain loop.
template <bool kThumb>
inline void direct_loop(St& s) {
  Bus& bus = s.bus;
  while (__builtin_expect(bus.cycles < s.target, 1)) {
    s.execute<kThumb>(bus);
    ++s.insns;
  }
}

// The fast engine's loop: translated blocks while the core executes code
// directly from a page, the interpreter for everything else.
template <bool kThumb>
inline void fast_loop(St& s) {
  Bus& bus = s.bus;
  while (__builtin_expect(bus.cycles < s.target, 1)) {
    if (__builtin_expect(!s.direct(), 0)) s.try_direct();
    // A block that ran nothing may still have been reached through one
    // that did (linked blocks): look at the target again.
    if (__builtin_expect(s.direct(), 1)) {
      const JitRun r = jit_run(s);
      if (__builtin_expect(r == JitRun::Ran, 1)) continue;
      if (r == JitRun::Interpret) {
        // Code rewritten too often to translate, or no room yet (the
        // interpreter stops where the state changes).
        jit_interpret(s);
        continue;
      }
    }
    if (bus.cycles >= s.target) break;
    // Blocks change the state without a look at the loop (a BX in the
    // page): the other state's loop takes over.
    if (__builtin_expect(s.thumb() != kThumb, 0)) break;
    s.execute<kThumb>(bus);
    ++s.insns;
  }
}

// One instruction on its own: the one before a word whose fetch aborted.
// The abort is taken (or dropped by a branch) at the next look.
template <bool kDebug>
inline void single(St& s, bool& first) {
  if constexpr (kDebug) {
    if (!first && at_breakpoint(s)) {
      s.stop_at_breakpoint = true;
      s.attend();
      return;
    }
    first = false;
  }
  if (s.cpsr & psr::T) s.execute<true>();
  else s.execute<false>();
  ++s.insns;
}

template <bool kDebug>
StopReason run_loop(St& s) {
  StopReason why;
  bool first = true;
  for (;;) {
    if (s.stop_at_breakpoint) {
      s.stop_at_breakpoint = false;
      s.target = s.run_target;
      return StopReason::Breakpoint;
    }
    if (attention(s, why)) return why;
    // With target at 0 for a waiting abort the loops below would run
    // nothing, and neither time nor the pipeline would move.
    if (s.pabort_pending && !s.interrupt_pending()) {
      single<kDebug>(s, first);
      continue;
    }
    if constexpr (kDebug) {
      if (s.cpsr & psr::T) inner_loop<true, true>(s, first);
      else inner_loop<true, false>(s, first);
    } else if (s.jit) {
      if (s.cpsr & psr::T) fast_loop<true>(s);
      else fast_loop<false>(s);
    } else {
      if (s.cpsr & psr::T) direct_loop<true>(s);
      else direct_loop<false>(s);
    }
  }
}

}  // namespace

Arm7tdmi::Arm7tdmi(Bus& bus) : bus_(bus), s_(new State(bus)) {
  s_->owner = this;
  bus.set_fetch_cache(&s_->code_page);
  bus.set_slow_hook(
      [](void* st) {
        St& s = *static_cast<St*>(st);
        if (s.running) s.leave_direct();  // inside an instruction
        else s.fast_base = St::kNoDirect;  // the pipeline holds its words
      },
      s_);
  s_->r[15] = 8;
  set_engine(default_engine());
}

bool fast_engine_available() {
#if defined(EV40_HAVE_FAST_ENGINE)
  return true;
#else
  return false;
#endif
}

Engine default_engine() {
  static const Engine e = [] {
    Engine x = fast_engine_available() ? Engine::Fast : Engine::Interp;
    if (const char* env = std::getenv("EV40_ENGINE")) parse_engine(env, x);
    return x;
  }();
  return e;
}

const char* engine_name(Engine e) { return e == Engine::Fast ? "fast" : "interp"; }

bool parse_engine(const char* text, Engine& out) {
  if (!std::strcmp(text, "interp")) out = Engine::Interp;
  else if (!std::strcmp(text, "fast")) out = Engine::Fast;
  else return false;
  return true;
}

void Arm7tdmi::set_engine(Engine e) {
  State& s = *s_;
  if (e == Engine::Fast && !s.jit) s.jit = jit_create(s);
  if (e == Engine::Interp && s.jit) {
    jit_destroy(s.jit);
    s.jit = nullptr;
  }
}

void Arm7tdmi::set_code_buffer(size_t bytes) {
  State& s = *s_;
  s.jit_code_bytes = bytes;
  if (s.jit) {
    jit_destroy(s.jit);
    s.jit = jit_create(s);
  }
}

Engine Arm7tdmi::engine() const { return s_->jit ? Engine::Fast : Engine::Interp; }

Arm7tdmi::Translations Arm7tdmi::translations() const {
  JitStats j = jit_stats(s_->jit);
  return {j.blocks, j.instructions, j.code_bytes, j.cold_bytes, j.flushes, j.evictions, j.drops, j.stale, j.interpreted, j.resumed, j.translate_seconds};
}

Arm7tdmi::~Arm7tdmi() {
  jit_destroy(s_->jit);
  bus_.set_fetch_cache(nullptr);
  bus_.set_slow_hook(nullptr, nullptr);
  if (s_->watcher) bus_.set_watcher(nullptr);
  delete s_->watcher;
  delete s_;
}

void Arm7tdmi::reset() {
  State& s = *s_;
  uint32_t old = s.full_cpsr();
  s.switch_mode(0x13);
  s.cpsr = 0x13 | psr::I | psr::F;
  s.set_flags(0);
  s.spsr_bank[kBankSvc] = old;
  s.r[15] = 8;
  s.halted = false;
  s.pabort_pending = false;
  s.flush_pending = true;
  s.attend();
}

uint32_t Arm7tdmi::reg(unsigned n) const { return n == 15 ? s_->next_pc() : s_->r[n & 15]; }

void Arm7tdmi::set_reg(unsigned n, uint32_t v) {
  if (n != 15) {
    s_->r[n & 15] = v;
    return;
  }
  uint32_t sz = s_->isize();
  s_->r[15] = (v & ~(sz - 1)) + 2 * sz;
  s_->flush_pending = true;
  s_->attend();
}

uint32_t Arm7tdmi::cpsr() const { return s_->full_cpsr(); }
void Arm7tdmi::registers(uint32_t out[16], uint32_t& cpsr) const {
  std::memcpy(out, s_->r, 15 * sizeof(uint32_t));
  out[15] = s_->next_pc();
  cpsr = s_->full_cpsr();
}

void Arm7tdmi::set_cpsr(uint32_t v) {
  State& s = *s_;
  uint32_t pc = s.next_pc();
  s.write_cpsr(v);
  set_reg(15, pc);
}

uint32_t Arm7tdmi::spsr() const { return s_->read_spsr(); }
void Arm7tdmi::set_spsr(uint32_t v) {
  if (s_->has_spsr()) s_->spsr_bank[bank_of(s_->cpsr)] = v;
}

uint32_t Arm7tdmi::reg_banked(Mode m, unsigned n) const {
  const State& s = *s_;
  n &= 15;
  if (n == 15) return s.next_pc();
  if (n < 8) return s.r[n];
  Bank cur = bank_of(s.cpsr), want = bank_of(static_cast<uint32_t>(m));
  if (n <= 12) {
    bool wf = want == kBankFiq;
    return wf == (cur == kBankFiq) ? s.r[n] : s.bank_r8_12[wf][n - 8];
  }
  return want == cur ? s.r[n] : s.bank_r13_14[want][n - 13];
}

void Arm7tdmi::set_reg_banked(Mode m, unsigned n, uint32_t v) {
  State& s = *s_;
  n &= 15;
  if (n == 15) return set_reg(15, v);
  if (n < 8) {
    s.r[n] = v;
    return;
  }
  Bank cur = bank_of(s.cpsr), want = bank_of(static_cast<uint32_t>(m));
  if (n <= 12) {
    bool wf = want == kBankFiq;
    (wf == (cur == kBankFiq) ? s.r[n] : s.bank_r8_12[wf][n - 8]) = v;
    return;
  }
  (want == cur ? s.r[n] : s.bank_r13_14[want][n - 13]) = v;
}

uint32_t Arm7tdmi::spsr_banked(Mode m) const {
  Bank b = bank_of(static_cast<uint32_t>(m));
  return b == kBankUsr ? 0 : s_->spsr_bank[b];
}
void Arm7tdmi::set_spsr_banked(Mode m, uint32_t v) {
  Bank b = bank_of(static_cast<uint32_t>(m));
  if (b != kBankUsr) s_->spsr_bank[b] = v;
}

Mode Arm7tdmi::mode() const { return static_cast<Mode>(s_->cpsr & 0x1f); }
bool Arm7tdmi::thumb() const { return s_->thumb(); }

void Arm7tdmi::set_irq(bool level) {
  if (s_->lines_held) {
    s_->held_irq = level;
    return;
  }
  s_->irq_line = level;
  if (level && (s_->halted || !(s_->cpsr & psr::I))) s_->attend();
}
void Arm7tdmi::set_fiq(bool level) {
  if (s_->lines_held) {
    s_->held_fiq = level;
    return;
  }
  s_->fiq_line = level;
  if (level && (s_->halted || !(s_->cpsr & psr::F))) s_->attend();
}
void Arm7tdmi::halt() {
  s_->halted = true;
  s_->attend();
}
bool Arm7tdmi::halted() const { return s_->halted; }

StopReason Arm7tdmi::run(uint64_t until_cycle) {
  State& s = *s_;
  s.run_target = until_cycle;
  s.target = 0;  // one look at the state before the first instruction
  s.resume_direct();
  ++s.jit_gen;
  s.running = true;
  StopReason why =
      !s.breakpoints.empty() || !s.watches.empty() || s.insn_hook ? run_loop<true>(s) : run_loop<false>(s);
  s.running = false;
  if (s.jit) jit_note_stop(s);
  s.pause_direct();
  return why;
}

StopReason Arm7tdmi::step(bool take_interrupts) {
  State& s = *s_;
  // A sleeping core has nothing to run but the wake-up's interrupt.
  if (!take_interrupts && !s.halted && (s.irq_line || s.fiq_line)) {
    // The lines are levels sampled between instructions: held low for this
    // one step, they are seen again at the next, at the level the chip
    // drives by then (the step may have cleared the source).
    s.lines_held = true;
    s.held_irq = s.irq_line;
    s.held_fiq = s.fiq_line;
    s.irq_line = s.fiq_line = false;
    StopReason why = step(true);
    s.lines_held = false;
    s.irq_line = s.held_irq;
    s.fiq_line = s.held_fiq;
    s.check_interrupts();
    return why;
  }
  // A target of "now" makes the loop stop after one instruction or one
  // exception entry.
  s.run_target = s.bus.cycles;
  s.target = 0;
  StopReason why;
  bool entered = false;
  s.resume_direct();
  s.running = true;
  bool stop = attention(s, why, &entered) && why != StopReason::Target;
  // Taking a pending interrupt or abort is a step of its own.
  if (!stop && !entered) {
    s.bp_resume = St::kNoAddr;
    if (s.insn_hook) s.insn_hook(s.insn_ctx, s.next_pc());
    if (s.cpsr & psr::T) s.execute<true>();
    else s.execute<false>();
    ++s.insns;
  }
  s.running = false;
  s.pause_direct();
  if (stop) return why;
  s.run_target = s.bus.cycles;
  s.target = 0;
  if (s.watch_hit) {
    s.watch_hit = false;
    return StopReason::Watchpoint;
  }
  return StopReason::Target;
}

void Arm7tdmi::lower_target(uint64_t cycle) {
  if (cycle < s_->run_target) s_->run_target = cycle;
  if (cycle < s_->target) s_->target = cycle;
}

void Arm7tdmi::request_stop() {
  s_->stop_requested = true;
  s_->attend();
}

uint64_t Arm7tdmi::instructions() const { return s_->insns; }
void Arm7tdmi::count_instructions(uint64_t n) { s_->insns += n; }
void Arm7tdmi::pipeline_key(uint32_t out[3]) const {
  const State& s = *s_;
  out[0] = s.direct() ? s.code_word(s.r[15] - 2 * s.isize()) : s.pipe0;
  out[1] = s.direct() ? s.code_word(s.r[15] - s.isize()) : s.pipe1;
  out[2] = uint32_t(s.seq) | s.flush_pending << 1 | s.irq_line << 2 | s.fiq_line << 3 | s.halted << 4 |
           s.pabort_pending << 5 | s.lines_held << 6 | s.held_irq << 7 | s.held_fiq << 8 | s.stop_requested << 9 |
           !s.watches.empty() << 10;
}

void Arm7tdmi::set_swi_hook(SwiHook hook, void* ctx) {
  s_->swi_hook = hook;
  s_->swi_ctx = ctx;
}
void Arm7tdmi::set_exception_hook(ExceptionHook hook, void* ctx) {
  s_->exc_hook = hook;
  s_->exc_ctx = ctx;
}

void Arm7tdmi::add_breakpoint(uint32_t addr) {
  auto& b = s_->breakpoints;
  if (std::find(b.begin(), b.end(), addr) == b.end()) b.push_back(addr);
}
void Arm7tdmi::remove_breakpoint(uint32_t addr) {
  auto& b = s_->breakpoints;
  b.erase(std::remove(b.begin(), b.end(), addr), b.end());
}

static void route_watched_pages(St& s, Bus& bus, bool on) {
  for (const auto& w : s.watches) {
    uint32_t first = w.addr & ~Bus::kPageMask;
    uint32_t last = (w.addr + (w.len ? w.len - 1 : 0)) & ~Bus::kPageMask;
    bus.set_slow(first, last - first + Bus::kPageSize, on);
  }
}

void Arm7tdmi::add_watchpoint(uint32_t addr, uint32_t len, WatchKind kind) {
  State& s = *s_;
  if (!s.watcher) s.watcher = new State::Watcher(s);
  bus_.set_watcher(s.watcher);
  s.watches.push_back({addr, len ? len : 1, kind});
  route_watched_pages(s, bus_, true);
}

void Arm7tdmi::remove_watchpoint(uint32_t addr, uint32_t len, WatchKind kind) {
  State& s = *s_;
  route_watched_pages(s, bus_, false);
  auto& w = s.watches;
  if (!len) len = 1;
  w.erase(std::remove_if(w.begin(), w.end(),
                         [&](const State::Watch& x) { return x.addr == addr && x.len == len && x.kind == kind; }),
          w.end());
  route_watched_pages(s, bus_, true);
  if (w.empty()) bus_.set_watcher(nullptr);
}

void Arm7tdmi::clear_debug() {
  State& s = *s_;
  s.breakpoints.clear();
  route_watched_pages(s, bus_, false);
  s.watches.clear();
  bus_.set_watcher(nullptr);
}

bool Arm7tdmi::stops_at_breakpoint() {
  State& s = *s_;
  if (!at_breakpoint(s) || s.bp_resume == s.next_pc()) return false;
  s.bp_resume = s.next_pc();
  return true;
}
bool Arm7tdmi::has_breakpoints() const { return !s_->breakpoints.empty(); }
void Arm7tdmi::set_insn_hook(InsnHook hook, void* ctx) {
  s_->insn_hook = hook;
  s_->insn_ctx = ctx;
}

uint32_t Arm7tdmi::watch_address() const { return s_->watch_addr; }
bool Arm7tdmi::watch_was_write() const { return s_->watch_write; }

}  // namespace vboard::cpu
