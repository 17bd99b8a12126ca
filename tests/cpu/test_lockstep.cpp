// The fast engine against the interpreter, in lockstep: the same image on
// two cores, run in slices of random length (1, 7, 997 cycles, longer, or
// unbounded), compared after every slice (lockstep.h). Over the compiled
// ARM test programs, the bench workload, and random programs that stress
// the shifter's carries, RRX, shifts by 32, conditions, S forms, LDM/STM
// forms, aborts, exceptions, Thumb, interrupts raised at given cycles, a
// device that lowers the run's target from inside an access, breakpoints
// and watchpoints.
//
// EV40_LOCKSTEP_SEED (default 1) picks the random programs and slices.

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "arm/common/bare_machine.h"
#include "ev40_paths.h"
#include "lockstep.h"

namespace {

using namespace vboard::cpu;
using lockstep::compare;
using lockstep::compare_memory;

uint64_t seed_from_env() {
  const char* v = std::getenv("EV40_LOCKSTEP_SEED");
  return v && *v ? std::strtoull(v, nullptr, 0) : 1;
}

// ---------------------------------------------------------------- compiled programs

struct Program {
  const char* path;
  uint32_t r0;
  bool waited;
};
void PrintTo(const Program& p, std::ostream* os) { *os << p.path << (p.waited ? " waited" : ""); }

class CompiledLockstep : public testing::TestWithParam<Program> {};

TEST_P(CompiledLockstep, FastEngineMatchesTheInterpreterAfterEverySlice) {
  if (!fast_engine_available()) GTEST_SKIP() << "no fast engine on this host";
  const Program& p = GetParam();
  auto image = bare::read_file(std::string(EV40_ARM_TESTS_DIR) + "/" + p.path);
  ASSERT_FALSE(image.empty());
  const RegionTiming t = p.waited ? RegionTiming::make(16, 2, 1) : RegionTiming::make(32, 0, 0);
  bare::Machine mi(image, t, p.r0), mf(image, t, p.r0);
  mi.cpu().set_engine(Engine::Interp);
  mf.cpu().set_engine(Engine::Fast);
  std::mt19937_64 rng(seed_from_env() ^ std::hash<std::string>{}(p.path));
  const uint8_t* ri = mi.cpu().bus().host_pointer(bare::kRamBase);
  const uint8_t* rf = mf.cpu().bus().host_pointer(bare::kRamBase);
  unsigned slices = 0;
  constexpr uint64_t kLimit = 50'000'000;
  while (!mi.exited() && mi.cpu().cycles() < kLimit) {
    // (bounded: an engine gone astray fails here rather than run for ever)
    uint64_t until = std::min(mi.cpu().cycles() + lockstep::slice_length(rng), kLimit);
    StopReason a = mi.cpu().run(until), b = mf.cpu().run(until);
    ++slices;
    std::string d = compare(mi.cpu(), mf.cpu()) + compare_memory(ri, rf, bare::kRamBase, bare::kRamSize);
    if (a != b) d += std::string("  stop: ") + lockstep::reason(a) + " vs " + lockstep::reason(b) + "\n";
    ASSERT_EQ(d, "") << "after slice " << slices << " (to cycle " << until << ")";
  }
  EXPECT_TRUE(mi.exited());
  EXPECT_TRUE(mf.exited());
  // None of them changes its code: a block that goes stale was compared
  // wrongly with its own words (and is translated again and again).
  EXPECT_EQ(mf.cpu().translations().stale, 0u);
  EXPECT_GT(mf.cpu().translations().blocks, 0u);
}

const Program kPrograms[] = {
    {"bench/workload.bin", 20, false},   {"bench/workload.bin", 3, true},     {"cpu/sort-arm.bin", 0, false},
    {"cpu/sort-thumb.bin", 0, false},    {"cpu/crc-arm.bin", 0, true},        {"cpu/crc-thumb.bin", 0, false},
    {"cpu/div64-arm.bin", 0, false},     {"cpu/div64-thumb.bin", 0, true},    {"cpu/softfloat-arm.bin", 0, true},
    {"cpu/softfloat-thumb.bin", 0, false}, {"cpu/interwork-arm.bin", 0, false}, {"cpu/interwork-thumb.bin", 0, true},
};

INSTANTIATE_TEST_SUITE_P(Programs, CompiledLockstep, testing::ValuesIn(kPrograms), [](const auto& i) {
  std::string n = std::string(i.param.path) + (i.param.waited ? "_waited" : "");
  for (char& ch : n)
    if (!isalnum(static_cast<unsigned char>(ch))) ch = '_';
  return n;
});

// ---------------------------------------------------------------- random programs

// 64 KB of RAM at 0: vectors, code from 0x1000, stack below 0x7000, data
// at 0x8000..0x9fff (r11 = 0x8800 in ARM code, r7 in Thumb code), its
// upper page on an 8-bit bus with a wait state. A device
// page at 0x20000: a write lowers the IRQ line, a read returns the cycle
// count and moves the run's target to a few cycles later.
constexpr uint32_t kRam = 0x10000, kCodeBase = 0x1000, kIrqHandler = 0x100, kDataBase = 0x8800;
constexpr uint32_t kSlowPage = 0x9000;
constexpr uint32_t kDevice = 0x20000, kExit = 0xde;

class Rig;

class Device : public MmioHandler {
 public:
  explicit Device(Rig& r) : rig_(r) {}
  bool mmio_read(uint32_t, Width, uint32_t& v, uint8_t) override;
  bool mmio_write(uint32_t, Width, uint32_t, uint8_t) override;

 private:
  Rig& rig_;
};

class Rig {
 public:
  Rig(const std::vector<uint8_t>& image, bool waited, Engine e) : ram(kRam), dev(*this), cpu(bus) {
    std::copy(image.begin(), image.end(), ram.begin());
    uint8_t t = bus.add_timing(waited ? RegionTiming::make(16, 2, 1) : RegionTiming::make(32, 0, 0));
    uint8_t dt = bus.add_timing(RegionTiming::make(16, 3, 3));
    // The data area's upper page on a slower bus: the same transfer reaches
    // pages of two costs.
    uint8_t st = bus.add_timing(RegionTiming::make(8, 1, 0));
    bus.map_memory(0, kRam, ram.data(), true, t);
    bus.map_memory(kSlowPage, Bus::kPageSize, ram.data() + kSlowPage, true, st);
    bus.map_device(kDevice, Bus::kPageSize, &dev, dt);
    cpu.set_engine(e);
    // Every SWI is seen with the counts as they are at that instruction.
    cpu.set_swi_hook(
        [](void* ctx, Arm7tdmi& c, uint32_t comment) {
          auto& rig = *static_cast<Rig*>(ctx);
          rig.swi_counts.push_back({c.instructions(), c.cycles()});
          if (comment != kExit) return false;
          rig.exited = true;
          c.request_stop();
          return true;
        },
        this);
    cpu.reset();
    cpu.set_reg_banked(Mode::Irq, 13, 0x6800);
    cpu.set_reg_banked(Mode::Supervisor, 13, 0x6400);
    cpu.set_reg_banked(Mode::Abort, 13, 0x6000);
    cpu.set_reg_banked(Mode::Undefined, 13, 0x5c00);
  }
  std::vector<uint8_t> ram;
  Device dev;
  Bus bus;
  Arm7tdmi cpu;
  bool exited = false;
  std::vector<std::pair<uint64_t, uint64_t>> swi_counts;
};

bool Device::mmio_read(uint32_t, Width, uint32_t& v, uint8_t) {
  v = static_cast<uint32_t>(rig_.bus.cycles);
  rig_.cpu.lower_target(rig_.bus.cycles + 3);
  return true;
}
bool Device::mmio_write(uint32_t, Width, uint32_t, uint8_t) {
  rig_.cpu.set_irq(false);
  return true;
}

class Gen {
 public:
  explicit Gen(uint64_t seed) : rng_(seed) {}
  uint32_t below(uint32_t n) { return static_cast<uint32_t>(rng_() % n); }
  bool chance(unsigned pct) { return below(100) < pct; }
  uint32_t cond() { return chance(70) ? 0xe : below(15); }
  unsigned data_reg() { return below(10); }  // r0..r9 in ARM code

