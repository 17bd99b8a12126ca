#pragma once
// Differential testing of the core against Unicorn (an ARMv4T TI925T model).
//
// Each case is one instruction at a random address inside a 32 KB RAM window,
// executed from a random register file (all seven modes' banks, the SPSRs and
// the CPSR) and random memory, on both engines; or a straight-line block of
// them from one such state. After every instruction every register of every
// bank, the CPSR, the SPSRs, the PC and the whole window are compared. The
// generators (diff_unicorn_arm.cpp, diff_unicorn_thumb.cpp) place every data
// access inside the window, so neither engine aborts.
//
// The core runs on its default engine (EV40_ENGINE). The interpreter steps;
// the fast engine runs through run(), as a board runs it, so that the
// translated code is what is compared: a case is followed by an SWI whose
// hook stops the run, and a straight-line block runs whole and is compared
// at its end. An interpreter beside it says how many instructions and
// cycles the case takes, which bounds the run where the SWI is not reached.
//
// EV40_DIFF_SEED (default 1) and EV40_DIFF_COUNT (instructions per test
// case) select the run; a failure prints the seed, the case index, the
// instruction and the differing fields.

#include <gtest/gtest.h>
#include <unicorn/unicorn.h>

#include <array>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "vboard/cpu/arm7tdmi.h"
#include "vboard/cpu/bus.h"

namespace ev40::diff {

using vboard::cpu::Mode;
namespace psr = vboard::cpu::psr;

constexpr uint32_t kWindowBase = 0x10000;
constexpr uint32_t kWindowSize = 0x8000;
constexpr uint32_t kWindowEnd = kWindowBase + kWindowSize;
// Instructions sit in the middle of the window so that PC-relative accesses
// (up to 4 KB either way) stay inside it.
constexpr uint32_t kCodeLo = 0x13000, kCodeHi = 0x15000;
// Only the architectural PSR bits are compared: ARMv4T has no Q, J, GE, E or
// A bits, and neither engine's reserved bits are observable on the chip.
constexpr uint32_t kPsrBits = 0xf00000ff;

// Register banks: index 0 is User/System.
enum Bank : unsigned { kUsr, kFiq, kIrq, kSvc, kAbt, kUnd, kBanks };
constexpr Mode kBankMode[kBanks] = {Mode::System, Mode::Fiq, Mode::Irq, Mode::Supervisor, Mode::Abort, Mode::Undefined};
constexpr Mode kAllModes[] = {Mode::User, Mode::Fiq, Mode::Irq, Mode::Supervisor, Mode::Abort, Mode::Undefined, Mode::System};
constexpr Mode kModesWithSpsr[] = {Mode::Fiq, Mode::Irq, Mode::Supervisor, Mode::Abort, Mode::Undefined};

inline unsigned bank_of(uint32_t mode_bits) {
  switch (mode_bits & psr::kModeMask) {
    case 0x11: return kFiq;
    case 0x12: return kIrq;
    case 0x13: return kSvc;
    case 0x17: return kAbt;
    case 0x1b: return kUnd;
    default: return kUsr;
  }
}

// The whole programmer's model.
struct CpuState {
  uint32_t lo[8];              // r0-r7
  uint32_t hi[2][5];           // r8-r12: [0] User/System and the others, [1] FIQ
  uint32_t sp[kBanks], lr[kBanks];
  uint32_t spsr[kBanks];       // [kUsr] unused
  uint32_t cpsr, pc;

