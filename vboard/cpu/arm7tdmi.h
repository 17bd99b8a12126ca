#pragma once
// ARM7TDMI core (ARMv4T): ARM and Thumb states, seven modes with banked
// registers, every exception, cycle timing by the core's N/S/I rules plus
// the wait states the bus reports.
//
// Public interface used by the SoC, the board, the GDB stub and the tests.

#include <cstdint>
#include <vector>

#include "vboard/cpu/bus.h"

namespace vboard::state { class Writer; class Reader; }

namespace vboard::cpu {

enum class Mode : uint8_t {
  User = 0x10,
  Fiq = 0x11,
  Irq = 0x12,
  Supervisor = 0x13,
  Abort = 0x17,
  Undefined = 0x1b,
  System = 0x1f,
};

enum class Exception : uint8_t { Reset, Undefined, Swi, PrefetchAbort, DataAbort, Irq, Fiq };

namespace psr {
constexpr uint32_t N = 1u << 31, Z = 1u << 30, C = 1u << 29, V = 1u << 28;
constexpr uint32_t I = 1u << 7, F = 1u << 6, T = 1u << 5;
constexpr uint32_t kModeMask = 0x1f;
}  // namespace psr

enum class StopReason : uint8_t {
  Target,      // reached the cycle target
  Breakpoint,  // about to execute an instruction at a breakpoint
  Watchpoint,  // an access touched a watched range
  Halted,      // idle (halt()) with no interrupt to wake it before the target
  Requested,   // request_stop() was called
};

enum WatchKind : uint8_t { kWatchRead = 1, kWatchWrite = 2, kWatchAccess = 3 };

// How run() executes: the interpreter (the reference, also what step() and
// runs with breakpoints or watchpoints use), or translated blocks of host
// code that keep every cycle and stop where the interpreter does.
enum class Engine : uint8_t { Interp, Fast };
// Whether this build has the fast engine (x86-64 hosts only).
bool fast_engine_available();
// The engine a new core uses: EV40_ENGINE=interp|fast from the environment
// if set, else the build's default.
Engine default_engine();
const char* engine_name(Engine e);
// "interp" or "fast"; false for anything else.
bool parse_engine(const char* text, Engine& out);

class Arm7tdmi {
 public:
  explicit Arm7tdmi(Bus& bus);
  Arm7tdmi(const Arm7tdmi&) = delete;
  Arm7tdmi& operator=(const Arm7tdmi&) = delete;
  ~Arm7tdmi();

  // Takes the reset exception: Supervisor mode, IRQ and FIQ disabled, ARM
  // state, execution from 0. Registers other than those keep their values.
  void reset();

  // ---- registers of the current mode. r15 reads and writes the address of
  // the next instruction to execute (not the pipelined +8/+4 value).
  uint32_t reg(unsigned n) const;
  void set_reg(unsigned n, uint32_t v);
  uint32_t pc() const { return reg(15); }
  void set_pc(uint32_t v) { set_reg(15, v); }
  uint32_t cpsr() const;
  // r0..r15 (as reg() reads them) and the CPSR at once.
  void registers(uint32_t out[16], uint32_t& cpsr) const;
  // Writes all of the CPSR; a mode change swaps the banks; T selects the state.
  void set_cpsr(uint32_t v);
  // SPSR of the current mode (User and System have none: reads 0, writes ignored).
  uint32_t spsr() const;
  void set_spsr(uint32_t v);
  // Any mode's registers: r8..r14 banked per FIQ, r13..r14 per other mode.
  uint32_t reg_banked(Mode m, unsigned n) const;
  void set_reg_banked(Mode m, unsigned n, uint32_t v);
  uint32_t spsr_banked(Mode m) const;
  void set_spsr_banked(Mode m, uint32_t v);
  Mode mode() const;
  bool thumb() const;

  // ---- interrupt inputs, levels sampled between instructions.
  void set_irq(bool level);
  void set_fiq(bool level);
  // Idle: no instruction runs until the IRQ or FIQ input is high (whatever
  // the I and F bits say); cycles pass until then.
  void halt();
  bool halted() const;