  // The vectors and the IRQ handler (ARM): exceptions return past the
  // instruction that raised them.
  void vectors(std::vector<uint8_t>& img) {
    for (uint32_t a = 0; a < kIrqHandler + 0x20; a += 4) put32(img, a, 0xeafffffe);
    put32(img, 0x00, 0xeafffffe);                                  // reset: b .
    put32(img, 0x04, 0xe1b0f00e);                                  // undefined: movs pc, lr
    put32(img, 0x08, 0xe1b0f00e);                                  // swi: movs pc, lr
    put32(img, 0x0c, 0xeafffffe);                                  // prefetch abort: b .
    put32(img, 0x10, 0xe25ef004);                                  // data abort: subs pc, lr, #4
    put32(img, 0x18, 0xea000000 | ((kIrqHandler - 0x18 - 8) >> 2));  // irq: b handler
    put32(img, 0x1c, 0xe25ef004);                                  // fiq: subs pc, lr, #4
    const uint32_t h[] = {0xe92d0003, 0xe3a00802, 0xe5800000, 0xe8bd0003, 0xe25ef004};
    for (unsigned i = 0; i < 5; ++i) put32(img, kIrqHandler + 4 * i, h[i]);
  }

  // Loop body of random ARM instructions, `iterations` times, then the exit.
  // Memory outside the program holds `b .` of the program's state, so that
  // code that runs away stays in a loop that interrupts still break.
  static std::vector<uint8_t> trapped(bool thumb) {
    std::vector<uint8_t> img(kRam, 0);
    for (uint32_t a = 0; a < kRam; a += 4) put32(img, a, thumb ? 0xe7fee7fe : 0xeafffffe);
    return img;
  }

  std::vector<uint8_t> arm_program(unsigned body, unsigned iterations) {
    targets_.clear();
    std::vector<uint8_t> img = trapped(false);
    vectors(img);
    std::vector<uint32_t> code;
    code.push_back(0xe3a0a000 | (iterations & 0xff));  // mov r10, #iterations
    code.push_back(0xe3a0bb22);                         // mov r11, #0x8800
    code.push_back(0xe3a0c802);                         // mov r12, #0x20000
    code.push_back(0xe3a0da07);                         // mov sp, #0x7000
    const size_t loop = code.size();
    while (code.size() < loop + body) arm_insn(code, loop + body);
    code.push_back(0xe25aa001);  // subs r10, r10, #1
    code.push_back(0x1a000000 | ((static_cast<uint32_t>(loop) - code.size() - 2) & 0xffffff));  // bne loop
    code.push_back(0xef000000 | kExit);
    for (size_t i = 0; i < code.size(); ++i) put32(img, kCodeBase + 4 * static_cast<uint32_t>(i), code[i]);
    return img;
  }

  // The same with a body of data processing and single transfers only:
  // straight-line code that runs to its end; `iterations` as the 12-bit
  // immediate field of a MOV.
  std::vector<uint8_t> plain_arm_program(unsigned body, uint32_t iterations) {
    std::vector<uint8_t> img = trapped(false);
    vectors(img);
    std::vector<uint32_t> code = {0xe3a0a000 | (iterations & 0xfff), 0xe3a0bb22, 0xe3a0da07};
    const size_t loop = code.size();
    while (code.size() < loop + body) {
      if (chance(80)) {
        alu_only(code);
      } else {
        const uint32_t load = chance(50) ? 1u << 20 : 0, b = chance(40) ? 1u << 22 : 0;
        code.push_back((cond() << 28) | 0x05800000 | b | load | (11u << 16) | (data_reg() << 12) | below(0x800));
      }
    }
    code.push_back(0xe25aa001);  // subs r10, r10, #1
    code.push_back(0x1a000000 | ((static_cast<uint32_t>(loop) - code.size() - 2) & 0xffffff));  // bne loop
    code.push_back(0xef000000 | kExit);
    for (size_t i = 0; i < code.size(); ++i) put32(img, kCodeBase + 4 * static_cast<uint32_t>(i), code[i]);
    return img;
  }

  // A body of shifts by register: amounts around 0, 32 and beyond in r0..r3,
  // data processing of every opcode (S forms mostly) with an operand shifted
  // by them, conditions, and the carry read back (MRS, ADC); multiplies of
  // every form by those and by larger and negative multipliers.
  std::vector<uint8_t> shift_program(unsigned body, unsigned iterations) {
    std::vector<uint8_t> img = trapped(false);
    vectors(img);
    std::vector<uint32_t> code = {0xe3a0a000 | (iterations & 0xff), 0xe3a0bb22, 0xe3a0da07};
    const size_t loop = code.size();
    static const uint32_t kAmounts[] = {0x000, 0x001, 0x01f, 0x020, 0x021, 0x040, 0x03f, 0x0ff, 0xc01, 0x060};
    while (code.size() < loop + body) {
      const unsigned pick = below(12);
      const unsigned rd = 4 + below(6);
      if (pick < 3) {
        // mov (or now and then mvn) r0..r3, #amount
        code.push_back((chance(20) ? 0xe3e00000 : 0xe3a00000) | (below(4) << 12) | kAmounts[below(10)]);
      } else if (pick >= 10) {
        const uint32_t c = cond() << 28, s = chance(40) ? 1u << 20 : 0;
        const uint32_t rs = chance(50) ? below(4) : 4 + below(6), rm = 4 + below(6), rn = 4 + below(6);
        if (chance(50))  // mul, mla
          code.push_back(c | (below(2) << 21) | s | (rd << 16) | (rn << 12) | (rs << 8) | 0x90 | rm);
        else  // umull, umlal, smull, smlal
          code.push_back(c | 0x00800000 | (below(4) << 21) | s | (rd << 16) | ((4 + below(6)) << 12) | (rs << 8) |
                         0x90 | rm);
      } else if (pick < 9) {
        const unsigned opc = below(16);
        const bool s = (opc >= 8 && opc <= 11) || chance(70);
        const uint32_t rm = chance(10) ? 15 : 4 + below(6), rn = chance(10) ? 15 : 4 + below(6);
        code.push_back((cond() << 28) | (opc << 21) | (s ? 1u << 20 : 0) | (rn << 16) | (rd << 12) | (below(4) << 8) |
                       (below(4) << 5) | 0x10 | rm);
      } else if (chance(50)) {
        code.push_back(0xe10f0000 | (rd << 12));  // mrs rd, cpsr
      } else {
        code.push_back(0xe0a00000 | ((4 + below(6)) << 16) | (rd << 12) | (4 + below(6)));  // adc
      }
    }
    code.push_back(0xe25aa001);  // subs r10, r10, #1
    code.push_back(0x1a000000 | ((static_cast<uint32_t>(loop) - code.size() - 2) & 0xffffff));  // bne loop
    code.push_back(0xef000000 | kExit);
    for (size_t i = 0; i < code.size(); ++i) put32(img, kCodeBase + 4 * static_cast<uint32_t>(i), code[i]);
    return img;
  }