  bool thumb() const { return cpsr & psr::T; }
  bool has_spsr() const { return bank_of(cpsr) != kUsr; }
  // Register n as the current mode sees it (n < 15).
  uint32_t& cur(unsigned n) {
    unsigned b = bank_of(cpsr);
    if (n < 8) return lo[n];
    if (n < 13) return hi[b == kFiq][n - 8];
    return n == 13 ? sp[b] : lr[b];
  }
  void set_mode(Mode m) { cpsr = (cpsr & ~psr::kModeMask) | static_cast<uint32_t>(m); }
};

// The compared fields, flattened, and their names for the report.
constexpr size_t kFields = 8 + 10 + 2 * kBanks + (kBanks - 1) + 2;
inline std::array<uint32_t, kFields> fields(const CpuState& s) {
  std::array<uint32_t, kFields> f{};
  size_t n = 0;
  for (uint32_t v : s.lo) f[n++] = v;
  for (const auto& b : s.hi)
    for (uint32_t v : b) f[n++] = v;
  for (unsigned b = 0; b < kBanks; ++b) {
    f[n++] = s.sp[b];
    f[n++] = s.lr[b];
  }
  for (unsigned b = 1; b < kBanks; ++b) f[n++] = s.spsr[b] & kPsrBits;
  f[n++] = s.cpsr & kPsrBits;
  f[n++] = s.pc;
  return f;
}
inline const std::vector<std::string>& field_names() {
  static const std::vector<std::string> names = [] {
    static const char* bank[kBanks] = {"usr", "fiq", "irq", "svc", "abt", "und"};
    std::vector<std::string> v;
    char b[16];
    for (unsigned i = 0; i < 8; ++i) v.push_back((std::snprintf(b, sizeof b, "r%u", i), b));
    for (unsigned k = 0; k < 2; ++k)
      for (unsigned i = 8; i < 13; ++i) v.push_back((std::snprintf(b, sizeof b, "r%u_%s", i, bank[k]), b));
    for (unsigned k = 0; k < kBanks; ++k) {
      v.push_back((std::snprintf(b, sizeof b, "sp_%s", bank[k]), b));
      v.push_back((std::snprintf(b, sizeof b, "lr_%s", bank[k]), b));
    }
    for (unsigned k = 1; k < kBanks; ++k) v.push_back((std::snprintf(b, sizeof b, "spsr_%s", bank[k]), b));
    v.push_back("cpsr");
    v.push_back("pc");
    return v;
  }();
  return names;
}

// ---------------------------------------------------------------- random

class Rng {
 public:
  explicit Rng(uint64_t seed) : g_(seed) {}
  uint32_t u32() { return static_cast<uint32_t>(g_()); }
  uint32_t below(uint32_t n) { return static_cast<uint32_t>(g_() % n); }
  uint32_t range(uint32_t lo, uint32_t hi) { return lo + below(hi - lo); }  // [lo, hi)
  bool chance(unsigned percent) { return below(100) < percent; }
  template <class T, size_t N>
  T pick(const T (&a)[N]) { return a[below(N)]; }
  unsigned reg(unsigned n = 16) { return below(n); }
  // A register value biased towards the edges of shifters, adders and
  // multipliers.
  uint32_t value() {
    static constexpr uint32_t special[] = {0, 1, 2, 31, 32, 33, 0x7fffffff, 0x80000000, 0x80000001, 0xffffffff,
                                           0xfffffffe, 0xff, 0x100, 0xffff, 0x10000, 0xffff8000};
    switch (below(8)) {
      case 0: return pick(special);
      case 1: return below(64);
      case 2: return u32() & u32();
      case 3: return u32() | u32();
      case 4: return -below(64);
      default: return u32();
    }
  }

 private:
  std::mt19937_64 g_;
};

// One generated case: the instruction, where it runs, the state before it
// and the relaxations of the comparison it needs.
struct Case {
  uint32_t insn = 0;  // a Thumb BL pair: prefix in bits 15:0, suffix in 31:16
  bool bl_pair = false;
  uint32_t addr = 0;
  CpuState st{};
  // Flags that the architecture leaves UNPREDICTABLE for this instruction
  // (multiply C and V), removed from the CPSR comparison.
  uint32_t ignore_flags = 0;
  // The PC was written with a computed value: compare it as the state
  // aligns it (bits 1:0 in ARM, bit 0 in Thumb state are not part of it).
  bool align_pc = false;
};

// ---------------------------------------------------------------- engines

class Engine {
 public:
  virtual ~Engine() = default;
  virtual const char* name() const = 0;
  virtual void write_memory(const uint8_t* window) = 0;
  virtual void write_code(uint32_t addr, uint32_t insn, uint32_t bytes) = 0;
  virtual void load(const CpuState& s) = 0;
  // Runs `cases` cases: `instructions` on the ARM7TDMI (a Thumb BL pair is
  // two), `cases` on Unicorn (it counts the pair as one); `stop` is where
  // the other engine went. Returns an error or empty.
  virtual std::string step(unsigned cases, unsigned instructions, uint32_t stop) = 0;
  // Whether a straight-line block runs in one step (compared at its end).
  virtual bool whole_blocks() const { return false; }
  virtual CpuState save() = 0;
  virtual void read_memory(uint8_t* window) = 0;
};

class UnicornEngine final : public Engine {
 public:
  UnicornEngine() {
    check(uc_open(UC_ARCH_ARM, UC_MODE_ARM, &uc_), "uc_open");
    check(uc_ctl_set_cpu_model(uc_, UC_CPU_ARM_TI925T), "cpu model");
    check(uc_mem_map(uc_, kWindowBase, kWindowSize, UC_PROT_ALL), "map");
    uc_hook h;
    check(uc_hook_add(uc_, &h, UC_HOOK_INTR, reinterpret_cast<void*>(&on_interrupt), this, 1, 0), "hook");
  }
  ~UnicornEngine() override { uc_close(uc_); }
  const char* name() const override { return "unicorn"; }

