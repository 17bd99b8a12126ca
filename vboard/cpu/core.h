#pragma once
// Internal state and execution primitives of the ARM7TDMI core. Only the core's
// own sources include this.
//
// Pipeline model: between instructions r[15] holds the address of the next
// instruction plus 8 (ARM) or 4 (Thumb), which is what that instruction reads
// as PC. pipe0 holds the next instruction, pipe1 the one after it. Every
// instruction starts with the prefetch of the word at r[15] (its first S
// cycle); a PC write refills both slots with a non-sequential and a
// sequential fetch (the N+S of a branch).

#include <array>
#include <cstring>
#include <cstdlib>
#include <memory>
#include <cstdint>
#include <vector>

#include "vboard/cpu/arm7tdmi.h"

namespace vboard::cpu {

using ArmHandler = void (*)(Arm7tdmi::State&, uint32_t);
using ThumbHandler = void (*)(Arm7tdmi::State&, uint32_t);
extern const std::array<ArmHandler, 4096> kArmTable;
// kArmTable's handlers with the condition check folded in.
extern const std::array<ArmHandler, 4096> kArmCondTable;

// B and BL specialised on their condition: [link][cond].
extern const std::array<std::array<ArmHandler, 16>, 2> kArmCondBranch;
// Data processing with an immediate or an immediately shifted register
// operand, specialised on the condition: [row][cond], rows by arm_dp_row().
extern const std::array<std::array<ArmHandler, 16>, 160> kArmCondDp;

// The row of kArmCondDp for the decode index i, or -1.
constexpr int arm_dp_row(unsigned i) {
  unsigned hi = i >> 4, lo = i & 15, opc = (hi >> 1) & 15;
  if ((hi >> 5) > 1 || (opc >= 8 && opc <= 11 && !(hi & 1))) return -1;
  if ((hi >> 5) == 1) return static_cast<int>(hi & 31);
  if (lo & 1) return -1;
  return static_cast<int>(32 + (hi & 31) * 4 + ((lo >> 1) & 3));
}

// The handler an ARM instruction runs, its condition included.
inline ArmHandler arm_handler(uint32_t op) {
  unsigned i = ((op >> 16) & 0xff0) | ((op >> 4) & 0xf);
  if ((op >> 28) == 0xe) return kArmTable[i];
  if (((op >> 25) & 7) == 5) return kArmCondBranch[(op >> 24) & 1][op >> 28];
  if (int row = arm_dp_row(i); row >= 0) return kArmCondDp[static_cast<unsigned>(row)][op >> 28];
  return kArmCondTable[i];
}

// Decoded ARM code of one page: the handler of each word, tagged with the
// word it was decoded from. A slot is used only while its tag equals what
// memory holds, so writes by any path need no invalidation.
struct alignas(16) ArmSlot {
  ArmHandler fn;
  uint32_t op;
};
static_assert(sizeof(ArmSlot) == 16);
extern const std::array<ThumbHandler, 1024> kThumbTable;

// Bank slots for r13/r14 and the SPSR.
enum Bank : uint8_t { kBankUsr = 0, kBankFiq, kBankIrq, kBankSvc, kBankAbt, kBankUnd, kBanks };

constexpr Bank bank_of(uint32_t mode) {
  switch (mode & 0x1f) {
    case 0x11: return kBankFiq;
    case 0x12: return kBankIrq;
    case 0x13: return kBankSvc;
    case 0x17: return kBankAbt;
    case 0x1b: return kBankUnd;
    default: return kBankUsr;  // User, System and the reserved encodings
  }
}

// cond -> 16-bit mask over NZCV.
constexpr std::array<uint16_t, 16> make_cond_table() {
  std::array<uint16_t, 16> t{};
  for (unsigned f = 0; f < 16; ++f) {
    bool n = f & 8, z = f & 4, c = f & 2, v = f & 1;
    bool r[16] = {z, !z, c, !c, n, !n, v, !v, c && !z, !c || z, n == v, n != v, !z && n == v, z || n != v, true, false};
    for (unsigned cond = 0; cond < 16; ++cond)
      if (r[cond]) t[cond] |= uint16_t(1u << f);
  }
  return t;
}
inline constexpr std::array<uint16_t, 16> kCondTable = make_cond_table();

struct Jit;

// The core's state comes in parts, so that what a state file holds is plain
// to see: the register file and run control are saved (core_state.cpp), the
// run loop's scratch, the engines' caches and the debugger's and host's
// hooks are not. Every field keeps its name in Arm7tdmi::State, which
// derives from all of them. The hot parts come first.

// What the core is wired to: not the board's state.
struct CoreLinks {
  explicit CoreLinks(Bus& b) : bus(b) {}
  Bus& bus;
  Arm7tdmi* owner = nullptr;
};

// Registers, flags and the pipeline: saved whole.
struct RegisterFile {
  uint32_t r[16] = {};
  // The CPSR without its flags (bits 31..28 always clear). The flags live
  // apart, in the form the instructions that set them produce cheaply: N is
  // bit 31 of fn, Z is fz == 0, C and V are fc and fv (0 or 1). full_cpsr()
  // composes the whole register.
  uint32_t cpsr = 0xd3;
  // (fn and fz apart, so that a compiler does not pack their stores into a
  // vector.)
  uint32_t fn = 0;
  uint8_t fc = 0, fv = 0;
  bool seq = false;  // next instruction fetch is sequential
  // The prefetch of the instruction about to run aborted: the abort is
  // taken if it runs.
  bool pabort_pending = false;
  uint32_t fz = 1;
  uint32_t pipe0 = 0, pipe1 = 0;
  uint32_t pabort_addr = 0;