  // `base`: where the code starts (kCodeBase, or near a page's end so that
  // the loop's body runs into the next page).
  std::vector<uint8_t> thumb_program(unsigned body, unsigned iterations, uint32_t base = kCodeBase) {
    std::vector<uint8_t> img = trapped(true);
    vectors(img);
    std::vector<uint16_t> code;
    code.push_back(static_cast<uint16_t>(0x2600 | (iterations & 0xff)));  // mov r6, #n
    code.push_back(0x46b2);                                              // mov r10, r6
    code.push_back(0x2788);                                              // mov r7, #0x88
    code.push_back(0x023f);                                              // lsl r7, r7, #8
    code.push_back(0x2670);                                              // mov r6, #0x70
    code.push_back(0x0236);                                              // lsl r6, r6, #8
    code.push_back(0x46b5);                                              // mov sp, r6
    const size_t loop = code.size();
    thumb_base_ = base;
    thumb_loop_ = loop;
    while (code.size() < loop + body) thumb_insn(code, loop + body);
    code.push_back(0x4656);  // mov r6, r10
    code.push_back(0x3e01);  // sub r6, #1
    code.push_back(0x46b2);  // mov r10, r6
    code.push_back(static_cast<uint16_t>(0xd100 | ((static_cast<uint32_t>(loop) - code.size() - 2) & 0xff)));  // bne
    code.push_back(0xdf00 | kExit);
    for (size_t i = 0; i < code.size(); ++i) put16(img, base + 2 * static_cast<uint32_t>(i), code[i]);
    return img;
  }

  static void put32(std::vector<uint8_t>& img, uint32_t a, uint32_t v) { std::memcpy(&img[a], &v, 4); }

 private:
  static void put16(std::vector<uint8_t>& img, uint32_t a, uint16_t v) { std::memcpy(&img[a], &v, 2); }

  uint32_t operand2(bool& imm) {
    switch (below(3)) {
      case 0:
        imm = true;
        return (below(16) << 8) | below(256);
      case 1:  // immediate shift: LSL/LSR/ASR/ROR #0..31 (LSR #32, ASR #32, RRX)
        imm = false;
        return (below(32) << 7) | (below(4) << 5) | below(16);
      default:  // register shift: amounts of 0..255 from r0..r9
        imm = false;
        return (data_reg() << 8) | (below(4) << 5) | 0x10 | below(13);
    }
  }

  void arm_insn(std::vector<uint32_t>& code, size_t end) {
    const uint32_t c = cond() << 28;
    const unsigned rd = data_reg();
    switch (below(23)) {
      case 0: case 1: case 2: case 3: case 4: case 5: case 6: {  // data processing
        bool imm;
        uint32_t op2 = operand2(imm);
        unsigned opc = below(16);
        bool s = (opc >= 8 && opc <= 11) || chance(50);
        code.push_back(c | (imm ? 1u << 25 : 0) | (opc << 21) | (s ? 1u << 20 : 0) | (below(16) << 16) | (rd << 12) |
                       op2);
        break;
      }
      case 7: {  // small constants, so that shifts by register meet 0, 31, 32, 33
        static const uint32_t k[] = {0, 1, 31, 32, 33, 255, 256};
        uint32_t v = k[below(7)];
        code.push_back(0xe3a00000 | (rd << 12) | (v == 256 ? 0xc01 : v));
        break;
      }
      case 8: {  // multiplies
        unsigned rm = data_reg(), rs = data_reg(), rn = data_reg(), hi = data_reg();
        if (rd == rm || hi == rd || hi == rm) return;
        uint32_t s = chance(50) ? 1u << 20 : 0;
        if (chance(50)) code.push_back(c | (below(2) << 21) | s | (rd << 16) | (rn << 12) | (rs << 8) | 0x90 | rm);
        else code.push_back(c | 0x00800000 | (below(4) << 21) | s | (hi << 16) | (rd << 12) | (rs << 8) | 0x90 | rm);
        break;
      }
      case 9: case 10: {  // single transfers at r11 + offset; loads at any r11 + shifted register
        bool load = chance(50);
        uint32_t b = chance(40) ? 1u << 22 : 0;
        if (load && chance(30))
          code.push_back(c | 0x07900000 | b | (11u << 16) | (rd << 12) | (below(32) << 7) | (below(4) << 5) | data_reg());
        else
          code.push_back(c | 0x05800000 | b | (load ? 1u << 20 : 0) | (11u << 16) | (rd << 12) | below(0x1000));
        break;
      }
      case 11: {  // halfword and signed transfers at r11 + imm8
        unsigned sh = below(3) + 1;
        bool load = sh != 1 || chance(50);
        uint32_t off = below(256);
        code.push_back(c | 0x01c00090 | (load ? 1u << 20 : 0) | (11u << 16) | (rd << 12) | ((off >> 4) << 8) |
                       (sh << 5) | (off & 15));
        break;
      }
      case 12: {  // block transfers at r11 in all four directions, with ^ now and then
        uint32_t list = (rng_() & 0x3ff) | (1u << below(10));
        uint32_t pu = below(4) << 23, sbit = chance(10) ? 1u << 22 : 0, l = chance(50) ? 1u << 20 : 0;
        code.push_back(c | 0x08000000 | pu | sbit | l | (11u << 16) | list);
        break;
      }
      case 13: {  // push and pop through sp with write-back, with instructions between
        uint32_t list = (rng_() & 0x3ff) | 1;
        code.push_back(0xe92d0000 | list);
        for (unsigned k = below(3); k && code.size() + 2 < end; --k) alu_only(code);
        code.push_back(0xe8bd0000 | list);
        break;
      }
      case 14: {  // forward branches, conditional, with and without link
        unsigned skip = below(4);
        if (code.size() + skip + 1 >= end) return;
        targets_.insert(code.size() + 1 + skip);
        code.push_back(c | 0x0a000000 | (chance(20) ? 1u << 24 : 0) | ((skip - 1) & 0xffffff));
        break;
      }
      case 22: {  // BX forward, conditional, now and then to an address with bit 1 set
        // Not where a branch lands: the BX would take r8 as something else left it.
        unsigned skip = below(4);
        if (code.size() + skip + 2 >= end || targets_.count(code.size() + 1)) return;
        targets_.insert(code.size() + 2 + skip);
        code.push_back(0xe28f8000 | (4 * skip + (chance(25) ? 2 : 0)));  // add r8, pc, #4 * skip (+ 2)
        code.push_back(c | 0x012fff18);                                   // bx r8
        break;
      }
      case 15: {  // PSR transfers: MRS, MSR of the flags from an immediate or a register
        if (chance(40)) code.push_back(c | 0x010f0000 | (rd << 12));
        else if (chance(50)) code.push_back(c | 0x0328f000 | (below(16) << 8) | below(256));
        else code.push_back(c | 0x0128f000 | data_reg());
        break;
      }
      case 16:  // SWI (not the exit), undefined
        code.push_back(chance(50) ? (c | 0x0f000000 | below(0xde)) : (c | 0x07f000f0));
        break;
      case 17:  // SWP at r11
        code.push_back(c | 0x01000090 | (chance(50) ? 1u << 22 : 0) | (11u << 16) | (rd << 12) | data_reg());
        break;
      case 19: {  // code that rewrites code near it, ahead or behind: a small
                  // constant stored as a word is a conditional AND
        uint32_t d = below(13) * 4;  // PC + 8 - 24 .. PC + 8 + 24
        code.push_back(0xe3a08000 | below(256));  // mov r8, #k
        if (d <= 24) code.push_back(0xe58f8000 | d);  // str r8, [pc, #d]: from the second word on
        else code.push_back(0xe50f8000 | (d - 24));  // str r8, [pc, #-(d - 24)]: itself and before
        break;
      }
      case 20: {  // block transfers with write-back, the base now and then in the list
        code.push_back(0xe28b8c01);  // add r8, r11, #0x100
        uint32_t list = (rng_() & 0x3ff) | (1u << below(10));
        uint32_t pu = below(4) << 23, l = chance(50) ? 1u << 20 : 0;
        code.push_back(0xe8200000 | pu | l | (8u << 16) | list);  // stm/ldm r8!, {list}
        break;
      }
      case 18:  // the device: a read lowers the target, a write lowers the IRQ line
        code.push_back(c | 0x05800000 | (chance(70) ? 1u << 20 : 0) | (12u << 16) | (rd << 12));
        break;
      default:
        alu_only(code);
    }
  }

