#pragma once
// The real firmware image on the virtual board, parked at main so that each
// test calls the drivers it needs, in its own order, from a fresh board.

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <ostream>
#include <stdexcept>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "ev40_paths.h"
#include "firmware/timed_inputs.h"
#include "vboard/board/board.h"
#include "vboard/cpu/arm7tdmi.h"

namespace fwtest {

using vboard::board::Board;
using vboard::board::Button;
using vboard::board::DeviceAccess;
using vboard::soc::Picos;

constexpr Picos kUs = 1'000'000;
constexpr Picos kMs = 1'000'000'000;
constexpr Picos kS = 1'000'000'000'000;

// Free RAM far above the image and below the stacks, for test data.
constexpr uint32_t kScratch = 0x0C400000;
constexpr uint32_t kThunk = 0x0C4F0000;

// S3C44B0X registers and board devices the tests look at.
namespace reg {
constexpr uint32_t SYSCFG = 0x01C00000, SBUSCON = 0x01C40000;
constexpr uint32_t PLLCON = 0x01D80000, CLKCON = 0x01D80004, CLKSLOW = 0x01D80008, LOCKTIME = 0x01D8000C;
constexpr uint32_t WTCON = 0x01D30000;
constexpr uint32_t INTCON = 0x01E00000, INTMOD = 0x01E00008, INTMSK = 0x01E0000C, I_PSLV = 0x01E00010,
                   I_PMST = 0x01E00014, I_ISPC = 0x01E00024;
constexpr uint32_t PCONA = 0x01D20000, PDATA = 0x01D20004, PCONB = 0x01D20008, PDATB = 0x01D2000C,
                   PCONC = 0x01D20010, PDATC = 0x01D20014, PUPC = 0x01D20018, PCOND = 0x01D2001C,
                   PDATD = 0x01D20020, PUPD = 0x01D20024, PCONE = 0x01D20028, PDATE = 0x01D2002C,
                   PUPE = 0x01D20030, PCONF = 0x01D20034, PDATF = 0x01D20038, PUPF = 0x01D2003C,
                   PCONG = 0x01D20040, PDATG = 0x01D20044, PUPG = 0x01D20048, SPUCR = 0x01D2004C,
                   EXTINT = 0x01D20050, EXTINTPND = 0x01D20054;
constexpr uint32_t TCFG0 = 0x01D50000, TCFG1 = 0x01D50004, TCON = 0x01D50008, TCNTB0 = 0x01D5000C,
                   TCMPB0 = 0x01D50010, TCNTB3 = 0x01D50030, TCNTO3 = 0x01D50038;
constexpr uint32_t ULCON0 = 0x01D00000, UCON0 = 0x01D00004, UFCON0 = 0x01D00008, UMCON0 = 0x01D0000C,
                   UFSTAT0 = 0x01D00018, UTXH0 = 0x01D00020, URXH0 = 0x01D00024, UBRDIV0 = 0x01D00028;
constexpr uint32_t RTCCON = 0x01D70040, RTCALM = 0x01D70050, RTCRST = 0x01D7006C, BCDSEC = 0x01D70070,
                   BCDMIN = 0x01D70074, BCDHOUR = 0x01D70078, BCDDAY = 0x01D7007C, BCDDATE = 0x01D70080,
                   BCDMON = 0x01D70084, BCDYEAR = 0x01D70088, TICNT = 0x01D7008C;
constexpr uint32_t LCDCON1 = 0x01F00000, LCDCON2 = 0x01F00004, LCDSADDR1 = 0x01F00008,
                   LCDSADDR2 = 0x01F0000C, LCDSADDR3 = 0x01F00010, LCDCON3 = 0x01F00040,
                   DITHMODE = 0x01F00044;
constexpr uint32_t SEGS = 0x02140000, KEYPAD = 0x06000000;
}  // namespace reg

constexpr uint32_t kVectors = 0x0C7FFF00;
constexpr uint32_t BIT_GLOBAL = 1u << 26;

class FwBoard {
 public:
  FwBoard() {
    b.load_elf(EV40_FIRMWARE_ELF);
    b.power_on();  // the boot monitor runs up to main
    park_main();
  }