  // Banked copies of the registers not currently visible.
  uint32_t bank_r8_12[2][5] = {};  // [0] all modes but FIQ, [1] FIQ
  uint32_t bank_r13_14[kBanks][2] = {};
  uint32_t spsr_bank[kBanks] = {};
};

// The run loop's scratch, set by every run() and step() before use.
struct RunLoop {
  // The loop compares bus.cycles with `target` only; anything that needs a
  // look between instructions sets target to 0.
  uint64_t target = 0;
  uint64_t run_target = 0;
  bool running = false;  // in run() or step()
};

// Run control: saved whole.
struct RunControl {
  uint64_t insns = 0;
  bool irq_line = false, fiq_line = false;
  bool halted = false;
  bool stop_at_breakpoint = false;
  bool stop_requested = false;
  bool flush_pending = true;  // pipeline must be refilled (free of cost) before the next instruction
  // A step that takes no interrupt holds the lines low; what the chip
  // drives meanwhile lands here.
  bool lines_held = false, held_irq = false, held_fiq = false;
  // The last stop at a watchpoint: the access that hit it.
  bool watch_hit = false;
  bool watch_write = false;
  uint32_t watch_addr = 0;
  // Where the last stop at a breakpoint was: a run that starts there runs
  // the instruction under it (a debugger's resume). kNoAddr otherwise.
  static constexpr uint32_t kNoAddr = ~0u;
  uint32_t bp_resume = kNoAddr;
};

// What the engines derive from the memory and the state: dropped on load,
// rebuilt as the core runs.
struct EngineCaches {
  // The page of the last fast-path fetch, with its costs: a fetch there
  // skips the bus's page and timing tables. The bus resets code_page when
  // its maps change.
  const uint8_t* code_host = nullptr;
  uint32_t code_page = ~0u;
  uint8_t code_cost[2][2] = {};  // [thumb][seq]
  uint64_t refill_cost[2] = {};  // [thumb]: the N and S fetch of a refill

  // Direct execution (State's direct()): while fast_base holds the address
  // of the cached code page the prefetched words are read from that page.
  static constexpr uint64_t kNoDirect = uint64_t(1) << 40;
  uint64_t fast_base = kNoDirect;

  ArmSlot* slots = nullptr;  // of the page at fast_base (ARM state)
  uint32_t slots_page = ~0u;
  // Decoded ARM code by page number, made when a page is first run directly
  // (a zeroed table: the host maps its pages on first touch).
  Bus::Table<ArmSlot*> decoded = Bus::zeroed_table<ArmSlot*>();
  std::vector<std::unique_ptr<ArmSlot[]>> decoded_pages;