  // ---- execution
  // Runs until the cycle counter reaches `until_cycle` (the instruction that
  // crosses it completes), or a stop condition.
  StopReason run(uint64_t until_cycle);
  // Executes exactly one instruction (or takes one pending interrupt). With
  // take_interrupts false a pending interrupt waits, the instruction runs
  // (a debugger's single step).
  StopReason step(bool take_interrupts = true);
  // Lowers the target of a run in progress (an event was scheduled earlier).
  void lower_target(uint64_t cycle);
  void request_stop();
  uint64_t cycles() const { return bus_.cycles; }
  uint64_t instructions() const;
  // For idle skip's cache of proven loops: instructions it stands in for,
  // and a digest of what the next instruction depends on besides the
  // registers: the prefetched words, then flags (sequential fetch, refill,
  // interrupt lines, halt, pending abort, watchpoints set).
  void count_instructions(uint64_t n);
  void pipeline_key(uint32_t out[3]) const;

  // Called for SWI before the exception is taken, with the comment field
  // (24 bits in ARM state, 8 in Thumb). Returning true means handled: the
  // core goes on with the next instruction, the SWI costing its cycles.
  using SwiHook = bool (*)(void* ctx, Arm7tdmi& cpu, uint32_t comment);
  void set_swi_hook(SwiHook hook, void* ctx);
  // Called on every exception entry (after the mode switch), for traces and
  // statistics. Null by default.
  using ExceptionHook = void (*)(void* ctx, Arm7tdmi& cpu, Exception e);
  void set_exception_hook(ExceptionHook hook, void* ctx);

  // ---- debugging. Cost nothing on the fast path while none is set.
  void add_breakpoint(uint32_t addr);
  void remove_breakpoint(uint32_t addr);
  void add_watchpoint(uint32_t addr, uint32_t len, WatchKind kind);
  void remove_watchpoint(uint32_t addr, uint32_t len, WatchKind kind);
  void clear_debug();
  // Whether the next instruction is at a breakpoint a run would stop at
  // (not the one a run resumes from); records the stop if so. For callers
  // that step the core themselves (idle skip).
  bool stops_at_breakpoint();
  bool has_breakpoints() const;
  // Called before every instruction of a run or step while set; the core
  // then runs its debug loop, so the plain loop pays nothing.
  using InsnHook = void (*)(void* ctx, uint32_t pc);
  void set_insn_hook(InsnHook hook, void* ctx);
  // After StopReason::Watchpoint: the address and whether it was a write.
  uint32_t watch_address() const;
  bool watch_was_write() const;

  // Falls back to the interpreter where the fast engine is not available.
  void set_engine(Engine e);
  Engine engine() const;
  // The fast engine's code buffer in bytes (0: the default, 32 MB); drops
  // every translation. For tests and benchmarks of a full buffer.
  void set_code_buffer(size_t bytes);
  // What the fast engine translated so far (zeros for the interpreter).
  struct Translations {
    uint64_t blocks = 0, instructions = 0, code_bytes = 0;
    uint64_t cold_bytes = 0;   // of code_bytes, out of the blocks' straight line (slow paths, exits)
    uint64_t flushes = 0;      // of the whole code buffer (not made by the eviction rule)
    uint64_t evictions = 0;    // of a page's translations to make room
    uint64_t drops = 0;        // of every translation, for a change of the maps
    uint64_t stale = 0;        // blocks translated again after their code changed
    uint64_t interpreted = 0;  // times a page of code rewritten too often went to the interpreter
    uint64_t resumed = 0;      // runs resumed inside a block, interpreted to its end
    double seconds = 0;  // host time spent translating
  };
  Translations translations() const;

  Bus& bus() { return bus_; }

  // ---- the core as a value (core_state.cpp): registers and banks, the
  // pipeline, pending exceptions, interrupt lines, run control and the
  // counters, with the bus's cycle and write counters. Between runs only.
  // Debugger settings and hooks are not part of it; caches (decoded slots,
  // translations, the cached code page) are dropped by load(), which
  // throws state::StateError on values the core cannot hold.
  void save(state::Writer& w) const;
  void load(state::Reader& r);

  struct State;  // implementation detail (registers, banks, pipeline state)

 private:
  Bus& bus_;
  State* s_;
};

}  // namespace vboard::cpu