  uint32_t sym(const std::string& name) const {
    auto s = b.symbol(name);
    // Module state has internal linkage, which the compiler marks in its name.
    if (!s) s = b.symbol("_ZL" + std::to_string(name.size()) + name);
    if (!s) throw std::runtime_error("no symbol " + name);
    return s->addr;  // an ARM image: functions are even, a byte variable may be odd
  }

  // Arguments past the fourth go on the stack: a small ARM thunk in free RAM
  // pushes the fifth and sixth and calls the function.
  uint32_t call(const std::string& fn, std::vector<uint32_t> args = {},
                uint64_t max_cycles = 200'000'000) {
    if (args.size() <= 4) return b.call(fn, std::move(args), max_cycles);
    args.resize(6, 0);
    const uint32_t thunk[] = {
        0xE52DE004,  // push {lr}
        0xE24DD008,  // sub sp, sp, #8
        0xE59FC01C,  // ldr r12, arg4
        0xE58DC000,  // str r12, [sp]
        0xE59FC018,  // ldr r12, arg5
        0xE58DC004,  // str r12, [sp, #4]
        0xE59FC014,  // ldr r12, function
        0xE1A0E00F,  // mov lr, pc
        0xE12FFF1C,  // bx r12
        0xE28DD008,  // add sp, sp, #8
        0xE49DF004,  // pop {pc}
        args[4],     args[5],    sym(fn)};
    for (size_t i = 0; i < std::size(thunk); i++) b.write32(kThunk + 4 * i, thunk[i]);
    return b.call(kThunk, {args[0], args[1], args[2], args[3]}, max_cycles);
  }

  // The state every driver expects: sys_init done, IRQ enabled in the core,
  // the start-up report gone out on the line.
  void boot() {
    call("sys_init");
    b.cpu().set_cpsr(b.cpu().cpsr() & ~0x80u);
    drain();
  }

  // Runs until the console has been quiet for a millisecond (about eleven
  // character times at 115200 baud).
  void drain() {
    size_t n;
    do {
      n = b.uart_output(0).size();
      b.run_for(1 * kMs);
    } while (b.uart_output(0).size() != n);
  }

  // Device accesses made while fn runs.
  std::vector<DeviceAccess> accesses(const std::function<void()>& fn) {
    b.start_access_log();
    b.take_access_log();
    fn();
    auto log = b.take_access_log();
    b.stop_access_log();
    return log;
  }

  // Console output produced while fn runs.
  std::string console(const std::function<void()>& fn) {
    const size_t before = b.uart_output(0).size();
    fn();
    drain();
    return b.uart_output(0).substr(before);
  }

  // Runs fn at virtual time now + delay, also in the middle of a call.
  void after(Picos delay, std::function<void()> fn) { inputs_.after(delay, std::move(fn)); }

  Board b;

 private:
  TimedInputs inputs_{b};

  // main spins on itself ("b ."): nothing of the application runs. Setting
  // the pc again makes the core fetch the patched word.
  void park_main() {
    const uint32_t main = b.entry() & ~1u;
    b.write32(main, 0xEAFFFFFEu);
    b.cpu().set_pc(main);
  }
};

struct Write {
  uint32_t addr;
  uint32_t value;
  bool operator==(const Write&) const = default;
};

inline std::ostream& operator<<(std::ostream& os, const Write& w) {
  char buf[48];
  snprintf(buf, sizeof buf, "{0x%08x = 0x%x}", w.addr, w.value);
  return os << buf;
}

// Writes of a log, optionally only to the given addresses.
inline std::vector<Write> writes(const std::vector<DeviceAccess>& log,
                                 const std::vector<uint32_t>& only = {}) {
  std::vector<Write> w;
  for (const auto& a : log) {
    if (!a.write) continue;
    if (!only.empty() && std::find(only.begin(), only.end(), a.addr) == only.end()) continue;
    w.push_back({a.addr, a.value});
  }
  return w;
}

inline std::vector<uint32_t> reads(const std::vector<DeviceAccess>& log, uint32_t lo, uint32_t hi) {
  std::vector<uint32_t> r;
  for (const auto& a : log)
    if (!a.write && a.addr >= lo && a.addr <= hi) r.push_back(a.addr);
  return r;
}

}  // namespace fwtest