  // The fast engine's translations, while it is selected.
  Jit* jit = nullptr;
  // Bumped whenever code the fast engine translated may have changed: at
  // each run (memory may have been written through a host pointer since),
  // at an entry from the loop after any store, by a store into a
  // page with translations, by a handler that stores and by a SWI hook.
  uint64_t jit_gen = 0;
};

// The debugger's and the host's hooks and settings: not the board's state.
struct DebugState {
  struct Watch {
    uint32_t addr, len;
    WatchKind kind;
  };
  class Watcher;
  std::vector<uint32_t> breakpoints;
  std::vector<Watch> watches;
  Watcher* watcher = nullptr;
  Arm7tdmi::SwiHook swi_hook = nullptr;
  void* swi_ctx = nullptr;
  Arm7tdmi::ExceptionHook exc_hook = nullptr;
  void* exc_ctx = nullptr;
  // Called before every instruction while set (profiles); the debug loop runs then.
  Arm7tdmi::InsnHook insn_hook = nullptr;
  void* insn_ctx = nullptr;
  size_t jit_code_bytes = 0;  // the fast engine's code buffer (0: the default)
};

struct Arm7tdmi::State : CoreLinks, RegisterFile, RunLoop, RunControl, EngineCaches, DebugState {
  explicit State(Bus& b) : CoreLinks(b) {}

  // ---------------------------------------------------------------- state
  uint32_t flags() const { return (fn & psr::N) | (fz == 0 ? psr::Z : 0) | (fc << 29) | (fv << 28); }
  uint32_t full_cpsr() const { return cpsr | flags(); }
  void set_flags(uint32_t v) {
    fn = v & psr::N;
    fz = (v & psr::Z) ? 0 : 1;
    fc = (v >> 29) & 1;
    fv = (v >> 28) & 1;
  }
  // Whether condition field c passes.
  [[gnu::always_inline]] bool cond_pass(uint32_t c) const {
    switch (c & 15) {
      case 0x0: return cond_is<0x0>();
      case 0x1: return cond_is<0x1>();
      case 0x2: return cond_is<0x2>();
      case 0x3: return cond_is<0x3>();
      case 0x4: return cond_is<0x4>();
      case 0x5: return cond_is<0x5>();
      case 0x6: return cond_is<0x6>();
      case 0x7: return cond_is<0x7>();
      case 0x8: return cond_is<0x8>();
      case 0x9: return cond_is<0x9>();
      case 0xa: return cond_is<0xa>();
      case 0xb: return cond_is<0xb>();
      case 0xc: return cond_is<0xc>();
      case 0xd: return cond_is<0xd>();
      case 0xe: return true;
      default: return false;
    }
  }
  // The same for a condition known at compile time.
  template <uint32_t C>
  [[gnu::always_inline]] bool cond_is() const {
    if constexpr (C == 0x0) return fz == 0;
    else if constexpr (C == 0x1) return fz != 0;
    else if constexpr (C == 0x2) return fc;
    else if constexpr (C == 0x3) return !fc;
    else if constexpr (C == 0x4) return fn >> 31;
    else if constexpr (C == 0x5) return !(fn >> 31);
    else if constexpr (C == 0x6) return fv;
    else if constexpr (C == 0x7) return !fv;
    else if constexpr (C == 0x8) return fc && fz != 0;
    else if constexpr (C == 0x9) return !fc || fz == 0;
    else if constexpr (C == 0xa) return (fn >> 31) == fv;
    else if constexpr (C == 0xb) return (fn >> 31) != fv;
    else if constexpr (C == 0xc) return fz != 0 && (fn >> 31) == fv;
    else if constexpr (C == 0xd) return fz == 0 || (fn >> 31) != fv;
    else return C == 0xe;
  }
  bool thumb() const { return cpsr & psr::T; }
  uint32_t isize() const { return thumb() ? 2 : 4; }
  uint32_t next_pc() const { return r[15] - 2 * isize(); }

  bool interrupt_pending() const {
    return (fiq_line && !(cpsr & psr::F)) || (irq_line && !(cpsr & psr::I));
  }
  void attend() { target = 0; }
  // After anything that may unmask an interrupt.
  void check_interrupts() {
    if (interrupt_pending()) attend();
  }

  void switch_mode(uint32_t new_mode) {
    uint32_t old_mode = cpsr & 0x1f;
    Bank ob = bank_of(old_mode), nb = bank_of(new_mode);
    if (ob == nb) return;
    bank_r13_14[ob][0] = r[13];
    bank_r13_14[ob][1] = r[14];
    bool of = ob == kBankFiq, nf = nb == kBankFiq;
    if (of != nf) {
      for (int i = 0; i < 5; ++i) {
        bank_r8_12[of][i] = r[8 + i];
        r[8 + i] = bank_r8_12[nf][i];
      }
    }
    r[13] = bank_r13_14[nb][0];
    r[14] = bank_r13_14[nb][1];
  }