  void write_memory(const uint8_t* window) override { uc_mem_write(uc_, kWindowBase, window, kWindowSize); }
  void write_code(uint32_t addr, uint32_t insn, uint32_t bytes) override {
    uc_mem_write(uc_, addr, &insn, bytes);
    // uc_mem_write does not drop translations of the old bytes, and a block
    // translated in an earlier run (a branch target) lacks this run's stop.
    uc_ctl_remove_cache(uc_, kWindowBase, kWindowEnd);
  }
  void load(const CpuState& s) override {
    for (unsigned b = 0; b < kBanks; ++b) {
      w(UC_ARM_REG_CPSR, 0xc0 | static_cast<uint32_t>(kBankMode[b]));
      if (b == kUsr || b == kFiq)
        for (unsigned i = 0; i < 5; ++i) w(UC_ARM_REG_R8 + i, s.hi[b == kFiq][i]);
      w(UC_ARM_REG_SP, s.sp[b]);
      w(UC_ARM_REG_LR, s.lr[b]);
      if (b != kUsr) w(UC_ARM_REG_SPSR, s.spsr[b]);
    }
    w(UC_ARM_REG_CPSR, s.cpsr);
    for (unsigned i = 0; i < 8; ++i) w(UC_ARM_REG_R0 + i, s.lo[i]);
    w(UC_ARM_REG_PC, s.pc | (s.thumb() ? 1 : 0));  // Unicorn takes the state from bit 0
  }
  // Unicorn runs a Thumb BL pair as one instruction. Its instruction count
  // alone does not always stop it (it may run on in the block that follows,
  // or after an exception return), so it also stops where the core went;
  // that does not change what it computes.
  std::string step(unsigned cases, unsigned, uint32_t stop) override {
    error_.clear();
    const uint32_t at = r(UC_ARM_REG_PC);
    const uint64_t begin = at | ((r(UC_ARM_REG_CPSR) & psr::T) ? 1 : 0);
    uc_err e = uc_emu_start(uc_, begin, stop == at ? 0 : stop, 0, cases);
    // After a branch out of the window Unicorn fails to fetch the next
    // instruction, with the branch complete.
    uint32_t pc = r(UC_ARM_REG_PC);
    if (e == UC_ERR_FETCH_UNMAPPED && (pc < kWindowBase || pc >= kWindowEnd)) e = UC_ERR_OK;
    if (e != UC_ERR_OK) return std::string("unicorn: ") + uc_strerror(e);
    return error_;
  }
  CpuState save() override {
    CpuState s{};
    s.cpsr = r(UC_ARM_REG_CPSR);
    s.pc = r(UC_ARM_REG_PC);
    for (unsigned i = 0; i < 8; ++i) s.lo[i] = r(UC_ARM_REG_R0 + i);
    for (unsigned b = 0; b < kBanks; ++b) {
      w(UC_ARM_REG_CPSR, 0xc0 | static_cast<uint32_t>(kBankMode[b]));
      if (b == kUsr || b == kFiq)
        for (unsigned i = 0; i < 5; ++i) s.hi[b == kFiq][i] = r(UC_ARM_REG_R8 + i);
      s.sp[b] = r(UC_ARM_REG_SP);
      s.lr[b] = r(UC_ARM_REG_LR);
      if (b != kUsr) s.spsr[b] = r(UC_ARM_REG_SPSR);
    }
    w(UC_ARM_REG_CPSR, s.cpsr);  // back to the mode it was in
    return s;
  }
  void read_memory(uint8_t* window) override { uc_mem_read(uc_, kWindowBase, window, kWindowSize); }