 public:
  // A data processing instruction (S forms, conditions) on r0..r9.
  void alu_only(std::vector<uint32_t>& code) {
    bool imm;
    uint32_t op2 = operand2(imm);
    unsigned opc = below(16);
    code.push_back((cond() << 28) | (imm ? 1u << 25 : 0) | (opc << 21) | 1u << 20 | (data_reg() << 16) |
                   (data_reg() << 12) | op2);
  }

  // Thumb code keeps r6 as scratch, r7 as the data base; the body's
  // registers are r0..r5.
  void thumb_insn(std::vector<uint16_t>& code, size_t end) {
    auto lo = [&] { return below(6); };  // r0..r5
    auto push = [&](uint32_t v) { code.push_back(static_cast<uint16_t>(v)); };
    switch (below(24)) {
      case 0: push((below(3) << 11) | (below(32) << 6) | (lo() << 3) | lo()); break;       // shift imm
      case 1: push(0x1800 | (below(4) << 9) | (below(8) << 6) | (lo() << 3) | lo()); break;  // add/sub
      case 2: push(0x2000 | (below(4) << 11) | (lo() << 8) | below(256)); break;            // imm8
      case 3: case 4: case 5: push(0x4000 | (below(16) << 6) | (lo() << 3) | lo()); break;  // ALU
      case 6: {  // high registers: ADD/MOV into r8, r9; CMP anything
        unsigned op = below(3);
        unsigned rd = op == 1 ? below(16) : 8 + below(2);
        unsigned rs = below(15);
        push(0x4400 | (op << 8) | ((rd & 8) << 4) | (rs << 3) | (rd & 7));
        break;
      }
      case 7: push(0x4800 | (lo() << 8) | below(256)); break;  // ldr pc-relative
      case 8: push(0x5800 | (below(4) << 9) | (lo() << 6) | (7u << 3) | lo()); break;  // loads, register offset
      case 9: push(0x6000 | (below(4) << 11) | (below(32) << 6) | (7u << 3) | lo()); break;  // word/byte imm
      case 10: push(0x8000 | (below(2) << 11) | (below(32) << 6) | (7u << 3) | lo()); break;  // halfword imm
      case 11: push(0x9000 | (below(2) << 11) | (lo() << 8) | below(256)); break;  // sp-relative
      case 12: push(0xa000 | (below(2) << 11) | (lo() << 8) | below(256)); break;  // add pc/sp
      case 13: {  // push/pop pair, stmia/ldmia r7! and back
        uint32_t list = (rng_() & 0x3f) | 1;
        if (chance(50)) {
          push(0xb400 | list);
          push(0xbc00 | list);
        } else {
          push((chance(50) ? 0xc000 : 0xc800) | (7u << 8) | list);
          push(0x3f00 | (4 * __builtin_popcount(list)));  // sub r7, #4n
        }
        break;
      }
      case 14: {  // forward branches: conditional, unconditional, BL
        unsigned skip = below(3);
        if (code.size() + skip + 2 >= end) return;
        switch (below(3)) {
          case 0: push(0xd000 | (below(14) << 8) | ((skip - 1) & 0xff)); break;
          case 1: push(0xe000 | ((skip - 1) & 0x7ff)); break;
          default:
            push(0xf000);
            push(0xf800 | skip);
        }
        break;
      }
      case 15:  // SWI (not the exit)
        push(0xdf00 | below(0xde));
        break;
      case 16: {  // every store and load with a register offset: r7 + a small r6
        push(0x2600 | (below(64) << 2));  // mov r6, #4k
        push(0x5000 | (below(8) << 9) | (6u << 6) | (7u << 3) | lo());
        break;
      }
      case 17: {  // SP moved down and back
        const uint32_t k = 1 + below(127);
        push(0xb080 | k);  // sub sp, #4k
        if (chance(50)) push(0x9000 | (chance(50) ? 1u << 11 : 0) | (lo() << 8) | below(k));  // [sp, #] in that room
        push(0xb000 | k);  // add sp, #4k
        break;
      }
      case 18: {  // push {list, lr} (lr as a BL left it), pop {list}, pop {r6}
        uint32_t list = rng_() & 0x3f;
        push(0xb500 | list);
        if (list) push(0xbc00 | list);
        push(0xbc40);
        break;
      }
      case 19: {  // a return address pushed and popped into PC, or taken by BX: forward
        const size_t i = code.size();
        const uint32_t k = 1 + below(2);
        const size_t t = (((thumb_base_ + 2 * i + 4) & ~3u) + 4 * k - thumb_base_) / 2;  // where ADR r6 points
        const bool bx = chance(50);
        if (t + 1 >= end || t < i + (bx ? 3 : 3)) return;
        push(0xa600 | k);  // adr r6, target (add r6, pc, #4k)
        if (bx) {
          push(0x3601);  // add r6, #1: stay in Thumb state
          push(0x4730);  // bx r6
        } else {
          push(0xb440);  // push {r6}
          push(0xbd00);  // pop {pc}
        }
        while (code.size() < t) push(0x1c00 | (lo() << 3) | lo());  // the skipped: adds rd, rs, #0
        break;
      }
      case 20: {  // the device: a read lowers the target, a write lowers the IRQ line
        push(0x2602);  // mov r6, #2
        push(0x0436);  // lsl r6, r6, #16
        push((chance(70) ? 0x6800 : 0x6000) | (6u << 3) | lo());  // ldr/str rd, [r6]
        break;
      }
      case 21: {  // a store into the code near it, ahead or behind, over
                  // instructions made for it: MOVS r0, r(pass % 8), a
                  // different one on each pass
        const unsigned k = 1 + below(6);
        const bool behind = chance(40);
        if (code.size() + k + 8 >= end) return;
        if (behind)
          for (unsigned f = 0; f < k; ++f) alu_thumb(code);
        push(0x4655);  // mov r5, r10
        push(0x076d);  // lsl r5, r5, #29
        push(0x0ead);  // lsr r5, r5, #26
        push(0x467e);  // mov r6, pc: the address of the strh below (+ 2 with a sub)
        if (behind) {
          const unsigned j = below(k);                  // the filler to rewrite, from the first
          push(0x3e00 | (2 * (k + 5 - j)));             // sub r6, #: back to it
          push(0x8000 | (6u << 3) | 5);                 // strh r5, [r6]
        } else {
          const unsigned m = below(k);                  // 0, 1: the prefetched halfwords
          push(0x8000 | (m << 6) | (6u << 3) | 5);      // strh r5, [r6, #2m]: m + 1 after it
          for (unsigned f = 0; f < k; ++f) alu_thumb(code);
        }
        break;
      }
      default: alu_thumb(code);
    }
  }
  void alu_thumb(std::vector<uint16_t>& code) {
    code.push_back(static_cast<uint16_t>(0x4000 | (below(16) << 6) | (below(6) << 3) | below(6)));
  }

