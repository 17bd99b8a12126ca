// The core's speed on the same compiled workload (tests/arm/bench), built
// for ARM state and -mthumb, side by side with QEMU's TCG (the yardstick:
// a translating emulator of the same architecture, when qemu-system-arm is
// installed) and Unicorn. Everyone runs it from the same state to its final
// SWI; the instruction count is the core's (Unicorn runs without hooks and
// QEMU without -icount, which would slow them), and all must agree on the
// checksum the workload returns.

#include <unicorn/unicorn.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include <unistd.h>

#include "arm/common/bare_machine.h"
#include "bench.h"
#include "ev40_paths.h"

namespace {

using Clock = std::chrono::steady_clock;
using bare::kRamBase;
using bare::kRamSize;
using vboard::cpu::RegionTiming;
constexpr uint32_t kIterations = 30000;  // about 390 million ARM instructions

const char* const kImages[] = {"workload", "workload_thumb"};
const char* const kStates[] = {"arm", "thumb"};

std::string image_path(const char* name) { return std::string(EV40_ARM_TESTS_DIR "/bench/") + name + ".bin"; }

std::vector<uint8_t> load_image(const char* name) {
  std::vector<uint8_t> image = bare::read_file(image_path(name));
  if (image.empty()) {
    std::fprintf(stderr, "ev40-bench: cannot read %s\n", image_path(name).c_str());
    std::exit(1);
  }
  return image;
}

struct Run {
  double seconds = 0;
  uint64_t instructions = 0;
  uint32_t result = 0;
  vboard::cpu::Arm7tdmi::Translations translations;
  double startup = 0;  // QEMU: the start-up time left out of `seconds`
};

Run run_core(const std::vector<uint8_t>& image, vboard::cpu::Engine engine, uint32_t iterations = kIterations) {
  bare::Machine m(image, RegionTiming::make(32, 0, 0), iterations);
  m.cpu().set_engine(engine);
  auto t0 = Clock::now();
  m.run(~uint64_t(0));
  auto t1 = Clock::now();
  return {std::chrono::duration<double>(t1 - t0).count(), m.cpu().instructions(), m.result(), m.cpu().translations()};
}

Run run_unicorn(const std::vector<uint8_t>& image) {
  uc_engine* uc = nullptr;
  if (uc_open(UC_ARCH_ARM, UC_MODE_ARM, &uc) != UC_ERR_OK || uc_ctl_set_cpu_model(uc, UC_CPU_ARM_TI925T) != UC_ERR_OK ||
      uc_mem_map(uc, kRamBase, kRamSize, UC_PROT_ALL) != UC_ERR_OK) {
    std::fprintf(stderr, "ev40-bench: cannot set up Unicorn\n");
    std::exit(1);
  }
  uc_mem_write(uc, kRamBase, image.data(), image.size());
  // The final SWI stops the run (the interrupt hook costs nothing per
  // instruction).
  uc_hook h;
  uc_hook_add(uc, &h, UC_HOOK_INTR, reinterpret_cast<void*>(+[](uc_engine* u, uint32_t, void*) { uc_emu_stop(u); }),
              nullptr, 1, 0);
  uint32_t cpsr = 0xd3, r0 = kIterations;
  uc_reg_write(uc, UC_ARM_REG_CPSR, &cpsr);
  uc_reg_write(uc, UC_ARM_REG_R0, &r0);
  auto t0 = Clock::now();
  uc_err e = uc_emu_start(uc, kRamBase, 0, 0, 0);
  auto t1 = Clock::now();
  if (e != UC_ERR_OK) std::fprintf(stderr, "ev40-bench: Unicorn stopped: %s\n", uc_strerror(e));
  uc_reg_read(uc, UC_ARM_REG_R0, &r0);
  uc_close(uc);
  Run r;
  r.seconds = std::chrono::duration<double>(t1 - t0).count();
  r.result = r0;
  return r;
}

bool have_qemu() { return std::system("command -v qemu-system-arm >/dev/null 2>&1") == 0; }

// One whole QEMU process: its versatilepb board (RAM at 0) with the image at
// the board's RAM address and the prelude at 0 (tests/arm/bench/
// qemu_prelude.S), which prints the checksum through semihosting on
// stdout. False if it did not print one.
bool qemu_once(const std::string& image, uint32_t iterations, double& seconds, uint32_t& result) {
  // A bound on the whole run: each program takes well under a second.
  const std::string cmd = "timeout -k 5 120 qemu-system-arm -M versatilepb -cpu arm926 -m 256M -nographic -monitor none"
                          " -serial none -audiodev none,id=snd -chardev stdio,id=semi"
                          " -semihosting-config enable=on,target=native,chardev=semi"
                          " -device loader,file='" + image_path("qemu_prelude") + "',addr=0"
                          " -device loader,file='" + image + "',addr=0x0C000000"
                          " -device loader,addr=0x1000,data=" + std::to_string(iterations) +
                          ",data-len=4 </dev/null 2>/dev/null";
  auto t0 = Clock::now();
  FILE* p = popen(cmd.c_str(), "r");
  if (!p) return false;
  char out[256] = {};
  size_t n = std::fread(out, 1, sizeof out - 1, p);
  int status = pclose(p);
  seconds = std::chrono::duration<double>(Clock::now() - t0).count();
  out[n] = 0;
  char* end = nullptr;
  result = static_cast<uint32_t>(std::strtoul(out, &end, 16));
  if (status != 0 || end != out + 8) {
    std::fprintf(stderr, "ev40-bench: QEMU did not finish the program: %s\n", out);
    return false;
  }
  return true;
}

// The workload on QEMU, less the time a run of no iterations takes (the
// process's start-up and the board's set-up, tens of milliseconds).
bool run_qemu(const std::string& image, uint32_t iterations, Run& run) {
  double empty = 0, full = 0;
  uint32_t ignored = 0;
  if (!qemu_once(image, 0, empty, ignored) || !qemu_once(image, iterations, full, run.result)) return false;
  run.seconds = full - empty;
  run.startup = empty;
  return true;
}

void check(const char* who, const Run& r, uint32_t want) {
  if (r.result != want)
    std::fprintf(stderr, "ev40-bench: %s disagrees on the checksum (%08x, the core %08x)\n", who, r.result, want);
}

// A loop that stores into one of its own instructions on every pass (the
// next pass runs the new word), 6 instructions a pass.
Run run_rewriting_loop(vboard::cpu::Engine engine) {
  constexpr uint32_t kPasses = 1'000'000;
  const uint32_t code[] = {0xe2800000, 0xe2811001, 0xe3c11c01, 0xe5821000, 0xe2533001, 0x1afffff9, 0xef0000de};
  std::vector<uint8_t> image(sizeof code);
  std::memcpy(image.data(), code, sizeof code);
  bare::Machine m(image, RegionTiming::make(32, 0, 0));
  m.cpu().set_engine(engine);
  m.cpu().set_reg(1, 0xe2800000);
  m.cpu().set_reg(2, kRamBase);
  m.cpu().set_reg(3, kPasses);
  auto t0 = Clock::now();
  m.run(~uint64_t(0));
  auto t1 = Clock::now();
  return {std::chrono::duration<double>(t1 - t0).count(), m.cpu().instructions(), m.result(), m.cpu().translations()};
}

// 20 000 functions of 8 instructions, each called once a pass from a row
// of BLs: more hot code than the fast engine's code buffer may hold. The
// number of passes comes in r0 (as the workload's iterations do, so that
// QEMU runs it with the same prelude).
constexpr uint32_t kFunctions = 20000, kFunctionsAt = 0x14000, kFunctionPasses = 1000;
std::vector<uint8_t> many_functions_image() {
  constexpr uint32_t kRow = 32, kRowEnd = kRow + 4 * kFunctions;
  std::vector<uint8_t> image(kFunctionsAt + 32 * kFunctions);
  auto put = [&](uint32_t at, uint32_t w) { std::memcpy(&image[at], &w, 4); };
  auto branch = [](uint32_t cond_op, uint32_t from, uint32_t to) {
    return cond_op | (((to - from - 8) >> 2) & 0xffffff);
  };
  const uint32_t prologue[] = {
      0xe1b08000,  // movs r8, r0
      0xe3a00000,  // mov r0, #0 (and r1, r2, r4, r5, r6)
      0xe3a01000, 0xe3a02000, 0xe3a04000, 0xe3a05000, 0xe3a06000,
  };
  for (uint32_t k = 0; k < 7; ++k) put(4 * k, prologue[k]);
  put(28, branch(0x0a000000, 28, kRowEnd + 8));  // beq: no passes
  for (uint32_t i = 0; i < kFunctions; ++i) {
    const uint32_t f = kFunctionsAt + 32 * i;
    put(kRow + 4 * i, branch(0xeb000000, kRow + 4 * i, f));  // bl f_i
    const uint32_t body[] = {
        0xe2800000 | (i & 0xff),  // add r0, r0, #i
        0xe02111e0,               // eor r1, r1, r0, ror #3
        0xe0822081,               // add r2, r2, r1, lsl #1
        0xe0444122,               // sub r4, r4, r2, lsr #2
        0xe1855000,               // orr r5, r5, r0
        0xe1c55001,               // bic r5, r5, r1
        0xe0866005,               // add r6, r6, r5
        0xe12fff1e,               // bx lr
    };
    for (uint32_t k = 0; k < 8; ++k) put(f + 4 * k, body[k]);
  }
  put(kRowEnd, 0xe2588001);                              // subs r8, r8, #1
  put(kRowEnd + 4, branch(0x1a000000, kRowEnd + 4, kRow));  // bne the row
  put(kRowEnd + 8, 0xe0200006);                          // eor r0, r0, r6
  put(kRowEnd + 12, 0xef0000de);
  return image;
}

Run run_many_functions(const std::vector<uint8_t>& image, vboard::cpu::Engine engine, size_t code_buffer) {
  bare::Machine m(image, RegionTiming::make(32, 0, 0), kFunctionPasses);
  m.cpu().set_engine(engine);
  m.cpu().set_code_buffer(code_buffer);
  auto t0 = Clock::now();
  m.run(~uint64_t(0));
  auto t1 = Clock::now();
  return {std::chrono::duration<double>(t1 - t0).count(), m.cpu().instructions(), m.result(), m.cpu().translations()};
}

// The same program on QEMU, from a file of its own.
bool run_qemu_image(const std::vector<uint8_t>& image, uint32_t iterations, Run& run) {
  const char* dir = std::getenv("TMPDIR");
  std::string name = std::string(dir && *dir ? dir : "/tmp") + "/ev40-bench-XXXXXX";
  std::vector<char> path(name.begin(), name.end());
  path.push_back(0);
  const int fd = mkstemp(path.data());
  if (fd < 0) return false;
  const bool written = write(fd, image.data(), image.size()) == static_cast<ssize_t>(image.size());
  close(fd);
  const bool ok = written && run_qemu(path.data(), iterations, run);
  unlink(path.data());
  return ok;
}

}  // namespace