 private:
  static void on_interrupt(uc_engine*, uint32_t intno, void* self) {
    static_cast<UnicornEngine*>(self)->error_ = "unicorn raised exception " + std::to_string(intno);
  }
  static void check(uc_err e, const char* what) {
    if (e != UC_ERR_OK) {
      std::fprintf(stderr, "unicorn %s: %s\n", what, uc_strerror(e));
      std::abort();
    }
  }
  void w(int reg, uint32_t v) { uc_reg_write(uc_, reg, &v); }
  uint32_t r(int reg) {
    uint32_t v = 0;
    uc_reg_read(uc_, reg, &v);
    return v;
  }

  uc_engine* uc_ = nullptr;
  std::string error_;
};

// The word after every case: an SWI whose hook stops a run of the fast
// engine there. Unicorn stops at its address and never executes it.
constexpr uint32_t kStopComment = 0x5a;
constexpr uint32_t kStopArm = 0xef000000 | kStopComment, kStopThumb = 0xdf00 | kStopComment;

// The core on one bus with the window's RAM at zero wait states.
struct CoreBox {
  CoreBox() : ram(new uint8_t[kWindowSize]()), cpu(bus) {
    uint8_t t = bus.add_timing(vboard::cpu::RegionTiming::make(32, 0, 0));
    bus.map_memory(kWindowBase, kWindowSize, ram.get(), true, t);
  }
  void load(const CpuState& s) {
    cpu.set_cpsr(s.cpsr);
    for (unsigned b = 0; b < kBanks; ++b) {
      Mode m = kBankMode[b];
      if (b == kUsr || b == kFiq)
        for (unsigned i = 0; i < 5; ++i) cpu.set_reg_banked(m, 8 + i, s.hi[b == kFiq][i]);
      cpu.set_reg_banked(m, 13, s.sp[b]);
      cpu.set_reg_banked(m, 14, s.lr[b]);
      if (b != kUsr) cpu.set_spsr_banked(m, s.spsr[b]);
    }
    for (unsigned i = 0; i < 8; ++i) cpu.set_reg(i, s.lo[i]);
    cpu.set_pc(s.pc);
  }
  // Fetches outside the window read zeros instead of aborting, so that a
  // run stops right after a branch out of it, as a step does (a run takes
  // the abort of a fetch before it returns).
  void fetch_outside() {
    bus.override_fetch(0, kWindowBase, &zeros);
    bus.override_fetch(kWindowEnd, 0u - kWindowEnd, &zeros);
  }
  struct Zeros final : vboard::cpu::MmioHandler {
    bool mmio_read(uint32_t, vboard::cpu::Width, uint32_t& v, uint8_t) override { return v = 0, true; }
    bool mmio_write(uint32_t, vboard::cpu::Width, uint32_t, uint8_t) override { return false; }
  } zeros;
  uint32_t word(uint32_t addr, uint32_t bytes) const {
    uint32_t v = 0;
    std::memcpy(&v, ram.get() + (addr - kWindowBase), bytes);
    return v;
  }
  std::unique_ptr<uint8_t[]> ram;
  vboard::cpu::Bus bus;
  vboard::cpu::Arm7tdmi cpu;
};

class CoreEngine final : public Engine {
 public:
  CoreEngine() : fast_(main_.cpu.engine() == vboard::cpu::Engine::Fast) {
    main_.cpu.set_exception_hook(&on_exception, this);
    main_.cpu.set_swi_hook(&on_swi, this);
    if (fast_) {
      ref_ = std::make_unique<CoreBox>();
      ref_->cpu.set_engine(vboard::cpu::Engine::Interp);
      main_.fetch_outside();
      ref_->fetch_outside();
    }
  }
  const char* name() const override { return fast_ ? "core (fast engine)" : "core"; }
  bool whole_blocks() const override { return fast_; }
  // Blocks the fast engine translated so far.
  uint64_t translated_blocks() const { return blocks_ + main_.cpu.translations().blocks; }
  void write_memory(const uint8_t* window) override {
    std::memcpy(main_.ram.get(), window, kWindowSize);
    if (ref_) std::memcpy(ref_->ram.get(), window, kWindowSize);
  }
  void write_code(uint32_t addr, uint32_t insn, uint32_t bytes) override {
    std::memcpy(main_.ram.get() + (addr - kWindowBase), &insn, bytes);
    if (ref_) std::memcpy(ref_->ram.get() + (addr - kWindowBase), &insn, bytes);
  }
  void load(const CpuState& s) override {
    if (fast_ && main_.cpu.translations().interpreted) {
      // Each case is a new program in the same window, written from the
      // host, which the engine takes for a guest that keeps rewriting its
      // own code and leaves to the interpreter for a while: it starts
      // afresh then, as after a loader, so that the cases run translated.
      blocks_ += main_.cpu.translations().blocks;
      main_.cpu.set_code_buffer(kCodeBuffer);
    }
    main_.load(s);
    if (ref_) ref_->load(s);
  }
  std::string step(unsigned, unsigned instructions, uint32_t) override {
    error_.clear();
    if (!fast_) {
      for (unsigned i = 0; i < instructions; ++i) main_.cpu.step();
      return error_;
    }
    return run_fast(instructions);
  }
  CpuState save() override {
    CpuState s{};
    vboard::cpu::Arm7tdmi& cpu = main_.cpu;
    s.cpsr = cpu.cpsr();
    s.pc = cpu.pc();
    for (unsigned i = 0; i < 8; ++i) s.lo[i] = cpu.reg(i);
    for (unsigned b = 0; b < kBanks; ++b) {
      Mode m = kBankMode[b];
      if (b == kUsr || b == kFiq)
        for (unsigned i = 0; i < 5; ++i) s.hi[b == kFiq][i] = cpu.reg_banked(m, 8 + i);
      s.sp[b] = cpu.reg_banked(m, 13);
      s.lr[b] = cpu.reg_banked(m, 14);
      if (b != kUsr) s.spsr[b] = cpu.spsr_banked(m);
    }
    return s;
  }
  void read_memory(uint8_t* window) override { std::memcpy(window, main_.ram.get(), kWindowSize); }

