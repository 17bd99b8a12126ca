// Code that changes under a running core: a store into one of the two words
// already prefetched does not change what executes, a store further on does,
// and rewritten code that ran before runs as rewritten. Run with run(), as
// programs are, not step by step.

#include <cstring>

#include "cpu_fixture.h"

namespace cputest {
namespace {

constexpr uint32_t kBranchSelf = 0xeafffffe;  // b .

struct StoreCase {
  const char* name;
  uint32_t store;    // stores r1 at [r2]
  uint32_t target;   // offset of the stored word from the store instruction
  uint32_t r1;       // what is stored
  uint32_t r0;       // r0 at the end: 7 if the old adds ran, 19 if the new one
};
void PrintTo(const StoreCase& c, std::ostream* os) { *os << c.name; }

// The store at 0 is followed by "add r0, r0, #1 / #2 / #4"; each store turns
// one of them into "add r0, r0, #16".
const StoreCase kArmCases[] = {
    {"StrNext", 0xe5821000, 4, 0xe2800010, 7},
    {"StrSecond", 0xe5821000, 8, 0xe2800010, 7},
    {"StrThird", 0xe5821000, 12, 0xe2800010, 19},
    {"StrbSecond", 0xe5c21000, 8, 0x10, 7},
    {"StrbThird", 0xe5c21000, 12, 0x10, 19},
    {"StrhNext", 0xe1c210b0, 4, 0x10, 7},
    {"StrhThird", 0xe1c210b0, 12, 0x10, 19},
    {"StmSecond", 0xe8820002, 8, 0xe2800010, 7},
    {"StmThird", 0xe8820002, 12, 0xe2800010, 19},
    // STM of the user bank (S set): the fast engine's handler path
    {"StmUserSecond", 0xe8c20002, 8, 0xe2800010, 7},
    {"StmUserThird", 0xe8c20002, 12, 0xe2800010, 19},
    {"SwpSecond", 0xe1023091, 8, 0xe2800010, 7},
    {"SwpThird", 0xe1023091, 12, 0xe2800010, 19},
};

class ArmStoreIntoCode : public CpuTest, public testing::WithParamInterface<StoreCase> {};

TEST_P(ArmStoreIntoCode, ChangesOnlyWordsNotYetPrefetched) {
  const StoreCase& c = GetParam();
  arm({c.store, 0xe2800001, 0xe2800002, 0xe2800004, kBranchSelf});
  cpu.set_reg(0, 0);
  cpu.set_reg(1, c.r1);
  cpu.set_reg(2, kCode + c.target);
  cpu.run(bus.cycles + 100);
  EXPECT_EQ(cpu.reg(0), c.r0);
  EXPECT_EQ(cpu.pc(), kCode + 16);
}

INSTANTIATE_TEST_SUITE_P(Stores, ArmStoreIntoCode, testing::ValuesIn(kArmCases),
                         [](const auto& i) { return std::string(i.param.name); });

TEST_F(CpuTest, ThumbStoreIntoCodeChangesOnlyHalfwordsNotYetPrefetched) {
  // strh r1, [r2]; adds r0, #1 / #2 / #4; b .   r1 = adds r0, #16
  for (auto [target, r0] : {std::pair{2u, 7u}, {4u, 7u}, {6u, 19u}}) {
    thumb({0x8011, 0x3001, 0x3002, 0x3004, 0xe7fe});
    cpu.set_reg(0, 0);
    cpu.set_reg(1, 0x3010);
    cpu.set_reg(2, kCode + target);
    cpu.run(bus.cycles + 100);
    EXPECT_EQ(cpu.reg(0), r0) << "store at +" << target;
    EXPECT_EQ(cpu.pc(), kCode + 8);
  }
}

TEST_F(CpuTest, RewrittenCodeRunsAsRewrittenTheNextTime) {
  // 0: add r0, r0, #1   4: str r1, [r2]   8: subs r3, r3, #1   12: bne 0   16: b .
  arm({0xe2800001, 0xe5821000, 0xe2533001, 0x1afffffb, kBranchSelf});
  cpu.set_reg(0, 0);
  cpu.set_reg(1, 0xe2800010);  // add r0, r0, #16
  cpu.set_reg(2, kCode);
  cpu.set_reg(3, 2);
  cpu.run(bus.cycles + 200);
  EXPECT_EQ(cpu.reg(0), 17u);
  EXPECT_EQ(cpu.pc(), kCode + 16);
}

// A loop whose first part rewrites an instruction of its second part each
// time round (add r0, r0, #1, then #2, #3), in one run: the second part, in
// the same page or the next one, runs as rewritten every time.
struct RewriteCase {
  const char* name;
  uint32_t store;  // stores r1 at [r2]
  bool next_page;  // the rewritten part in the page after the loop's first part
};
void PrintTo(const RewriteCase& c, std::ostream* os) { *os << c.name; }
const RewriteCase kRewriteCases[] = {
    {"Str", 0xe5821000, false},      {"Strb", 0xe5c21000, false},     {"Strh", 0xe1c210b0, false},
    {"Stm", 0xe8820002, false},      {"Swp", 0xe1024091, false},      {"StrNextPage", 0xe5821000, true},
    {"StmNextPage", 0xe8820002, true},
};
class ArmRewriteAhead : public CpuTest, public testing::WithParamInterface<RewriteCase> {};

TEST_P(ArmRewriteAhead, RunsTheNewWordEachTimeRound) {
  const RewriteCase& c = GetParam();
  const uint32_t second = c.next_page ? kCode + 0x1000 : kCode + 12;
  auto b = [](uint32_t cond, uint32_t from, uint32_t to) { return cond | 0x0a000000 | (((to - from - 8) >> 2) & 0xffffff); };
  // first: store; add r1, r1, #1; b second; (b . at the end)
  arm({c.store, 0xe2811001, b(0xe0000000, kCode + 8, second)});
  const uint32_t end = c.next_page ? kCode + 12 : second + 16;
  // second: add r0, r0, #1 (rewritten); subs r3, r3, #1; bne first; b end
  arm({0xe2800001, 0xe2533001, b(0x10000000, second + 8, kCode), b(0xe0000000, second + 12, end)}, second);
  w32(end, kBranchSelf);
  cpu.set_pc(kCode);
  cpu.set_reg(0, 0);
  cpu.set_reg(1, 0xe2800001);
  cpu.set_reg(2, second);
  cpu.set_reg(3, 3);
  cpu.run(bus.cycles + 500);
  EXPECT_EQ(cpu.reg(0), 1u + 2u + 3u);
  EXPECT_EQ(cpu.pc(), end);
}

INSTANTIATE_TEST_SUITE_P(Stores, ArmRewriteAhead, testing::ValuesIn(kRewriteCases),
                         [](const auto& i) { return std::string(i.param.name); });

TEST_F(CpuTest, BlockStoreAcrossAPageIntoCodeAheadRunsTheNewWord) {
  // At the end of a page: stmia r2, {r3-r8} writes the words from +12 on
  // and the first of the next page; +12 becomes add r0, r0, #16.
  const uint32_t at = kCode + Bus::kPageSize - 0x20;
  arm({0xe88201f8, 0xe2800002, 0xe2800004, 0xe2800001, kBranchSelf}, at);
  cpu.set_reg(0, 0);
  cpu.set_reg(2, at + 12);
  cpu.set_reg(3, 0xe2800010);
  cpu.set_reg(4, kBranchSelf);
  cpu.run(bus.cycles + 100);
  EXPECT_EQ(cpu.reg(0), 2u + 4u + 16u);
  EXPECT_EQ(cpu.pc(), at + 16);
}

TEST_F(CpuTest, PokeBetweenRunsLeavesThePrefetchedWords) {
  // Straight-line adds; between two runs the next three words are replaced.
  arm({0xe2800001, 0xe2800002, 0xe2800004, 0xe2800008, 0xe2800010, 0xe2800020, kBranchSelf});
  cpu.set_reg(0, 0);
  cpu.run(bus.cycles + 2);  // a branch refill's worth: the first add runs, or two
  uint32_t next = cpu.pc();
  uint32_t before = cpu.reg(0);
  ASSERT_LT(next, kCode + 12);
  for (uint32_t a = next; a < next + 12; a += 4) w32(a, 0xe2800c01);  // add r0, r0, #256
  cpu.run(bus.cycles + 100);
  // The two prefetched words keep their adds; the third is the new one.
  uint32_t old_sum = 0;
  for (uint32_t a = next; a < next + 8; a += 4) old_sum += 1u << ((a - kCode) / 4);
  uint32_t rest = 0;
  for (uint32_t a = next + 12; a < kCode + 24; a += 4) rest += 1u << ((a - kCode) / 4);
  EXPECT_EQ(cpu.reg(0), before + old_sum + 256 + rest);
}

// Code rewritten after it ran (and was translated) by something other
// than translated code: in the middle of a run by a SWI hook (as
// semihosting writes a file's bytes into memory), with the SWI in a block
// or interpreted (a page's last two words), by a store the interpreter
// runs (there too), and between runs through the memory's host pointer.
// Either way the next call runs the new word.
enum class HostWrite { SwiInABlock, SwiInterpreted, StoreInterpreted, HostPointer };
class CodeRewrittenOutsideBlocks : public CpuTest, public testing::WithParamInterface<HostWrite> {};

TEST_P(CodeRewrittenOutsideBlocks, RunsAsRewritten) {
  constexpr uint32_t kF = kCode + 0x40;
  constexpr uint32_t kAdd16 = 0xe2800010;  // add r0, r0, #16
  // f: add r0, r0, #1 / add r1, r1, #1 / add r2, r2, #1 / bx lr
  arm({0xe2800001, 0xe2811001, 0xe2822001, 0xe12fff1e}, kF);
  auto b = [](uint32_t cond_op, uint32_t from, uint32_t to) { return cond_op | (((to - from - 8) >> 2) & 0xffffff); };
  cpu.set_reg(0, 0);
  if (GetParam() == HostWrite::HostPointer) {
    arm({b(0xeb000000, kCode, kF), kBranchSelf});  // bl f / b .
    cpu.run(bus.cycles + 100);
    ASSERT_EQ(cpu.reg(0), 1u);
    std::memcpy(&ram[kF], &kAdd16, 4);
    cpu.set_pc(kCode);
    cpu.run(bus.cycles + 100);
    EXPECT_EQ(cpu.reg(0), 17u);
    return;
  }
  if (GetParam() == HostWrite::StoreInterpreted) {
    // bl f / subs r3, r3, #1 / strne r8, [r9] / bne 0 (the last two in the
    // page's last two words), then b .: the first pass stores the new word.
    const uint32_t loop = kCode + Bus::kPageSize - 16;
    arm({b(0xeb000000, loop, kF), 0xe2533001, 0x15898000, b(0x1a000000, loop + 12, loop)}, loop);
    w32(loop + 16, kBranchSelf);
    cpu.set_reg(3, 3);
    cpu.set_reg(8, kAdd16);
    cpu.set_reg(9, kF);
    cpu.run(bus.cycles + 400);
    EXPECT_EQ(cpu.reg(0), 1u + 16u + 16u);
    EXPECT_EQ(cpu.pc(), loop + 16);
    return;
  }
  // Three passes of "bl f / subs / swi / bne": the second SWI's hook
  // rewrites f, once every block of the loop has been made and linked.
  const uint32_t loop = GetParam() == HostWrite::SwiInABlock ? kCode + 0x100 : kCode + Bus::kPageSize - 16;
  struct Hook {
    Bus* bus;
    int calls = 0;
  } hook{&bus};
  cpu.set_swi_hook(
      [](void* ctx, Arm7tdmi&, uint32_t) {
        auto* h = static_cast<Hook*>(ctx);
        if (++h->calls == 2) h->bus->poke(kF, Width::Word, kAdd16);
        return true;
      },
      &hook);
  arm({b(0xeb000000, loop, kF), 0xe2533001, 0xef000010, b(0x1a000000, loop + 12, loop)}, loop);
  w32(loop + 16, kBranchSelf);
  cpu.set_reg(3, 3);
  cpu.run(bus.cycles + 400);
  EXPECT_EQ(hook.calls, 3);
  EXPECT_EQ(cpu.reg(0), 1u + 1u + 16u);
  EXPECT_EQ(cpu.pc(), loop + 16);
}
std::string host_write_name(const testing::TestParamInfo<HostWrite>& i) {
  static const char* const names[] = {"SwiInABlock", "SwiInterpreted", "StoreInterpreted", "HostPointer"};
  return names[static_cast<int>(i.param)];
}
INSTANTIATE_TEST_SUITE_P(Writes, CodeRewrittenOutsideBlocks,
                         testing::Values(HostWrite::SwiInABlock, HostWrite::SwiInterpreted, HostWrite::StoreInterpreted,
                                         HostWrite::HostPointer),
                         host_write_name);

// A loop that rewrites one of its own instructions on every pass: the
// same counts on both engines, and the fast engine does not translate the
// loop anew on every pass (it leaves the page to the interpreter).
TEST(SelfRewritingLoop, SameRunOnBothEnginesWithoutATranslationPerPass) {
  constexpr uint32_t kPasses = 20000;
  struct Machine {
    explicit Machine(Engine e) : ram(kRamSize), cpu(bus) {
      bus.map_memory(0, kRamSize, ram.data(), true, bus.add_timing(RegionTiming::make(32, 0, 0)));
      cpu.reset();
      cpu.set_engine(e);
      // 0: add r0, r0, #k (rewritten)   4: add r1, r1, #1   8: bic r1, r1, #0x100
      // 12: str r1, [r2]   16: subs r3, r3, #1   20: bne 0   24: b .
      const uint32_t code[] = {0xe2800000, 0xe2811001, 0xe3c11c01, 0xe5821000, 0xe2533001, 0x1afffff9, kBranchSelf};
      for (unsigned i = 0; i < 7; ++i) bus.poke(kCode + 4 * i, Width::Word, code[i]);
      cpu.set_pc(kCode);
      cpu.set_reg(1, 0xe2800000);
      cpu.set_reg(2, kCode);
      cpu.set_reg(3, kPasses);
    }
    Bus bus;
    std::vector<uint8_t> ram;
    Arm7tdmi cpu;
  };
  Machine interp(Engine::Interp), fast(Engine::Fast);
  // Until the loop ends (the b . costs 3 cycles a pass).
  interp.cpu.run(8 * 6 * kPasses);
  fast.cpu.run(8 * 6 * kPasses);
  uint32_t sum = 0;
  for (uint32_t p = 1; p <= kPasses; ++p) sum += (p - 1) & 0xff;
  EXPECT_EQ(interp.cpu.reg(0), sum);
  EXPECT_EQ(interp.cpu.pc(), kCode + 24);
  EXPECT_EQ(fast.cpu.reg(0), interp.cpu.reg(0));
  EXPECT_EQ(fast.cpu.pc(), interp.cpu.pc());
  EXPECT_EQ(fast.cpu.cycles(), interp.cpu.cycles());
  EXPECT_EQ(fast.cpu.instructions(), interp.cpu.instructions());
  if (fast.cpu.engine() != Engine::Fast) return;  // no fast engine on this host
  const auto t = fast.cpu.translations();
  EXPECT_LT(t.blocks, 100u) << "a translation per pass";
  EXPECT_GE(t.interpreted, 1u);
}

}  // namespace
}  // namespace cputest