void bench_code_cache() {
  using vboard::cpu::Engine;
  // A run takes tens of milliseconds: the best of three, by turns, so that
  // neither engine pays alone for the process's first run.
  std::printf("rewriting loop:");
  uint32_t result = 0;
  std::vector<Engine> engines = {Engine::Interp};
  if (vboard::cpu::fast_engine_available()) engines.insert(engines.begin(), Engine::Fast);
  std::vector<Run> best(engines.size());
  for (int round = 0; round < 3; ++round)
    for (size_t i = 0; i < engines.size(); ++i) {
      Run r = run_rewriting_loop(engines[i]);
      if (result && r.result != result)
        std::fprintf(stderr, "ev40-bench: the engines disagree on the rewriting loop\n");
      result = r.result;
      if (round == 0 || r.seconds < best[i].seconds) best[i] = r;
    }
  for (size_t i = 0; i < engines.size(); ++i) {
    const Engine e = engines[i];
    const Run& r = best[i];
    std::printf(" %s %.1f MIPS", vboard::cpu::engine_name(e), r.instructions / r.seconds / 1e6);
    if (r.translations.blocks)
      std::printf(" (%llu blocks, %llu stale, %llu pages interpreted)",
                  static_cast<unsigned long long>(r.translations.blocks),
                  static_cast<unsigned long long>(r.translations.stale),
                  static_cast<unsigned long long>(r.translations.interpreted));
    std::printf("%s", e == engines.back() ? "\n" : ",");
  }

  // The default buffer, then one a tenth of the host code the default run
  // made (the working set), interpreted, and QEMU.
  const std::vector<uint8_t> image = many_functions_image();
  std::printf("many functions (%u, %u passes):", kFunctions, kFunctionPasses);
  result = 0;
  uint64_t instructions = 0;
  size_t small = 0;
  std::vector<Engine> cases = {Engine::Interp};
  if (vboard::cpu::fast_engine_available()) cases = {Engine::Fast, Engine::Fast, Engine::Interp};
  for (size_t i = 0; i < cases.size(); ++i) {
    const size_t buffer = i == 1 ? small : 0;
    Run r = run_many_functions(image, cases[i], buffer);
    if (result && (r.result != result || r.instructions != instructions))
      std::fprintf(stderr, "ev40-bench: the engines disagree on the functions\n");
    result = r.result;
    instructions = r.instructions;
    const auto& t = r.translations;
    if (i == 0) small = t.code_bytes / 10;
    std::printf(" %s", vboard::cpu::engine_name(cases[i]));
    if (buffer) std::printf(" (%.0f KB buffer)", double(buffer) / 1024);
    std::printf(" %.1f MIPS %.3f s", r.instructions / r.seconds / 1e6, r.seconds);
    if (t.blocks)
      std::printf(" (%llu blocks of %.1f instructions, %.0f KB of code (%.0f KB out of line), %.0f bytes each, "
                  "%llu flushes, %llu evictions, %llu pages interpreted)",
                  static_cast<unsigned long long>(t.blocks), double(t.instructions) / double(t.blocks),
                  double(t.code_bytes) / 1024, double(t.cold_bytes) / 1024, double(t.code_bytes) / double(t.instructions),
                  static_cast<unsigned long long>(t.flushes), static_cast<unsigned long long>(t.evictions),
                  static_cast<unsigned long long>(t.interpreted));
    std::printf(",");
  }
  Run q;
  if (have_qemu() && run_qemu_image(image, kFunctionPasses, q)) {
    check("qemu", q, result);
    std::printf(" qemu tcg %.1f MIPS %.3f s\n", instructions / q.seconds / 1e6, q.seconds);
  } else {
    std::printf(" qemu tcg %s\n", have_qemu() ? "failed" : "not installed");
  }
}