 private:
  // The interpreter beside it runs the same instructions first: where they
  // end and what they cost. If they end at the stop word (still there: a
  // store may have replaced it), the run has room to spare and the SWI ends
  // it; otherwise (a branch) the run's target is their exact cost, and the
  // instruction that reaches it is the last.
  std::string run_fast(unsigned instructions) {
    vboard::cpu::Arm7tdmi& ref = ref_->cpu;
    vboard::cpu::Arm7tdmi& cpu = main_.cpu;
    const uint64_t rc = ref.cycles(), ri = ref.instructions();
    for (unsigned i = 0; i < instructions; ++i) ref.step();
    const uint64_t cost = ref.cycles() - rc, count = ref.instructions() - ri;
    const bool thumb = ref.thumb();
    const uint32_t isize = thumb ? 2 : 4, end = ref.pc();
    const bool to_stop = end == stop_at_ && thumb == stop_thumb_ && end + isize <= kWindowEnd &&
                         ref_->word(end, isize) == (thumb ? kStopThumb : kStopArm);
    const uint64_t c0 = cpu.cycles(), i0 = cpu.instructions();
    stopped_ = false;
    cpu.run(c0 + cost + (to_stop ? 1000 : 0));
    char line[160];
    const uint64_t ran = cpu.instructions() - i0;
    if (to_stop) {
      if (!stopped_ || ran != count + 1) {
        std::snprintf(line, sizeof line, "fast engine: %llu instructions to the stop word, the interpreter %llu",
                      static_cast<unsigned long long>(ran - stopped_), static_cast<unsigned long long>(count));
        error_ += line;
      }
      if (stopped_) cpu.set_pc(cpu.pc() - isize);  // where Unicorn stops
    } else if (ran != count || cpu.cycles() - c0 != cost) {
      std::snprintf(line, sizeof line, "fast engine: %llu instructions in %llu cycles, the interpreter %llu in %llu",
                    static_cast<unsigned long long>(ran), static_cast<unsigned long long>(cpu.cycles() - c0),
                    static_cast<unsigned long long>(count), static_cast<unsigned long long>(cost));
      error_ += line;
    }
    return error_;
  }

 public:
  // Where the stop word of the next step is.
  void set_stop(uint32_t addr, bool thumb) {
    stop_at_ = addr;
    stop_thumb_ = thumb;
  }

