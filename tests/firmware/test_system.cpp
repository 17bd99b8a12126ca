// Start-up, the RAM vector table, the fatal-error path and the heap.

#include <map>
#include <regex>
#include <sstream>

#include "fw_board.h"
#include "vboard/rom/rom_layout.h"

namespace fwtest {
namespace {

using namespace reg;
using vboard::cpu::Mode;

TEST(SysInit, WritesTheStartUpSequenceInOrder) {
  FwBoard fw;
  // sys_init called from a few words of code that hand back the status
  // register it leaves.
  const uint32_t thunk[] = {0xE52DE004,  // push {lr}
                            0xE59FC00C,  // ldr r12, sys_init
                            0xE1A0E00F,  // mov lr, pc
                            0xE12FFF1C,  // bx r12
                            0xE10F0000,  // mrs r0, cpsr
                            0xE49DF004,  // pop {pc}
                            fw.sym("sys_init")};
  for (size_t i = 0; i < std::size(thunk); i++) fw.b.write32(kScratch + 4 * i, thunk[i]);
  uint32_t cpsr = 0;
  auto log = fw.accesses([&] { cpsr = fw.b.call(kScratch); });
  auto w = writes(log);
  // The console's bytes are not part of the sequence.
  std::erase_if(w, [](const Write& x) { return x.addr == UTXH0; });

  const std::vector<Write> ports[2] = {
      {{PDATA, 0xffffffff}, {PCONA, 0xfe}, {PDATB, 0xffffffff}, {PCONB, 0x14f},
       {PDATC, 0xffffffff}, {PCONC, 0x55555555}, {PUPC, 0xffffffff},
       {PDATD, 0xffffffff}, {PCOND, 0x5555}, {PUPD, 0xffffffff},
       {PDATE, 0xffffffff}, {PCONE, 0x15555}, {PUPE, 0xffffffff},
       {PDATF, 0xffffffff}, {PCONF, 0x2555}, {PUPF, 0xffffffff},
       {PDATG, 0xffffffff}, {PCONG, 0x5555}, {PUPG, 0xffffffff},
       {SPUCR, 7}, {EXTINT, 0x22222222}},
      {{PDATA, 0xffffffff}, {PCONA, 0xfe}, {PDATB, 0xffffffff}, {PCONB, 0x14f},
       {PDATC, 0xffffffff}, {PCONC, 0x5ff555ff}, {PUPC, 0x94fb},
       {PDATD, 0xffffffff}, {PCOND, 0xaaaa}, {PUPD, 0xff},
       {PDATE, 0xffffffff}, {PCONE, 0x255a9}, {PUPE, 0x1fb},
       {PDATF, 0xffffffff}, {PCONF, 0x251a}, {PUPF, 0x74},
       {PDATG, 0xffffffff}, {PCONG, 0xf5ff}, {PUPG, 0x30},
       {SPUCR, 7}, {EXTINT, 0x22000220}}};
  std::vector<Write> expected = {
      {WTCON, 0},          {INTMSK, 0xffffffff},  {LOCKTIME, 0xfff},     {PLLCON, 0x38021},
      {CLKSLOW, 8},        {CLKCON, 0x7ff8},      {SBUSCON, 0x8000001b}, {SYSCFG, 0},
      {I_PMST, 0x1f1b},    {I_PSLV, 0x1b1b1b1b},  {INTMOD, 0},           {EXTINTPND, 0xffffffff},
      {I_ISPC, 0xffffffff}, {INTCON, 1}};
  for (const auto& pass : ports) expected.insert(expected.end(), pass.begin(), pass.end());
  // uart0_init: clock, pins by read-modify-write, then format, speed, mode.
  // PUPE keeps bits 7..0 only (PE8 has no pull-up), so its read-modify-write
  // reads 0xfb back.
  expected.insert(expected.end(), {{CLKCON, 0x7ff8}, {PCONE, 0x255a9}, {PUPE, 0xff}, {UFCON0, 1},
                                   {UMCON0, 0}, {ULCON0, 3}, {UBRDIV0, 33}, {UCON0, 5}});
  EXPECT_EQ(w, expected);
  for (const auto& a : log) EXPECT_EQ(a.width, 4) << std::hex << a.addr;

  EXPECT_EQ(fw.b.read32(fw.sym("mclk")), 64000000u);
  EXPECT_EQ(fw.b.read32(CLKCON), 0x7ff8u);
  EXPECT_EQ(fw.b.read32(INTMSK), 0x7ffffffu) << "every source and the global bit masked";
  EXPECT_EQ(fw.b.read32(INTCON), 1u);
  EXPECT_EQ(cpsr & 0x1f, 0x13u) << "supervisor mode";
  EXPECT_EQ(cpsr & 0x80, 0u) << "IRQ enabled";
  EXPECT_EQ(cpsr & 0x40, 0x40u) << "FIQ disabled";
}

std::vector<std::string> lines(const std::string& s) {
  std::vector<std::string> out;
  std::string line;
  std::istringstream in(s);
  while (std::getline(in, line)) out.push_back(line);
  return out;
}

TEST(SysInit, PrintsTheStartUpReport) {
  FwBoard fw;
  const std::string out = fw.console([&] { fw.call("sys_init"); });
  ASSERT_FALSE(out.empty());
  EXPECT_EQ(out.find('\r'), std::string::npos);
  EXPECT_EQ(out.back(), '\n');

  const uint32_t code = fw.sym("_code_size"), data = fw.sym("_data_size"),
                 total = fw.sym("_total_size");
  EXPECT_EQ(total, code + data);
  EXPECT_EQ(fw.sym("_code_start"), 0x0C100000u);
  EXPECT_EQ(fw.sym("_code_end"), fw.sym("_data_start"));
  EXPECT_EQ(fw.sym("_data_end"), fw.sym("_image_end"));
  auto hex = [](uint32_t v) {
    std::ostringstream s;
    s << std::hex << v;
    return s.str();
  };
  const std::string stars(43, '*');
  const std::vector<std::string> exact = {
      stars,
      "",
      "Qulm Firmware 0.01",
      "",  // copyright, checked below
      "",
      "",  // build date, checked below
      "",  // compiler, checked below
      "- Plataforma ......... Embest S3CEV40",
      "- CPU ................ S3C44B0X (ARM7TDMI)",
      "- Memoria ROM ........ 2 MB",
      "- Memoria RAM ........ 8 MB",
      "- Memoria Cache ...... desactivada",
      "- Reloj .............. 64 MHz",
      "",
      "Memoria total usada: " + std::to_string(total / 1024) + "KB (" + std::to_string(total) +
          " B, " + std::to_string(uint32_t(total * 100) / (8u << 20)) + "%)",
      "- Programa ........... " + std::to_string(code / 1024) + "KB (" + std::to_string(code) + " B)",
      "    Dir. de inicio ... 0x" + hex(fw.sym("_code_start")),
      "    Dir. de fin ...... 0x" + hex(fw.sym("_code_end") - 1),
      "- Datos globales ..... " + std::to_string(data / 1024) + "KB (" + std::to_string(data) + " B)",
      "    Dir. de inicio ... 0x" + hex(fw.sym("_data_start")),
      "    Dir. de fin ...... 0x" + hex(fw.sym("_data_end") - 1),
      stars,
  };
  const auto got = lines(out);
  ASSERT_EQ(got.size(), exact.size()) << out;
  for (size_t i = 0; i < exact.size(); i++) {
    switch (i) {
      case 3: EXPECT_FALSE(got[i].empty()); break;
      case 5:
        EXPECT_TRUE(std::regex_match(
            got[i], std::regex(R"(Compilado: [A-Z][a-z]{2} [ 0-9]\d \d{4} \(\d\d:\d\d:\d\d\))")))
            << got[i];
        break;
      case 6:
        EXPECT_TRUE(std::regex_match(got[i], std::regex(R"(- Compilador \.{9} GCC \d+\.\d+\.\d+)")))
            << got[i];
        break;
      default: EXPECT_EQ(got[i], exact[i]) << "line " << i;
    }
  }
}

// The slots' names in address order; "" for the two words start-up leaves.
const char* const kSlots[34] = {
    "",       "UNDEF",  "SWI",      "PABORT", "DABORT", "",      "IRQ",    "FIQ",   "ADC",
    "RTC",    "UTXD1",  "UTXD0",    "SIO",    "IIC",    "URXD1", "URXD0",  "TIMER5", "TIMER4",
    "TIMER3", "TIMER2", "TIMER1",   "TIMER0", "UERR01", "WDT",   "BDMA1",  "BDMA0", "ZDMA1",
    "ZDMA0",  "TICK",   "PB",       "ETHERNET", "TS",   "KEYPAD", "USB"};

TEST(VectorTable, HoldsEachDummyAfterSysInit) {
  FwBoard fw;
  for (unsigned k = 0; k < 34; k++) fw.b.write32(kVectors + 4 * k, 0xa5a50000u + k);
  fw.b.log_ram(kVectors, 34 * 4);
  auto log = fw.accesses([&] { fw.call("sys_init"); });

  // One word store per slot: the exception slots in the order SWI, UNDEF,
  // IRQ, FIQ, PABORT, DABORT, then the sources by address.
  std::vector<uint32_t> order = {0x08, 0x04, 0x18, 0x1c, 0x0c, 0x10};
  for (uint32_t off = 0x20; off <= 0x84; off += 4) order.push_back(off);
  std::vector<uint32_t> written;
  for (const auto& a : log) {
    if (a.addr - kVectors >= 34 * 4) continue;
    EXPECT_TRUE(a.write && a.width == 4) << "slot " << std::hex << a.addr;
    written.push_back(a.addr - kVectors);
  }
  EXPECT_EQ(written, order);

  for (unsigned k = 0; k < 34; k++) {
    const uint32_t slot = fw.b.read32(kVectors + 4 * k);
    if (*kSlots[k] == 0)
      EXPECT_EQ(slot, 0xa5a50000u + k) << "word " << k << " must stay untouched";
    else
      EXPECT_EQ(slot, fw.sym(std::string("isr_") + kSlots[k] + "_dummy")) << kSlots[k];
  }
}

// Every way into the fatal-error path: the message names the dummy, then
// the 7-segment display and both LEDs blink together for ever.
struct FatalCase {
  const char* what;
  const char* dummy;
  Mode mode;  // the exception's, which the dummy runs in
  std::function<void(FwBoard&)> provoke;
};

// The interrupted code: r0..r12 loaded with marks, then the case's
// instructions, which never come back.
constexpr uint32_t kMarks = kScratch + 0x100;
constexpr uint32_t kUnmapped = 0x30000000;
uint32_t mark(unsigned k) { return k == 12 ? kUnmapped : 0x5a00c0deu | (k << 16); }
constexpr uint32_t kSpin = 0xEAFFFFFE;  // b .

void run_code(FwBoard& fw, std::vector<uint32_t> words) {
  for (unsigned k = 0; k < 13; k++) fw.b.write32(kMarks + 4 * k, mark(k));
  words.insert(words.begin(), 0xE8901FFF);  // ldmia r0, {r0-r12}
  for (size_t i = 0; i < words.size(); i++) fw.b.write32(kScratch + 4 * i, words[i]);
  EXPECT_THROW(fw.b.call(kScratch, {kMarks}, 20'000'000), vboard::board::BoardError);
}

const FatalCase kFatal[] = {
    {"undefined instruction", "isr_UNDEF_dummy", Mode::Undefined,
     [](FwBoard& fw) { run_code(fw, {0xE7F000F0}); }},
    {"software interrupt", "isr_SWI_dummy", Mode::Supervisor,
     [](FwBoard& fw) { run_code(fw, {0xEF000042}); }},
    // bx r12: execution goes where nothing is mapped
    {"prefetch abort", "isr_PABORT_dummy", Mode::Abort,
     [](FwBoard& fw) { run_code(fw, {0xE12FFF1C}); }},
    // str r0, [r12]: a store where nothing is mapped
    {"data abort", "isr_DABORT_dummy", Mode::Abort,
     [](FwBoard& fw) { run_code(fw, {0xE58C0000}); }},
    {"RTC tick with its dummy", "isr_TICK_dummy", Mode::Irq,
     [](FwBoard& fw) {
       fw.call("rtc_open", {fw.sym("isr_TICK_dummy"), 1});
       run_code(fw, {kSpin});
     }},
    {"timer 0 with its dummy", "isr_TIMER0_dummy", Mode::Irq,
     [](FwBoard& fw) {
       fw.call("timer0_open_tick", {fw.sym("isr_TIMER0_dummy"), 100});
       run_code(fw, {kSpin});
     }},
    {"keypad with its dummy", "isr_KEYPAD_dummy", Mode::Irq,
     [](FwBoard& fw) {
       fw.call("keypad_init");
       fw.call("keypad_open", {fw.sym("isr_KEYPAD_dummy")});
       fw.after(1 * kMs, [&fw] { fw.b.key(5, true); });
       run_code(fw, {kSpin});
     }},
};

TEST(FatalError, ReportsTheDummyAndBlinks) {
  for (const auto& c : kFatal) {
    SCOPED_TRACE(c.what);
    FwBoard fw;
    fw.boot();
    const size_t before = fw.b.uart_output(0).size();
    auto& cpu = fw.b.cpu();
    const uint32_t entry_sp = cpu.reg_banked(c.mode, 13);
    c.provoke(fw);
    fw.b.run_for(5 * kMs);
    EXPECT_EQ(fw.b.uart_output(0).substr(before),
              std::string("\n\n*** ERROR FATAL: ejecutando ") + c.dummy);

    // The dummy runs in its exception's mode, and every register of the
    // interrupted code is either untouched or saved on that mode's stack.
    ASSERT_EQ(cpu.mode(), c.mode);
    const uint32_t sp = cpu.reg(13);
    ASSERT_TRUE(sp < entry_sp && entry_sp - sp < 0x400) << std::hex << sp << " " << entry_sp;
    const auto saved = fw.b.read_block(sp, entry_sp - sp);
    for (unsigned k = 0; k < 13; k++) {
      if (cpu.reg(k) == mark(k)) continue;
      bool found = false;
      for (size_t i = 0; i + 4 <= saved.size(); i += 4)
        found |= (saved[i] | saved[i + 1] << 8 | saved[i + 2] << 16 | uint32_t(saved[i + 3]) << 24) == mark(k);
      EXPECT_TRUE(found) << "r" << k << " changed and not saved";
    }

    auto lit = [&] { return fw.b.led(Button::Left) && fw.b.led(Button::Right); };
    auto dark = [&] { return !fw.b.led(Button::Left) && !fw.b.led(Button::Right); };
    for (int i = 0; i < 2; i++) {
      fw.b.run_until([&] { return fw.b.segments() == 0x70 && lit(); }, 1 * kS);
      EXPECT_EQ(fw.b.segments(), 0x70);
      EXPECT_TRUE(lit());
      fw.b.run_until([&] { return fw.b.segments() == 0xff && dark(); }, 1 * kS);
      EXPECT_EQ(fw.b.segments(), 0xff);
      EXPECT_TRUE(dark());
    }
  }
}

// The blink loop itself, from its start: port B set up for the LEDs
// whatever it was before, then SEGS and PDATB written with exactly these
// values, in this order, and 100000 passes of the counter in memory between
// two halves.
TEST(FatalError, BlinksWithItsOwnPortSetUpAndAFixedCount) {
  FwBoard fw;
  fw.boot();
  fw.b.write32(PCONB, 0x7ff);       // PB9 and PB10 not outputs: the LEDs cannot light
  fw.b.write32(PDATB, 0xffffffff);  // every other pin high
  // The counter lives in fatalerror's frame on the abort mode's stack.
  constexpr uint32_t kStack = 0x400;
  fw.b.log_ram(ROM_ABT_STACK_TOP - kStack, kStack);
  const auto log = fw.accesses([&] {
    run_code(fw, {0xE58C0000});  // a data abort: str r0, [r12]
    fw.b.run_for(300 * kMs);
  });
  std::vector<Write> port;
  std::vector<size_t> counts;  // the most writes to one word of the stack between two SEGS writes
  std::map<uint32_t, size_t> stack;
  for (const auto& a : log) {
    if (!a.write) continue;
    if (a.addr - (ROM_ABT_STACK_TOP - kStack) < kStack) {
      stack[a.addr]++;
    } else if (a.addr == PCONB || a.addr == PDATB || a.addr == SEGS) {
      port.push_back({a.addr, a.value});
      if (a.addr != SEGS) continue;
      size_t most = 0;
      for (const auto& [addr, n] : stack) most = std::max(most, n);
      counts.push_back(most);
      stack.clear();
    }
  }
  ASSERT_GE(port.size(), 9u);
  EXPECT_EQ(port[0], (Write{PCONB, 0x14f}));
  for (size_t i = 1; i + 4 <= port.size(); i += 4) {
    SCOPED_TRACE(i);
    EXPECT_EQ(port[i], (Write{SEGS, 0x70}));
    EXPECT_EQ(port[i + 1], (Write{PDATB, 0}));
    EXPECT_EQ(port[i + 2], (Write{SEGS, 0xff}));
    EXPECT_EQ(port[i + 3], (Write{PDATB, 0x600}));
  }
  // Before the first SEGS write come the dummy's own stores; each half after
  // it sets the counter to 0 and counts 100000 passes.
  ASSERT_GE(counts.size(), 4u);
  for (size_t i = 1; i < counts.size(); i++) EXPECT_EQ(counts[i], 100001u) << i;
}

TEST(Getmem, HandsOutWordAlignedBlocksUpToTheStacks) {
  FwBoard fw;
  const uint32_t heap = fw.sym("heap_base");
  const uint32_t a = 0x0C300000;
  fw.b.write32(heap, a);
  EXPECT_EQ(fw.call("getmem", {3}), a);
  EXPECT_EQ(fw.call("getmem", {8}), a + 4);
  EXPECT_EQ(fw.b.read32(heap), a + 12);
  fw.b.write32(heap, a + 1);
  EXPECT_EQ(fw.call("getmem", {0}), a + 4);
  EXPECT_EQ(fw.b.read32(heap), a + 4);

  // The stacks and the vector table at the top of RAM are never handed out.
  const uint32_t top = 0x0C7FFF00;
  EXPECT_EQ(fw.call("getmem", {0x100000}), a + 4) << "a megabyte of free RAM";
  fw.b.write32(heap, a + 4);
  EXPECT_EQ(fw.call("getmem", {top - (a + 4)}), 0u) << "into the stacks";
  EXPECT_EQ(fw.call("getmem", {0xfffffff0u}), 0u) << "wrapping past the top of memory";
  EXPECT_EQ(fw.b.read32(heap), a + 4) << "a refused request leaves the heap as it was";
  EXPECT_EQ(fw.call("getmem", {16}), a + 4);

  // Up to the lowest of the boot monitor's stacks, not a byte further.
  const uint32_t bottom = ROM_STACK_BOTTOM;
  const struct {
    uint32_t heap, n, result;
  } edge[] = {{bottom - 16, 16, bottom - 16}, {bottom - 16, 17, 0}, {bottom - 15, 12, bottom - 12},
              {bottom - 15, 13, 0},           {bottom, 0, bottom},  {bottom, 1, 0}};
  for (const auto& e : edge) {
    fw.b.write32(heap, e.heap);
    EXPECT_EQ(fw.call("getmem", {e.n}), e.result) << std::hex << e.heap << " + " << e.n;
  }
}

}  // namespace
}  // namespace fwtest