bool bench_engine_only(const char* name, bool thumb, uint32_t iterations) {
  vboard::cpu::Engine e;
  if (!vboard::cpu::parse_engine(name, e)) {
    std::fprintf(stderr, "ev40-bench: unknown engine %s (interp or fast)\n", name);
    return false;
  }
  const uint32_t n = iterations == ~0u ? 0 : iterations ? iterations : kIterations;
  Run core = run_core(load_image(kImages[thumb ? 1 : 0]), e, n);
  std::printf("core (%s): %.1f MIPS  (%llu instructions)\n", vboard::cpu::engine_name(e),
              core.instructions / core.seconds / 1e6, static_cast<unsigned long long>(core.instructions));
  return true;
}

void bench_cpu() {
  using vboard::cpu::Engine;
  const bool qemu = have_qemu();
  for (int k = 0; k < 2; ++k) {
    const std::vector<uint8_t> image = load_image(kImages[k]);
    std::vector<Engine> engines = {Engine::Interp};
    if (vboard::cpu::fast_engine_available()) engines.insert(engines.begin(), Engine::Fast);
    std::vector<Run> cores;
    for (Engine e : engines) cores.push_back(run_core(image, e));
    const uint64_t instructions = cores[0].instructions;
    for (const Run& c : cores)
      if (c.instructions != instructions || c.result != cores[0].result)
        std::fprintf(stderr, "ev40-bench: the engines ran different instruction counts or checksums\n");
    Run q, uc = run_unicorn(image);
    check("unicorn", uc, cores[0].result);
    const bool have_q = qemu && run_qemu(image_path(kImages[k]), kIterations, q);
    if (have_q) check("qemu", q, cores[0].result);

    std::printf("%s workload: %llu instructions, %u iterations\n", kStates[k],
                static_cast<unsigned long long>(instructions), kIterations);
    for (size_t i = 0; i < engines.size(); ++i) {
      const Run& c = cores[i];
      std::printf("  core (%s): %.1f MIPS  %.3f s", vboard::cpu::engine_name(engines[i]),
                  instructions / c.seconds / 1e6, c.seconds);
      if (have_q) std::printf("  speed to qemu: %.2f", q.seconds / c.seconds);
      std::printf("  to unicorn: %.2f", uc.seconds / c.seconds);
      const auto& t = c.translations;
      if (t.blocks)
        std::printf("  (%llu blocks of %.1f instructions, %.0f KB of code, %.2f ms to translate)",
                    static_cast<unsigned long long>(t.blocks), double(t.instructions) / double(t.blocks),
                    double(t.code_bytes) / 1024, t.seconds * 1e3);
      std::printf("\n");
    }
    if (have_q)
      std::printf("  qemu tcg: %.1f MIPS  %.3f s  (start-up %.3f s left out)\n", instructions / q.seconds / 1e6,
                  q.seconds, q.startup);
    else
      std::printf("  qemu tcg: %s\n", qemu ? "failed" : "not installed");
    std::printf("  unicorn: %.1f MIPS  %.3f s\n", instructions / uc.seconds / 1e6, uc.seconds);
  }
  bench_code_cache();
}
