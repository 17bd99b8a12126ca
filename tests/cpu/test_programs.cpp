// Cross-compiled C++ programs (tests/arm/cpu) on the bare core: RAM only, no
// chip. Each is built in ARM and in Thumb state, checks its own results and
// ends with SWI 0xDE, r0 = 0 when every check held (else the number of the
// first failed check).

#include <gtest/gtest.h>

#include <string>

#include "arm/common/bare_machine.h"
#include "ev40_paths.h"

namespace {

using vboard::cpu::Arm7tdmi;
using vboard::cpu::Exception;
using vboard::cpu::RegionTiming;

struct Outcome {
  bool exited = false;
  uint32_t result = 0;
  bool exception = false;
  Exception which = Exception::Reset;
  uint32_t pc = 0;
};

Outcome run_program(const std::string& path, uint64_t cycle_limit) {
  auto image = bare::read_file(path);
  EXPECT_FALSE(image.empty()) << "missing " << path;
  EXPECT_LE(image.size(), bare::kRamSize);
  bare::Machine m(image, RegionTiming::make(32, 0, 0));
  Outcome out;
  // Nothing is mapped at the vectors: any exception ends the run.
  m.cpu().set_exception_hook(
      [](void* ctx, Arm7tdmi& c, Exception e) {
        auto* o = static_cast<Outcome*>(ctx);
        if (!o->exception) {
          o->exception = true;
          o->which = e;
          o->pc = c.reg_banked(c.mode(), 14);
        }
        c.request_stop();
      },
      &out);
  while (!m.exited() && !out.exception && m.cpu().cycles() < cycle_limit) m.cpu().run(cycle_limit);
  out.exited = m.exited();
  out.result = m.result();
  return out;
}

struct Program {
  const char* name;
};
void PrintTo(const Program& p, std::ostream* os) { *os << p.name; }

class BareProgram : public testing::TestWithParam<std::tuple<Program, const char*>> {};

TEST_P(BareProgram, RunsToCompletionWithItsKnownResults) {
  const auto& [program, state] = GetParam();
  std::string path = std::string(EV40_ARM_TESTS_DIR) + "/cpu/" + program.name + "-" + state + ".bin";
  Outcome out = run_program(path, 400'000'000);
  ASSERT_FALSE(out.exception) << "exception " << static_cast<int>(out.which) << ", lr " << std::hex << out.pc;
  ASSERT_TRUE(out.exited) << "did not finish";
  EXPECT_EQ(out.result, 0u) << "first failed check";
}

const Program kPrograms[] = {{"sort"}, {"crc"}, {"div64"}, {"softfloat"}, {"interwork"}};
const char* const kStates[] = {"arm", "thumb"};

INSTANTIATE_TEST_SUITE_P(Programs, BareProgram,
                         testing::Combine(testing::ValuesIn(kPrograms), testing::ValuesIn(kStates)),
                         [](const auto& i) {
                           return std::string(std::get<0>(i.param).name) + "_" + std::get<1>(i.param);
                         });

}  // namespace