  std::mt19937_64 rng_;
  uint32_t thumb_base_ = kCodeBase;
  size_t thumb_loop_ = 0;
  std::set<size_t> targets_;  // where forward branches and BXs of the program being made land
};

struct RandomCase {
  const char* name;
  bool thumb;
  bool waited;
  bool debug;  // a breakpoint and a watchpoint as well
  uint32_t base = kCodeBase;  // of Thumb code
};
void PrintTo(const RandomCase& c, std::ostream* os) { *os << c.name; }

class RandomLockstep : public testing::TestWithParam<RandomCase> {};

TEST_P(RandomLockstep, FastEngineMatchesTheInterpreterWithInterruptsAtGivenCycles) {
  if (!fast_engine_available()) GTEST_SKIP() << "no fast engine on this host";
  const RandomCase& rc = GetParam();
  const uint64_t seed = seed_from_env();
  unsigned finished = 0, total_irqs = 0;
  uint64_t blocks = 0;
  for (unsigned prog = 0; prog < 40; ++prog) {
    Gen gen(seed * 1000003 + prog * 7919 + std::hash<std::string>{}(rc.name));
    std::vector<uint8_t> img = rc.thumb ? gen.thumb_program(110, 100, rc.base) : gen.arm_program(300, 40);
    Rig a(img, rc.waited, Engine::Interp), b(img, rc.waited, Engine::Fast);
    for (Rig* r : {&a, &b}) {
      r->cpu.set_cpsr(rc.thumb ? 0x5f | psr::T : 0x5f);  // System mode, IRQ enabled
      r->cpu.set_pc(rc.thumb ? rc.base : kCodeBase);
    }
    if (rc.debug) {
      uint32_t bp = (rc.thumb ? rc.base : kCodeBase) + (rc.thumb ? 2 : 4) * (20 + gen.below(200));
      uint32_t wp = kDataBase + 4 * gen.below(64);
      for (Rig* r : {&a, &b}) {
        r->cpu.add_breakpoint(bp);
        r->cpu.add_watchpoint(wp, 4, kWatchWrite);
      }
    }
    std::mt19937_64 rng(seed + prog);
    uint64_t next_irq = 500 + rng() % 5000;
    unsigned slices = 0, irqs = 0;
    while (!a.exited && a.cpu.cycles() < 3'000'000 && slices < 20000) {
      uint64_t until = std::min(a.cpu.cycles() + lockstep::slice_length(rng), next_irq);
      StopReason ra = a.cpu.run(until), rb = b.cpu.run(until);
      ++slices;
      std::string d = compare(a.cpu, b.cpu) + compare_memory(a.ram.data(), b.ram.data(), 0, kRam);
      if (ra != rb) d += std::string("  stop: ") + lockstep::reason(ra) + " vs " + lockstep::reason(rb) + "\n";
      if (ra == StopReason::Watchpoint && a.cpu.watch_address() != b.cpu.watch_address()) d += "  watch address\n";
      if (a.swi_counts != b.swi_counts) d += "  counts seen by the SWI hook\n";
      ASSERT_EQ(d, "") << rc.name << " program " << prog << " seed " << seed << ", after slice " << slices
                       << " (to cycle " << until << ")";
      if (a.cpu.cycles() >= next_irq) {
        // An interrupt at this cycle, on both.
        a.cpu.set_irq(true);
        b.cpu.set_irq(true);
        ++irqs;
        next_irq = a.cpu.cycles() + 200 + rng() % 20000;
      }
    }
    total_irqs += irqs;
    finished += a.exited;
    blocks += b.cpu.translations().blocks;
  }
  // The programs' own code ran translated, not only the ARM vectors and
  // the IRQ handler (a few blocks a program).
  if (!rc.debug) {
    EXPECT_GT(blocks, 40u * 10);
  }
  // Most programs run to their end rather than into a trap.
  EXPECT_GE(finished, 20u);
  EXPECT_GT(total_irqs, 40u);
}

// A loop that rewrites one of its own instructions on every pass, long
// enough for the fast engine to leave its page to the interpreter, take it
// back and leave it again; interrupts at given cycles, random slices.
TEST(RewritingLoopLockstep, FastEngineMatchesTheInterpreterAsThePageGoesToTheInterpreterAndBack) {
  if (!fast_engine_available()) GTEST_SKIP() << "no fast engine on this host";
  const uint64_t seed = seed_from_env();
  Gen gen(seed);
  std::vector<uint8_t> img = Gen::trapped(false);
  gen.vectors(img);
  // add r0, r0, #k (rewritten); add r1, r1, #1; bic r1, r1, #0x100; str r1, [r2];
  // ldr r4, [r11, #4]; subs r3, r3, #1; bne the first; swi exit
  const uint32_t code[] = {0xe2800000, 0xe2811001, 0xe3c11c01, 0xe5821000,
                           0xe59b4004, 0xe2533001, 0x1afffff8, 0xef000000 | kExit};
  for (unsigned i = 0; i < 8; ++i) std::memcpy(&img[kCodeBase + 4 * i], &code[i], 4);
  Rig a(img, false, Engine::Interp), b(img, false, Engine::Fast);
  for (Rig* r : {&a, &b}) {
    r->cpu.set_cpsr(0x5f);  // System mode, IRQ enabled
    r->cpu.set_pc(kCodeBase);
    r->cpu.set_reg(1, 0xe2800000);
    r->cpu.set_reg(2, kCodeBase);
    r->cpu.set_reg(3, 250000);
    r->cpu.set_reg(11, kDataBase);
  }
  std::mt19937_64 rng(seed);
  uint64_t next_irq = 500 + rng() % 5000;
  unsigned slices = 0;
  while (!a.exited && a.cpu.cycles() < 40'000'000) {
    uint64_t until = std::min(a.cpu.cycles() + lockstep::slice_length(rng), next_irq);
    StopReason ra = a.cpu.run(until), rb = b.cpu.run(until);
    ++slices;
    std::string d = compare(a.cpu, b.cpu) + compare_memory(a.ram.data(), b.ram.data(), 0, kRam);
    if (ra != rb) d += std::string("  stop: ") + lockstep::reason(ra) + " vs " + lockstep::reason(rb) + "\n";
    ASSERT_EQ(d, "") << "seed " << seed << ", after slice " << slices << " (to cycle " << until << ")";
    if (a.cpu.cycles() >= next_irq) {
      a.cpu.set_irq(true);
      b.cpu.set_irq(true);
      next_irq = a.cpu.cycles() + 200 + rng() % 200000;
    }
  }
  EXPECT_TRUE(a.exited);
  EXPECT_TRUE(b.exited);
  const auto t = b.cpu.translations();
  EXPECT_GE(t.interpreted, 2u);
  // Eight stale blocks send the page to the interpreter the first time,
  // two each time after (a stale block or two more where a slice or an
  // interrupt split a pass).
  std::printf("%llu stale blocks, %llu times interpreted\n", (unsigned long long)t.stale,
              (unsigned long long)t.interpreted);
  EXPECT_LE(t.stale, 8 + 4 * (t.interpreted - 1));
}

// Shifts by register and multiplies, inline in the fast engine: amounts of
// 0, 1..31, 32 and beyond for each shift type, the carry out of each read
// back; multipliers of one to four significant bytes, positive and
// negative, for the early-termination cycles; random slices and
// interrupts, as above.
TEST(ShiftLockstep, FastEngineMatchesTheInterpreterOnShiftsByRegisterAndMultiplies) {
  if (!fast_engine_available()) GTEST_SKIP() << "no fast engine on this host";
  const uint64_t seed = seed_from_env();
  for (unsigned prog = 0; prog < 20; ++prog) {
    Gen gen(seed * 7 + prog * 104729);
    std::vector<uint8_t> img = gen.shift_program(200, 30);
    Rig a(img, prog & 1, Engine::Interp), b(img, prog & 1, Engine::Fast);
    for (Rig* r : {&a, &b}) {
      r->cpu.set_cpsr(0x5f);  // System mode, IRQ enabled
      r->cpu.set_pc(kCodeBase);
      for (unsigned i = 4; i < 10; ++i) r->cpu.set_reg(i, static_cast<uint32_t>(0x9e3779b9u * (i + prog)));
    }
    std::mt19937_64 rng(seed + prog);
    uint64_t next_irq = 500 + rng() % 5000;
    unsigned slices = 0;
    while (!a.exited && a.cpu.cycles() < 3'000'000) {
      uint64_t until = std::min(a.cpu.cycles() + lockstep::slice_length(rng), next_irq);
      StopReason ra = a.cpu.run(until), rb = b.cpu.run(until);
      ++slices;
      std::string d = compare(a.cpu, b.cpu) + compare_memory(a.ram.data(), b.ram.data(), 0, kRam);
      if (ra != rb) d += std::string("  stop: ") + lockstep::reason(ra) + " vs " + lockstep::reason(rb) + "\n";
      ASSERT_EQ(d, "") << "program " << prog << " seed " << seed << ", after slice " << slices;
      if (a.cpu.cycles() >= next_irq) {
        a.cpu.set_irq(true);
        b.cpu.set_irq(true);
        next_irq = a.cpu.cycles() + 200 + rng() % 20000;
      }
    }
    EXPECT_TRUE(a.exited) << "program " << prog;
  }
}

// Both rigs in lockstep in random slices, with interrupts at given cycles,
// compared after every slice; `each` (if given) sees the fast rig after
// each slice.
void run_in_lockstep(Rig& a, Rig& b, uint64_t seed, uint64_t cycle_limit,
                     const std::function<void(Rig&)>& each = nullptr) {
  std::mt19937_64 rng(seed);
  uint64_t next_irq = 500 + rng() % 5000;
  unsigned slices = 0;
  while (!a.exited && a.cpu.cycles() < cycle_limit) {
    uint64_t until = std::min(a.cpu.cycles() + lockstep::slice_length(rng), next_irq);
    StopReason ra = a.cpu.run(until), rb = b.cpu.run(until);
    ++slices;
    std::string d = compare(a.cpu, b.cpu) + compare_memory(a.ram.data(), b.ram.data(), 0, kRam);
    if (ra != rb) d += std::string("  stop: ") + lockstep::reason(ra) + " vs " + lockstep::reason(rb) + "\n";
    ASSERT_EQ(d, "") << "seed " << seed << ", after slice " << slices << " (to cycle " << until << ")";
    if (each) each(b);
    if (a.cpu.cycles() >= next_irq) {
      a.cpu.set_irq(true);
      b.cpu.set_irq(true);
      next_irq = a.cpu.cycles() + 200 + rng() % 200000;
    }
  }
  EXPECT_TRUE(a.exited);
  EXPECT_TRUE(b.exited);
}

void start_in_system_mode(Rig& a, Rig& b) {
  for (Rig* r : {&a, &b}) {
    r->cpu.set_cpsr(0x5f);  // System mode, IRQ enabled
    r->cpu.set_pc(kCodeBase);
  }
}

// Straight-line code several times the size of the fast engine's code
// buffer (set small), run round a loop: what the buffer holds runs
// translated, the rest interpreted; a region of the buffer is emptied and
// filled again now and then, but not on every pass.
TEST(CodeBufferLockstep, FastEngineMatchesTheInterpreterWithAWorkingSetLargerThanTheBuffer) {
  if (!fast_engine_available()) GTEST_SKIP() << "no fast engine on this host";
  const uint64_t seed = seed_from_env();
  Gen gen(seed * 31 + 5);
  constexpr unsigned kBody = 5000;
  std::vector<uint8_t> img = gen.plain_arm_program(kBody, 0xe7d);  // 2000 passes
  Rig a(img, false, Engine::Interp), b(img, false, Engine::Fast);
  b.cpu.set_code_buffer(256 << 10);
  start_in_system_mode(a, b);
  run_in_lockstep(a, b, seed, 100'000'000);
  const auto t = b.cpu.translations();
  std::printf("%llu blocks, %llu instructions, %llu pages evicted, %llu flushes, %llu KB\n",
              (unsigned long long)t.blocks, (unsigned long long)t.instructions, (unsigned long long)t.evictions,
              (unsigned long long)t.flushes, (unsigned long long)t.code_bytes / 1024);
  // Emptied now and then (the lockstep covers the eviction), never flushed
  // whole, and not translated again on every pass, as a buffer emptied
  // whenever it is full would be (2000 passes of 5000 instructions).
  EXPECT_GE(t.evictions, 1u);
  EXPECT_EQ(t.flushes, 0u);
  EXPECT_LE(t.instructions, 3u * kBody);
}

// Start-up code larger than the buffer, run once, then a hot loop: the
// loop is translated once the buffer's oldest region may be emptied (after
// 4096 instructions run for each one translated into the region filled
// last), long before all that was translated would allow a refill.
TEST(CodeBufferLockstep, HotLoopAfterStartUpCodeLargerThanTheBufferGetsTranslated) {
  if (!fast_engine_available()) GTEST_SKIP() << "no fast engine on this host";
  const uint64_t seed = seed_from_env();
  Gen gen(seed * 37 + 11);
  constexpr unsigned kStartUp = 4000, kLoop = 40;
  std::vector<uint8_t> img = gen.plain_arm_program(kStartUp, 1);  // once
  // The exit SWI becomes the hot loop: 2^18 passes of kLoop instructions.
  const uint32_t hot = kCodeBase + 4 * (3 + kStartUp + 2);
  std::vector<uint32_t> loop = {0xe3a0a701};  // mov r10, #0x40000
  for (unsigned i = 0; i < kLoop; ++i) loop.push_back(0xe0800001 | (i % 8) << 12 | (i % 7) << 16);  // add rX, rY, r1
  loop.push_back(0xe25aa001);  // subs r10, r10, #1
  loop.push_back(0x1a000000 | ((uint32_t(-int32_t(kLoop) - 2)) & 0xffffff));  // bne the adds
  loop.push_back(0xef000000 | kExit);
  for (size_t i = 0; i < loop.size(); ++i) Gen::put32(img, hot + 4 * static_cast<uint32_t>(i), loop[i]);
  Rig a(img, false, Engine::Interp), b(img, false, Engine::Fast);
  b.cpu.set_code_buffer(256 << 10);
  start_in_system_mode(a, b);
  // When the loop began: blocks and instructions translated; then the
  // instruction count at which the loop's first block came.
  uint64_t at_loop = 0, translated_at_loop = 0, loop_block_at = 0;
  run_in_lockstep(a, b, seed, 100'000'000, [&](Rig& r) {
    const auto t = r.cpu.translations();
    if (!at_loop && r.cpu.pc() >= hot && r.cpu.pc() < hot + 4 * loop.size()) {
      at_loop = t.blocks;
      translated_at_loop = t.instructions;
    }
    if (at_loop && !loop_block_at && t.blocks > at_loop) loop_block_at = r.cpu.instructions();
  });
  const auto t = b.cpu.translations();
  std::printf("%llu blocks (%llu, %llu instructions when the loop began), %llu pages evicted, loop translated at %llu\n",
              (unsigned long long)t.blocks, (unsigned long long)at_loop, (unsigned long long)translated_at_loop,
              (unsigned long long)t.evictions, (unsigned long long)loop_block_at);
  ASSERT_GT(at_loop, 0u);
  EXPECT_GE(t.evictions, 1u);
  EXPECT_EQ(t.flushes, 0u);
  ASSERT_GT(loop_block_at, 0u) << "the loop never got translated";
  // The buffer holds two regions here: the oldest may go after 4096
  // instructions for each translated into the other, about half of all.
  EXPECT_LT(loop_block_at, 4096 * translated_at_loop);
  EXPECT_LE(t.instructions, 2u * kStartUp);
}

// Thumb code several times the size of the buffer, round a loop: before a
// region may be emptied, what has no translation is interpreted between
// the blocks (in Thumb state, as the blocks run).
TEST(CodeBufferLockstep, ThumbWorkingSetLargerThanTheBufferRunsTranslatedAndInterpreted) {
  if (!fast_engine_available()) GTEST_SKIP() << "no fast engine on this host";
  const uint64_t seed = seed_from_env();
  Gen gen(seed * 43 + 7);
  constexpr unsigned kBody = 6000;
  std::vector<uint8_t> img = Gen::trapped(true);
  gen.vectors(img);
  std::vector<uint16_t> code = {0x2628, 0x46b2};  // mov r6, #40; mov r10, r6
  const uint32_t loop = kCodeBase + 2 * static_cast<uint32_t>(code.size());
  for (unsigned i = 0; i < kBody; ++i) gen.alu_thumb(code);
  code.push_back(0x4656);  // mov r6, r10
  code.push_back(0x3e01);  // sub r6, #1
  code.push_back(0x46b2);  // mov r10, r6
  code.push_back(0xd001);  // beq the exit (a BNE does not reach back over the body)
  const uint32_t off = loop - (kCodeBase + 2 * static_cast<uint32_t>(code.size()) + 4);
  code.push_back(static_cast<uint16_t>(0xf000 | ((off >> 12) & 0x7ff)));  // bl loop
  code.push_back(static_cast<uint16_t>(0xf800 | ((off >> 1) & 0x7ff)));
  code.push_back(0xdf00 | kExit);
  std::memcpy(&img[kCodeBase], code.data(), 2 * code.size());
  Rig a(img, false, Engine::Interp), b(img, false, Engine::Fast);
  b.cpu.set_code_buffer(256 << 10);
  for (Rig* r : {&a, &b}) {
    r->cpu.set_cpsr(0x5f | psr::T);
    r->cpu.set_pc(kCodeBase);
  }
  run_in_lockstep(a, b, seed, 100'000'000);
  const auto t = b.cpu.translations();
  std::printf("%llu blocks, %llu instructions, %llu pages evicted, %llu KB\n", (unsigned long long)t.blocks,
              (unsigned long long)t.instructions, (unsigned long long)t.evictions,
              (unsigned long long)t.code_bytes / 1024);
  EXPECT_GT(t.blocks, 0u);
  EXPECT_EQ(t.flushes, 0u);
  EXPECT_LT(t.instructions, kBody);  // the buffer could not hold it all
}

// A run that stops inside a block (a cycle target, an interrupt) and goes
// on from there runs the rest of the block in the interpreter instead of
// translating a block from every place it stopped at: a loop of one long
// block, run in slices of random length with interrupts, is translated a
// few times, not once per stop. In ARM and in Thumb code.
class ResumeInsideBlockLockstep : public testing::TestWithParam<bool> {};

TEST_P(ResumeInsideBlockLockstep, StopsInsideABlockTranslateNoNewBlocks) {
  if (!fast_engine_available()) GTEST_SKIP() << "no fast engine on this host";
  const bool thumb = GetParam();
  const uint64_t seed = seed_from_env();
  std::vector<uint8_t> img = Gen::trapped(thumb);
  Gen gen(seed * 41 + 3);
  gen.vectors(img);
  size_t size;  // instructions
  if (!thumb) {
    std::vector<uint32_t> code = {0xe3a0a802};  // mov r10, #0x20000
    for (unsigned i = 0; i < 50; ++i) gen.alu_only(code);
    code.push_back(0xe25aa001);                                                   // subs r10, r10, #1
    code.push_back(0x1a000000 | ((1 - static_cast<uint32_t>(code.size()) - 2) & 0xffffff));  // bne the body
    code.push_back(0xef000000 | kExit);
    for (size_t i = 0; i < code.size(); ++i) Gen::put32(img, kCodeBase + 4 * static_cast<uint32_t>(i), code[i]);
    size = code.size();
  } else {
    std::vector<uint16_t> code = {0x2680, 0x02b6, 0x46b2};  // mov r6, #0x80; lsl r6, r6, #10; mov r10, r6
    for (unsigned i = 0; i < 50; ++i) gen.alu_thumb(code);
    code.push_back(0x4656);  // mov r6, r10
    code.push_back(0x3e01);  // sub r6, #1
    code.push_back(0x46b2);  // mov r10, r6
    code.push_back(static_cast<uint16_t>(0xd100 | ((3 - static_cast<uint32_t>(code.size()) - 2) & 0xff)));  // bne
    code.push_back(0xdf00 | kExit);
    std::memcpy(&img[kCodeBase], code.data(), 2 * code.size());
    size = code.size();
  }
  const uint32_t step = thumb ? 2 : 4;
  Rig a(img, false, Engine::Interp), b(img, false, Engine::Fast);
  for (Rig* r : {&a, &b}) {
    r->cpu.set_cpsr(thumb ? 0x5f | psr::T : 0x5f);  // System mode, IRQ enabled
    r->cpu.set_pc(kCodeBase);
  }
  unsigned stops_inside = 0;
  run_in_lockstep(a, b, seed, 20'000'000, [&](Rig& r) {
    const uint32_t pc = r.cpu.pc();
    if (pc > kCodeBase + step && pc < kCodeBase + step * (size - 2)) ++stops_inside;
  });
  const auto t = b.cpu.translations();
  std::printf("%u stops inside the loop, %llu blocks, %llu runs resumed inside one\n", stops_inside,
              (unsigned long long)t.blocks, (unsigned long long)t.resumed);
  EXPECT_GE(stops_inside, 100u);  // the case is met
  EXPECT_GE(t.resumed, 50u);
  // The start, the loop, the interrupt handler's few, the exit; a stop
  // taken inside the handler may add one or two.
  EXPECT_LE(t.blocks, 12u);
}

INSTANTIATE_TEST_SUITE_P(States, ResumeInsideBlockLockstep, testing::Values(false, true),
                         [](const auto& i) { return i.param ? "thumb" : "arm"; });

const RandomCase kRandomCases[] = {
    {"arm", false, false, false},
    {"arm_waited", false, true, false},
    {"arm_debug", false, false, true},
    {"thumb", true, false, false},
    {"thumb_waited", true, true, false},
    {"thumb_waited_debug", true, true, true},
    // The body runs over a page's end: blocks end before the page's last
    // two halfwords, branches and BL leave the page through their handlers.
    {"thumb_page_end", true, false, false, 0x1f60},
    {"thumb_page_end_waited", true, true, false, 0x1f90},
};

INSTANTIATE_TEST_SUITE_P(Generated, RandomLockstep, testing::ValuesIn(kRandomCases),
                         [](const auto& i) { return std::string(i.param.name); });

// A block cut at its length cap just after a load goes on into the next
// block, made later: that link, pointed at the block once it exists, must
// enter where the first fetch is charged as seq says (after a load, N),
// on a bus whose N and S fetches differ.
TEST(LinkLockstep, AFallThroughAfterALoadEntersWhereTheFetchIsChargedAsSeqSays) {
  if (!fast_engine_available()) GTEST_SKIP() << "no fast engine on this host";
  constexpr uint32_t kCode = 0x1000, kData = 0x8000;
  struct Core {
    explicit Core(Engine e) : ram(0x10000), cpu(bus) {
      bus.map_memory(0, 0x10000, ram.data(), true, bus.add_timing(RegionTiming::make(16, 3, 1)));
      cpu.reset();
      cpu.set_engine(e);
    }
    Bus bus;
    std::vector<uint8_t> ram;
    Arm7tdmi cpu;
  };
  Core a(Engine::Interp), b(Engine::Fast);
  std::vector<uint32_t> code(63, 0xe2800001);  // add r0, r0, #1
  code.push_back(0xe5921000);                   // ldr r1, [r2]: the 64th, the block's last
  for (uint32_t w : {0xe2800002u, 0xe2533001u}) code.push_back(w);  // add r0, r0, #2 / subs r3, r3, #1
  code.push_back(0x1a000000 | ((uint32_t(-(int32_t(code.size()) + 2))) & 0xffffff));  // bne the start
  code.push_back(0xeafffffe);  // b .
  const uint32_t end = kCode + 4 * uint32_t(code.size() - 1);
  for (Core* c : {&a, &b}) {
    std::memcpy(&c->ram[kCode], code.data(), 4 * code.size());
    c->cpu.set_cpsr(0xd3);
    c->cpu.set_reg(2, kData);
    c->cpu.set_reg(3, 50);
    c->cpu.set_pc(kCode);
  }
  a.cpu.run(1'000'000);
  b.cpu.run(1'000'000);
  ASSERT_EQ(a.cpu.pc(), end);
  EXPECT_EQ(compare(a.cpu, b.cpu), "");
  EXPECT_GE(b.cpu.translations().blocks, 2u);
}

// Two cores on a 32-bit bus without waits below 0x8000 and a 16-bit one
// with waits above, run in lockstep in random slices to `end` (or a
// cycle limit).
struct TwoTimingCore {
  explicit TwoTimingCore(Engine e) : ram(0x10000), cpu(bus) {
    bus.map_memory(0, 0x8000, ram.data(), true, bus.add_timing(RegionTiming::make(32, 0, 0)));
    bus.map_memory(0x8000, 0x8000, ram.data() + 0x8000, true, bus.add_timing(RegionTiming::make(16, 3, 1)));
    cpu.reset();
    cpu.set_engine(e);
  }
  void put(uint32_t at, std::initializer_list<uint32_t> words) {
    for (uint32_t w : words) std::memcpy(&ram[at], &w, 4), at += 4;
  }
  void put16(uint32_t at, std::initializer_list<uint16_t> halves) {
    for (uint16_t h : halves) std::memcpy(&ram[at], &h, 2), at += 2;
  }
  Bus bus;
  std::vector<uint8_t> ram;
  Arm7tdmi cpu;
};

void run_two_in_lockstep(TwoTimingCore& a, TwoTimingCore& b, uint32_t end, uint64_t seed) {
  std::mt19937_64 rng(seed);
  unsigned slices = 0;
  constexpr uint64_t kLimit = 2'000'000;
  while (a.cpu.pc() != end && a.cpu.cycles() < kLimit) {
    const uint64_t until = std::min(a.cpu.cycles() + lockstep::slice_length(rng), kLimit);
    StopReason ra = a.cpu.run(until), rb = b.cpu.run(until);
    ++slices;
    std::string d = compare(a.cpu, b.cpu);
    if (ra != rb) d += std::string("  stop: ") + lockstep::reason(ra) + " vs " + lockstep::reason(rb) + "\n";
    ASSERT_EQ(d, "") << "after slice " << slices << " (to cycle " << until << ")";
  }
  EXPECT_EQ(a.cpu.pc(), end);
}

// Calls and returns between pages of different fetch timings (a 32-bit
// bus without waits below 0x8000, a 16-bit one with waits above): BL to
// another page and BX back go through the fast engine's shared far jump,
// which must leave the code page, its costs and slots as the
// interpreter's refill does; a return from a page's last two words takes
// the handler.
TEST(FarJumpLockstep, CallsAndReturnsBetweenPagesOfDifferentTimings) {
  if (!fast_engine_available()) GTEST_SKIP() << "no fast engine on this host";
  constexpr uint32_t kMain = 0x1000, kNearEnd = 0x2ff0, kFar = 0x3000, kSlow = 0x9000, kEnd = kMain + 28;
  auto bl = [](uint32_t from, uint32_t to) { return 0xeb000000 | (((to - from - 8) >> 2) & 0xffffff); };
  TwoTimingCore a(Engine::Interp), b(Engine::Fast);
  for (TwoTimingCore* c : {&a, &b}) {
    // main: 300 passes of bl slow / bl near_end / add r5, r5, r0, then b .
    c->put(kMain, {0xe3a04f4b, bl(kMain + 4, kSlow), bl(kMain + 8, kNearEnd), 0xe0855000, 0xe2544001, 0x1afffffa,
                   0xe1a00000, 0xeafffffe});
    // slow (16-bit bus): mov r6, lr / add r0, r0, #3 / add r7, pc, #0x31 / mov lr, pc / bx r7 (Thumb at
    // +0x40: adds r0, #1 / bx lr) / bl far / eor r0, r0, r1 / bx r6
    c->put(kSlow, {0xe1a0600e, 0xe2800003, 0xe28f7031, 0xe1a0e00f, 0xe12fff17, bl(kSlow + 20, kFar), 0xe0200001,
                   0xe12fff16});
    c->put(kSlow + 0x40, {0x47703001});
    // far: add r1, r1, #5 / add r0, r0, r1, lsl #1 / bx lr
    c->put(kFar, {0xe2811005, 0xe0800081, 0xe12fff1e});
    // near_end: add r0, r0, #7 / nop / bx lr (in the page's last two words) / -
    c->put(kNearEnd, {0xe2800007, 0xe1a00000, 0xe1a00000, 0xe12fff1e});
    c->cpu.set_cpsr(0xd3);
    c->cpu.set_pc(kMain);
  }
  run_two_in_lockstep(a, b, kEnd, seed_from_env() + 77);
  if (HasFatalFailure()) return;
  EXPECT_EQ(a.cpu.reg(4), 0u);
  EXPECT_GT(b.cpu.translations().blocks, 4u);
}

// The same for Thumb code and changes of state between pages: ARM main
// calls Thumb code on the waited bus by BX; that code makes a BL to a
// Thumb function in another page, which goes on by B and B<cond> into a
// third page, changes to ARM code there by `bx pc` (that page's slots
// not attached yet) and returns by BX; then a BL to a `bx r3` veneer in a fourth
// page, into an ARM function that returns to Thumb code by BX, and the
// return to ARM main by BX.
TEST(FarJumpLockstep, ThumbCallsAndStateChangesBetweenPages) {
  if (!fast_engine_available()) GTEST_SKIP() << "no fast engine on this host";
  constexpr uint32_t kMain = 0x1000, kArmFn = 0x2000, kNearEnd = 0x3fc0, kOn = 0x4004, kVeneer = 0x5000,
                     kCaller = 0x9000, kEnd = kMain + 0x24;
  auto bl = [](uint32_t from, uint32_t to) {  // a Thumb BL pair at `from`
    const uint32_t o = to - (from + 4);
    return std::pair<uint16_t, uint16_t>(0xf000 | ((o >> 12) & 0x7ff), 0xf800 | ((o >> 1) & 0x7ff));
  };
  auto b = [](uint32_t from, uint32_t to, int cond) -> uint16_t {
    const uint32_t o = (to - (from + 4)) >> 1;
    return cond < 0 ? 0xe000 | (o & 0x7ff) : 0xd000 | (cond << 8) | (o & 0xff);
  };
  TwoTimingCore x(Engine::Interp), y(Engine::Fast);
  const auto call_near = bl(kCaller + 4, kNearEnd), call_veneer = bl(kCaller + 12, kVeneer);
  for (TwoTimingCore* c : {&x, &y}) {
    // main: 300 passes of mov r7, #0x9000 / orr r7, r7, #1 / mov lr, pc / bx r7 / add r5, r5, r0, then b .
    c->put(kMain, {0xe3a04f4b, 0xe3a07a09, 0xe3877001, 0xe1a0e00f, 0xe12fff17, 0xe0855000, 0xe2544001, 0x1afffff8,
                   0xe1a00000, 0xeafffffe});
    // caller (16-bit bus): push {lr} / adds r0, #1 / bl near_end / adds r0, r0, r1 / ldr r3, =arm_fn /
    // bl veneer / pop {r2} / bx r2
    c->put16(kCaller, {0xb500, 0x3001, call_near.first, call_near.second, 0x1840, 0x4b05, call_veneer.first,
                       call_veneer.second, 0xbc04, 0x4710});
    c->put(kCaller + 0x20, {kArmFn});
    // near_end: adds r1, #5 / lsls r2, r1, #31 / bmi on / b on
    c->put16(kNearEnd, {0x3105, 0x07ca, b(kNearEnd + 4, kOn, 4), b(kNearEnd + 6, kOn, -1)});
    // on (the next page, entered in Thumb state): bx pc / nop, then ARM code: add r1, r1, r0 / bx lr
    c->put16(kOn, {0x4778, 0x46c0});
    c->put(kOn + 4, {0xe0811000, 0xe12fff1e});
    // veneer: bx r3; arm_fn: add r0, r0, #2 / bx lr (to the Thumb caller)
    c->put16(kVeneer, {0x4718});
    c->put(kArmFn, {0xe2800002, 0xe12fff1e});
    c->cpu.set_cpsr(0xd3);
    c->cpu.set_reg(13, 0x7000);
    c->cpu.set_pc(kMain);
  }
  run_two_in_lockstep(x, y, kEnd, seed_from_env() + 78);
  if (HasFatalFailure()) return;
  EXPECT_EQ(x.cpu.reg(4), 0u);
  EXPECT_GT(y.cpu.translations().blocks, 6u);
}

}  // namespace