  // Writes the whole CPSR as the core does on exception return: banks follow
  // the mode, the state follows T.
  void write_cpsr(uint32_t v) {
    switch_mode(v & 0x1f);
    if ((cpsr ^ v) & psr::T) attend();
    cpsr = v & 0x0fffffffu;
    set_flags(v);
    check_interrupts();
  }
  // The run loop has one inner loop per state; it notices a change of state
  // through `target`.
  void set_thumb(bool t) {
    if (t != thumb()) {
      cpsr ^= psr::T;
      attend();
    }
  }

  bool has_spsr() const { return bank_of(cpsr) != kBankUsr; }
  uint32_t read_spsr() const { return has_spsr() ? spsr_bank[bank_of(cpsr)] : 0; }

  // User-bank view of register n, for LDM/STM with the S bit.
  uint32_t& user_reg(unsigned n) {
    Bank b = bank_of(cpsr);
    if (n >= 8 && n <= 12 && b == kBankFiq) return bank_r8_12[0][n - 8];
    if ((n == 13 || n == 14) && b != kBankUsr) return bank_r13_14[kBankUsr][n - 13];
    return r[n];
  }

  // ---------------------------------------------------------------- fetch
  [[gnu::cold, gnu::noinline]] void note_fetch_abort(uint32_t addr) {
    bus.abort = false;
    if (!pabort_pending) {
      pabort_pending = true;
      pabort_addr = addr;
    }
    attend();
  }
  [[gnu::noinline]] uint32_t fetch_slow(uint32_t addr, bool s, bool half) {
    uint32_t v = half ? bus.fetch16(addr, s) : bus.fetch32(addr, s);
    if (__builtin_expect(bus.abort, 0)) {
      note_fetch_abort(addr);
    } else {
      enter_code_page(addr);
    }
    return v;
  }
  // Makes addr's page the cached code page if fetches there take the fast path.
  bool enter_code_page(uint32_t addr) {
    const uint8_t* h = bus.fetch_host_page(addr);
    if (!h) return false;
    code_host = h;
    code_page = addr >> Bus::kPageBits;
    for (unsigned q = 0; q < 2; ++q) {
      code_cost[0][q] = static_cast<uint8_t>(bus.fetch_cost(addr, Width::Word, q));
      code_cost[1][q] = static_cast<uint8_t>(bus.fetch_cost(addr, Width::Half, q));
    }
    for (unsigned t = 0; t < 2; ++t) refill_cost[t] = code_cost[t][0] + code_cost[t][1];
    return true;
  }
  uint32_t fetch_arm(uint32_t addr, bool s) {
    if (__builtin_expect((addr >> Bus::kPageBits) == code_page, 1)) {
      uint32_t v;
      std::memcpy(&v, code_host + (addr & Bus::kPageMask), 4);
      bus.cycles += code_cost[0][s];
      return v;
    }
    return fetch_slow(addr, s, false);
  }
  uint32_t fetch_thumb(uint32_t addr, bool s) {
    if (__builtin_expect((addr >> Bus::kPageBits) == code_page, 1)) {
      uint16_t v;
      std::memcpy(&v, code_host + (addr & Bus::kPageMask), 2);
      bus.cycles += code_cost[1][s];
      return v;
    }
    return fetch_slow(addr, s, true);
  }