 private:
  static void on_exception(void* self, vboard::cpu::Arm7tdmi&, vboard::cpu::Exception e) {
    static_cast<CoreEngine*>(self)->error_ = "core took exception " + std::to_string(static_cast<int>(e));
  }
  static bool on_swi(void* ctx, vboard::cpu::Arm7tdmi& cpu, uint32_t comment) {
    auto* self = static_cast<CoreEngine*>(ctx);
    if (!self->fast_ || comment != kStopComment) return false;
    self->stopped_ = true;
    cpu.request_stop();
    return true;
  }
  CoreBox main_;
  const bool fast_;
  static constexpr size_t kCodeBuffer = 256 * 1024;
  uint64_t blocks_ = 0;  // translated by the engines dropped so far
  std::unique_ptr<CoreBox> ref_;  // the fast engine's interpreter
  uint32_t stop_at_ = 0;
  bool stop_thumb_ = false, stopped_ = false;
  std::string error_;
};

// ---------------------------------------------------------------- runner

inline uint64_t env_u64(const char* name, uint64_t fallback) {
  const char* v = std::getenv(name);
  return v && *v ? std::strtoull(v, nullptr, 0) : fallback;
}

inline std::string hex(uint32_t v) {
  char b[16];
  std::snprintf(b, sizeof b, "%08x", v);
  return b;
}

using Generator = std::function<void(Rng&, Case&)>;

// Instructions per test case unless EV40_DIFF_COUNT says otherwise; the
// cases of both files add up to more than a million.
constexpr uint64_t kDefaultCount = 100000;

// A random starting state: every bank random, any mode, flags
// and interrupt masks random, valid modes in every SPSR.
inline CpuState random_state(Rng& rng, bool thumb) {
  CpuState s{};
  for (auto& v : s.lo) v = rng.value();
  for (auto& b : s.hi)
    for (auto& v : b) v = rng.value();
  for (unsigned b = 0; b < kBanks; ++b) {
    s.sp[b] = rng.value();
    s.lr[b] = rng.value();
    s.spsr[b] = (rng.u32() & 0xf00000e0) | static_cast<uint32_t>(rng.pick(kAllModes));
  }
  s.cpsr = (rng.u32() & 0xf00000c0) | (thumb ? psr::T : 0) | static_cast<uint32_t>(rng.pick(kAllModes));
  return s;
}

// Differences between the engines after a step, empty if none; resyncs the
// memory windows if they differ.
inline std::string compare(const CpuState out[2], Engine& core, Engine& uc, std::vector<uint8_t> (&buf)[2]) {
  std::string report;
  const auto fa = fields(out[0]), fb = fields(out[1]);
  for (size_t f = 0; f < kFields; ++f)
    if (fa[f] != fb[f]) {
      char line[96];
      std::snprintf(line, sizeof line, "  %s: core %08x  unicorn %08x\n", field_names()[f].c_str(), fa[f], fb[f]);
      report += line;
    }
  core.read_memory(buf[0].data());
  uc.read_memory(buf[1].data());
  if (buf[0] != buf[1]) {
    for (uint32_t off = 0, shown = 0; off < kWindowSize && shown < 8; ++off)
      if (buf[0][off] != buf[1][off]) {
        char line[96];
        std::snprintf(line, sizeof line, "  mem[%08x]: core %02x  unicorn %02x\n", kWindowBase + off, buf[0][off],
                      buf[1][off]);
        report += line;
        ++shown;
      }
    core.write_memory(buf[1].data());
  }
  return report;
}

inline std::string describe(const CpuState& s) {
  std::string text;
  const auto fs = fields(s);
  for (size_t f = 0; f < kFields; ++f) {
    char item[40];
    std::snprintf(item, sizeof item, " %s=%08x", field_names()[f].c_str(), fs[f]);
    text += item;
  }
  return text;
}

// Set-up of straight-line blocks: SP points into the lower part of the
// window, below the code, for the SP-based accesses of their generators.
inline void straight_line_setup(Rng& rng, CpuState& s) {
  s.cur(13) = rng.range(kWindowBase + 0x1000, kWindowBase + 0x2000) & ~3u;
}

// Runs `count` generated instructions on both engines and reports the first
// few differences. With `block` 1 every instruction starts from a fresh
// random state. With more, `block` instructions at consecutive addresses run
// one after another from one state prepared by `setup`: flags, registers
// and the pipeline carry over, so the generator must keep to instructions
// that need no preparation of their own and leave nothing UNPREDICTABLE.
inline void run_diff(const char* case_name, bool thumb, const Generator& gen, unsigned block = 1,
                     void (*setup)(Rng&, CpuState&) = nullptr) {
  const uint64_t seed = env_u64("EV40_DIFF_SEED", 1);
  const uint64_t count = env_u64("EV40_DIFF_COUNT", kDefaultCount);
  const uint32_t isize = thumb ? 2 : 4;
  Rng rng(seed * 0x9e3779b97f4a7c15ull ^ std::hash<std::string>{}(case_name));
  UnicornEngine uc;
  CoreEngine core;
  Engine* engines[2] = {&core, &uc};
  std::vector<uint8_t> mem(kWindowSize), buf[2] = {mem, mem};
  std::vector<Case> cases(block);
  unsigned failures = 0;
  uint64_t steps = 0;
  for (uint64_t i = 0; i < count && failures < 10; i += block) {
    if (i % 64 < block) {
      for (auto& x : mem) x = static_cast<uint8_t>(rng.u32());
      for (Engine* e : engines) e->write_memory(mem.data());
    }
    CpuState start = random_state(rng, thumb);
    if (setup) setup(rng, start);
    const uint32_t addr0 = rng.range(kCodeLo, kCodeHi - block * 4) & ~(isize - 1);
    for (unsigned k = 0; k < block; ++k) {
      cases[k] = Case{};
      cases[k].st = start;
      cases[k].addr = addr0 + k * isize;
      gen(rng, cases[k]);
    }
    if (block == 1) start = cases[0].st;  // the generator prepared it
    start.pc = cases[0].addr;
    const Case& last = cases[block - 1];
    const uint32_t stop = last.addr + (thumb && !last.bl_pair ? 2 : 4);
    for (Engine* e : engines) {
      for (const Case& c : cases) e->write_code(c.addr, c.insn, thumb && !c.bl_pair ? 2 : 4);
      e->write_code(stop, thumb ? kStopThumb : kStopArm, isize);
      e->load(start);
    }
    // One case at a time, or (the fast engine) a straight-line block at once.
    const unsigned per_step = block > 1 && core.whole_blocks() ? block : 1;
    CpuState before = start;
    for (unsigned k = 0; k < block; k += per_step, ++steps) {
      const Case& c = cases[k];
      unsigned insns = 0;
      for (unsigned j = k; j < k + per_step; ++j) insns += cases[j].bl_pair ? 2 : 1;
      uint32_t ignore = 0;
      bool align = false;
      for (unsigned j = k; j < k + per_step; ++j) ignore |= cases[j].ignore_flags, align |= cases[j].align_pc;
      core.set_stop(k + per_step < block ? cases[k + per_step].addr : stop, thumb);
      CpuState out[2];
      std::string report;
      for (int e = 0; e < 2; ++e) {
        std::string err = engines[e]->step(per_step, insns, out[0].pc);
        if (!err.empty()) report += "  " + err + "\n";
        out[e] = engines[e]->save();
        if (align) out[e].pc &= (out[e].cpsr & psr::T) ? ~1u : ~3u;
        out[e].cpsr &= ~ignore;
      }
      report += compare(out, core, uc, buf);
      if (!report.empty()) {
        ++failures;
        std::string what;
        for (unsigned j = k; j < k + per_step; ++j) {
          if (j > k) what += ' ';
          what += hex(cases[j].insn).substr(thumb && !cases[j].bl_pair ? 4 : 0);
        }
        ADD_FAILURE() << case_name << " seed " << seed << " #" << i + k << ": " << (thumb ? "thumb " : "arm ")
                      << (per_step > 1 ? "block " : "") << what << " at " << hex(c.addr) << " on the "
                      << core.name() << "\n"
                      << report << "  before:" << describe(before);
        break;
      }
      before = out[0];
    }
  }
  // The cases ran in translated blocks, not in the interpreter the run falls
  // back on (ARM state: the fast engine interprets Thumb). A case whose
  // exact stop leaves no room for its block's first segment runs in the
  // interpreter to the target (it used to make a block at each instruction
  // until one fitted): two in five, not one in two.
  if (core.whole_blocks() && !thumb && failures == 0) {
    EXPECT_GE(core.translated_blocks(), steps * 2 / 5) << case_name << ": the runs went to the interpreter";
  }
}

}  // namespace ev40::diff