  // ---------------------------------------------------------------- direct execution
  // While fast_base holds the address of the cached code page, pipe0/pipe1
  // are not kept: the prefetched words are still what that page holds at
  // r[15] - 2 * isize() and r[15] - isize() (between instructions), so the
  // run loop reads each instruction from the page itself. Anything that
  // could change those words first copies them into the pipeline and ends
  // direct execution: a store into them, every bus slow path (a device may
  // write memory), a poke, a remap, the SWI hook. A refill from the cached
  // page starts it again.
  bool direct() const { return fast_base != kNoDirect; }
  uint32_t code_word(uint32_t addr) const {
    if (thumb()) {
      uint16_t v;
      std::memcpy(&v, code_host + (addr & Bus::kPageMask), 2);
      return v;
    }
    uint32_t v;
    std::memcpy(&v, code_host + (addr & Bus::kPageMask), 4);
    return v;
  }
  // Inside an instruction (its prefetch done) the pipeline holds the words
  // at r[15] - isize() and r[15].
  [[gnu::cold, gnu::noinline]] void leave_direct() {
    if (!direct()) return;
    pipe0 = code_word(r[15] - isize());
    pipe1 = code_word(r[15]);
    fast_base = kNoDirect;
  }
  void leave_direct_between() {
    if (__builtin_expect(!direct(), 1)) return;
    pipe0 = code_word(r[15] - 2 * isize());
    pipe1 = code_word(r[15] - isize());
    fast_base = kNoDirect;
  }
  // Between runs the pipeline holds its words too, so that anything done to
  // the memory meanwhile (even through a host pointer) is seen: the next run
  // goes on directly only if the page still holds them.
  void pause_direct() {
    if (!direct()) return;
    pipe0 = code_word(r[15] - 2 * isize());
    pipe1 = code_word(r[15] - isize());
  }
  void resume_direct() {
    if (direct() && (pipe0 != code_word(r[15] - 2 * isize()) || pipe1 != code_word(r[15] - isize())))
      fast_base = kNoDirect;
  }
  // Between instructions, outside direct execution: back to it if both
  // prefetched words lie in the cached code page and are still what it
  // holds (as resume_direct() does between runs). The fast engine uses this
  // after a device access, which ends direct execution.
  void try_direct() {
    const uint32_t sz = isize(), a = r[15] - 2 * sz;
    if ((a >> Bus::kPageBits) != code_page || ((a + sz) >> Bus::kPageBits) != code_page) return;
    const uint64_t base = a & ~Bus::kPageMask;
    fast_base = base;  // code_word() reads from the code page
    if (code_word(a) != pipe0 || code_word(a + sz) != pipe1) {
      fast_base = kNoDirect;
      return;
    }
    if (!thumb() && slots_page != code_page) attach_slots(code_page);
  }
  // Before a store that may reach the two prefetched words.
  void guard_pipeline(uint32_t addr) {
    if (__builtin_expect(addr - r[15] + 7 < 11, 0)) leave_direct();
  }

  // The decoded slots of `page` (made on its first direct run).
  [[gnu::noinline]] void attach_slots(uint32_t page) {
    ArmSlot*& d = decoded[page];
    if (!d) {
      d = decoded_pages.emplace_back(new ArmSlot[Bus::kPageSize / 4]).get();
      for (unsigned i = 0; i < Bus::kPageSize / 4; ++i) d[i] = {arm_handler(0), 0};
    }
    slots = d;
    slots_page = page;
  }

  // Pipeline refill at `addr` in the current state (N then S fetch).
  void refill() {
    pabort_pending = false;
    {
      // Both words in the cached code page: fetch costs only, and direct
      // execution from there.
      uint32_t sz = isize(), a = r[15] & ~(sz - 1);
      if (((a >> Bus::kPageBits) == code_page || enter_code_page(a)) &&
          (a & Bus::kPageMask) <= Bus::kPageSize - 2 * sz) {
        bool t = thumb();
        bus.cycles += refill_cost[t];
        r[15] = a + 2 * sz;
        seq = true;
        fast_base = a & ~Bus::kPageMask;
        if (!t && slots_page != code_page) attach_slots(code_page);
        return;
      }
    }
    fast_base = kNoDirect;
    if (thumb()) {
      uint32_t a = r[15] & ~1u;
      pipe0 = fetch_thumb(a, false);
      pipe1 = fetch_thumb(a + 2, true);
      r[15] = a + 4;
      if ((a >> Bus::kPageBits) == code_page && ((a + 2) >> Bus::kPageBits) == code_page)
        fast_base = a & ~Bus::kPageMask;
    } else {
      uint32_t a = r[15] & ~3u;
      pipe0 = fetch_arm(a, false);
      pipe1 = fetch_arm(a + 4, true);
      r[15] = a + 8;
      if ((a >> Bus::kPageBits) == code_page && ((a + 4) >> Bus::kPageBits) == code_page) {
        fast_base = a & ~Bus::kPageMask;
        if (slots_page != code_page) attach_slots(code_page);
      }
    }
    seq = true;
  }
  [[gnu::noinline]] void branch(uint32_t addr) {
    r[15] = addr;
    refill();
  }
  // A branch that stays in a state known at compile time: refill()'s
  // fast case without looking at the state.
  template <bool kThumb>
  void branch_in(uint32_t addr) {
    constexpr uint32_t kSize = kThumb ? 2 : 4;
    uint32_t a = addr & ~(kSize - 1);
    if (__builtin_expect((a >> Bus::kPageBits) == code_page && (a & Bus::kPageMask) <= Bus::kPageSize - 2 * kSize, 1) &&
        (kThumb || slots_page == code_page)) {
      pabort_pending = false;
      bus.cycles += refill_cost[kThumb];
      r[15] = a + 2 * kSize;
      seq = true;
      fast_base = a & ~Bus::kPageMask;
      return;
    }
    branch(addr);
  }
  // Refill without charging cycles (debugger or loader moved the PC).
  void refill_free() {
    uint64_t c = bus.cycles;
    r[15] -= 2 * isize();
    refill();
    bus.cycles = c;
  }

  // ---------------------------------------------------------------- exceptions
  void enter_exception(Exception e, uint32_t lr) {
    static constexpr struct { uint8_t mode; uint8_t vector; bool fiq_mask; } kInfo[] = {
        {0x13, 0x00, true},  {0x1b, 0x04, false}, {0x13, 0x08, false}, {0x17, 0x0c, false},
        {0x17, 0x10, false}, {0x12, 0x18, false}, {0x11, 0x1c, true},
    };
    const auto& inf = kInfo[static_cast<unsigned>(e)];
    uint32_t old = full_cpsr();
    switch_mode(inf.mode);
    cpsr = (cpsr & ~(0x1fu | psr::T)) | inf.mode | psr::I | (inf.fiq_mask ? psr::F : 0);
    if (old & psr::T) attend();
    spsr_bank[bank_of(inf.mode)] = old;
    r[14] = lr;
    // One look between instructions after every entry: the fast engine's
    // blocks end there.
    attend();
    branch(inf.vector);
    if (exc_hook) {
      fast_base = kNoDirect;  // the refill's words are in the pipeline
      exc_hook(exc_ctx, *owner, e);
    }
  }
  // The first (prefetch-like) cycle of an interrupt or abort entry that no
  // instruction pays for.
  void entry_cycle() { bus.cycles += bus.fetch_cost(r[15], thumb() ? Width::Half : Width::Word, seq); }

  [[gnu::cold, gnu::noinline]] void data_abort(uint32_t insn_addr) {
    bus.abort = false;
    entry_cycle();
    enter_exception(Exception::DataAbort, insn_addr + 8);
  }

  // ---------------------------------------------------------------- execution
  void exec_arm() {
    leave_direct_between();
    uint32_t op = pipe0;
    pipe0 = pipe1;
    pipe1 = fetch_arm(r[15], seq);
    seq = true;
    if (__builtin_expect((op >> 28) == 0xe, 1) || cond_pass(op >> 28)) {
      kArmTable[((op >> 16) & 0xff0) | ((op >> 4) & 0xf)](*this, op);
    } else {
      r[15] += 4;
    }
  }
  // One instruction, from the code page when direct execution holds.
  template <bool kThumb>
  void execute() { execute<kThumb>(bus); }
  template <bool kThumb>
  void execute(Bus& b) {
    constexpr uint32_t kSize = kThumb ? 2 : 4;
    uint64_t off = uint64_t(r[15]) - fast_base;
    if (__builtin_expect(off - 2 * kSize >= Bus::kPageSize - 2 * kSize, 0)) {
      if constexpr (kThumb) exec_thumb();
      else exec_arm();
      return;
    }
    b.cycles += code_cost[kThumb][seq];
    seq = true;
    const uint8_t* p = code_host + off - 2 * kSize;
    if constexpr (kThumb) {
      uint16_t op;
      std::memcpy(&op, p, 2);
      kThumbTable[op >> 6](*this, op);
    } else {
      uint32_t op;
      std::memcpy(&op, p, 4);
      // 16-byte slots, one per 4-byte word.
      ArmSlot& slot = *reinterpret_cast<ArmSlot*>(reinterpret_cast<char*>(slots) + (off - 2 * kSize) * 4);
      if (__builtin_expect(slot.op != op, 0)) slot = {arm_handler(op), op};
      slot.fn(*this, op);
    }
  }
  void exec_thumb() {
    leave_direct_between();
    uint32_t op = pipe0;
    pipe0 = pipe1;
    pipe1 = fetch_thumb(r[15], seq);
    seq = true;
    kThumbTable[op >> 6](*this, op);
  }
};

}  // namespace vboard::cpu
