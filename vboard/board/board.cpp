#include "vboard/board/board.h"

#include <cxxabi.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iostream>
#include <iterator>

#include "vboard/board/contact.h"
#include "vboard/board/elf_loader.h"
#include "vboard/board/idle_skip.h"
#include "vboard/board/keypad.h"
#include "vboard/board/leds.h"
#include "vboard/board/memory_map.h"
#include "vboard/board/monitor_port.h"
#include "vboard/board/push_buttons.h"
#include "vboard/board/semihosting.h"
#include "vboard/board/seven_segment.h"
#include "vboard/cpu/arm7tdmi.h"
#include "vboard/rom/rom_layout.h"
#include "vboard/soc/io_ports.h"
#include "vboard/soc/lcd_controller.h"
#include "vboard/soc/rtc.h"
#include "vboard/soc/s3c44b0x.h"
#include "vboard/soc/uart.h"
#include "vboard/state/state_file.h"

extern const uint8_t ev40_bootrom[];
extern const size_t ev40_bootrom_size;

namespace vboard::board {

using cpu::StopReason;
using cpu::Width;
using soc::kNever;

namespace {

std::string hex32(uint32_t v) {
  char b[16];
  std::snprintf(b, sizeof b, "0x%08x", v);
  return b;
}

std::string demangle(const std::string& name) {
  int status = 0;
  char* d = abi::__cxa_demangle(name.c_str(), nullptr, nullptr, &status);
  if (status != 0 || !d) return name;
  std::string s = d;
  std::free(d);
  return s;
}

// Unix time of 2000-01-01 00:00:00 UTC.
constexpr int64_t kEpoch2000 = 946'684'800;
// run_until looks at its condition at least this often.
constexpr Picos kConditionQuantum = soc::kPicosPerSecond / 1000;
constexpr unsigned kFaultLogLimit = 20;

}  // namespace

const char* slot_name(unsigned slot) {
  static const char* const kNames[RAM_VECTOR_SLOTS] = {
      "pISR_RESET", "pISR_UNDEF", "pISR_SWI", "pISR_PABORT", "pISR_DABORT", "reserved slot", "pISR_IRQ",
      "pISR_FIQ", "pISR_ADC", "pISR_RTC", "pISR_UTXD1", "pISR_UTXD0", "pISR_SIO", "pISR_IIC", "pISR_URXD1",
      "pISR_URXD0", "pISR_TIMER5", "pISR_TIMER4", "pISR_TIMER3", "pISR_TIMER2", "pISR_TIMER1", "pISR_TIMER0",
      "pISR_UERR01", "pISR_WDT", "pISR_BDMA1", "pISR_BDMA0", "pISR_ZDMA1", "pISR_ZDMA0", "pISR_TICK",
      "pISR_PB", "pISR_ETHERNET", "pISR_TS", "pISR_KEYPAD", "pISR_USB"};
  return slot < RAM_VECTOR_SLOTS ? kNames[slot] : "unknown slot";
}

struct Board::Impl : cpu::Bus::Observer, cpu::Bus::FaultListener {
  explicit Impl(BoardConfig c);
  ~Impl() override;

  // ---- composition (order matters: each part needs the ones before)
  BoardConfig cfg;
  cpu::Bus bus;
  cpu::Arm7tdmi cpu{bus};
  soc::Scheduler sched{&bus.cycles};
  soc::Diagnostics diag;
  soc::S3c44b0x chip{sched, bus, diag};
  std::vector<uint8_t> rom = std::vector<uint8_t>(kRomSize);
  std::vector<uint8_t> ram = std::vector<uint8_t>(kRamSize);
  std::vector<uint8_t> sram = std::vector<uint8_t>(kSramSize);
  uint8_t rom_timing = 0, ram_timing = 0;
  BounceModel bounce;
  SevenSegment segs;
  Keypad keypad;
  PushButtons buttons;
  Leds leds;
  MonitorPort monitor;
  Semihosting semi{bus};
  IdleSkip idle{cpu, bus, sched};

  // ---- image
  bool loaded = false;
  InputHook* input_hook = nullptr;
  void input(const char* what) {
    if (input_hook) input_hook->arriving(nullptr, what);
  }
  // `effect` false: nothing was done.
  bool apply(const Input& in, bool& effect);
  uint32_t entry = 0;
  std::vector<ElfImage::Segment> segments;
  std::vector<Symbol> symbols;
  std::vector<std::string> demangled;  // per symbol
  std::vector<size_t> by_addr;         // indices of the symbols that are places, by address
  std::vector<bool> absolute;
  uint32_t image_end = 0;
  uint64_t image_hash = 0;  // of the entry and the segments; 0: none loaded
  void hash_image();

  // ---- run state
  bool powered = false;
  bool exited = false;
  int exit_status = 0;
  std::optional<RunResult> halted;  // sticky until power_on
  bool reset_pending = false;
  uint64_t slice_target = ~uint64_t(0);
  double host_seconds = 0;
  unsigned faults_logged = 0;

  std::string uart_out[2];
  uint64_t uart_count[2] = {};
  std::function<void(uint8_t)> uart_sink[2];
  bool logging = false;
  std::vector<DeviceAccess> access_log;
  uint64_t logged_accesses = 0;
  std::vector<std::pair<uint32_t, uint32_t>> logged_ram;  // base, size
  Probe* probe = nullptr;
  InputObserver* input_observer = nullptr;  // a recorded session's journal
  uint64_t inputs_applied = 0;
  std::vector<std::pair<uint32_t, uint32_t>> probed_ram;  // base, size
  bool quiet = false;  // a run again over known history: nothing leaves the board
  void changed() {
    if (probe && !quiet) probe->board_changed();
  }

  void log(const std::string& line) {
    if (quiet) return;
    if (cfg.log) cfg.log(line);
    else std::cerr << line << '\n';
  }
  void map_memory();
  void load_into_ram();
  void index_symbols();
  void power_on(bool run_boot_monitor = true);
  void board_reset();
  void update_idle_enable() {
    idle.enabled = cfg.idle_skip;
    idle.cache = cfg.idle_cache;
    if (logging || !cfg.idle_cache) idle.forget();
    idle.logged_accesses = logging ? &logged_accesses : nullptr;
  }
  uint64_t cycle_at(Picos t) const { return t >= kNever / 2 ? ~uint64_t(0) : sched.cycle_at(t); }
  RunResult run(Picos end, const std::function<bool()>* cond, uint64_t end_cycle);
  std::string where(uint32_t pc) const;
  std::string symbol_at(uint32_t addr) const;
  std::optional<Symbol> symbol(std::string_view name) const;
  uint32_t call(uint32_t addr, const std::vector<uint32_t>& args, uint64_t max_cycles, const std::string& what);
  void save(state::Writer& w) const;
  void load(state::Reader& r);
  void stop(RunEnd end, const std::string& msg) {
    halted = RunResult{end, msg};
    cpu.request_stop();
  }

  // Bus::Observer: the device access log.
  void bus_access(uint32_t addr, Width w, uint32_t value, bool write, uint8_t access) override {
    if (probe && !quiet && write && !(access & cpu::kCode)) {
      if (!in_memory(addr)) {
        probe->board_changed();
      } else {
        for (const auto& [base, size] : probed_ram)
          if (addr - base < size) probe->ram_written(addr, 1u << static_cast<unsigned>(w));
      }
    }
    if (!logging || (access & cpu::kCode)) return;
    if (in_memory(addr) && !ram_logged(addr)) return;
    access_log.push_back({addr, static_cast<uint8_t>(1u << static_cast<unsigned>(w)), value, write, sched.now()});
    ++logged_accesses;
  }
  // Bus::FaultListener: an access nothing answers aborts; say where.
  void bus_fault(uint32_t addr, Width w, bool write, uint8_t access) override {
    if (access & cpu::kDebug) return;
    if (faults_logged < kFaultLogLimit) {
      const char* kind = (access & cpu::kCode) ? "fetch" : write ? "write" : "read";
      // A fetch is ahead of the instruction being executed: the address
      // fetched is the place to show, as the core's pc would be misleading.
      std::string at = (access & cpu::kCode) ? "(nothing to execute there)" : where(cpu.pc());
      log("bus fault: " + std::string(kind) + " of " + std::to_string(1u << static_cast<unsigned>(w)) + " byte(s) at " +
          hex32(addr) + " " + at);
    } else if (faults_logged == kFaultLogLimit) {
      log("bus fault: further faults not reported");
    }
    ++faults_logged;
  }
  bool ram_logged(uint32_t addr) const {
    for (const auto& [base, size] : logged_ram)
      if (addr - base < size) return true;
    return false;
  }
  static bool in_memory(uint32_t addr) {
    return addr < kRomSize || (addr >= kRamBase && addr - kRamBase < kRamSize) ||
           (addr >= kSramBase && addr - kSramBase < kSramSize);
  }
};

Board::Impl::Impl(BoardConfig c)
    : cfg(std::move(c)),
      keypad(sched, bounce, [this](bool any) { chip.ports().drive_pin('G', 1, any ? soc::IoPorts::Drive::Low : soc::IoPorts::Drive::High); }),
      buttons(sched, bounce,
              [this](unsigned pin, bool closed) {
                chip.ports().drive_pin('G', pin, closed ? soc::IoPorts::Drive::Low : soc::IoPorts::Drive::Float);
              }),
      leds(chip.ports()) {
  if (cfg.engine) cpu.set_engine(*cfg.engine);
  bounce.span = cfg.bounce_span ? cfg.bounce_span : Picos(cfg.bounce_ms) * (soc::kPicosPerSecond / 1000);
  bounce.rng = BounceRng(cfg.bounce_seed);
  // Bank 1 (the latch) and bank 3 (the keypad) are selected by nGCS1 on PB6
  // and nGCS3 on PB8; as outputs those pins select nothing.
  auto chip_select = [this](unsigned pin, const char* key, const char* what) {
    bool on = !chip.ports().is_output('B', pin);
    if (!on) diag.warn_once(key, what);
    return on;
  };
  segs.set_select([chip_select] {
    return chip_select(6, "board.segs.cs", "7-segment latch written while PB6 is not nGCS1 (PCONB bit 6): write lost");
  });
  keypad.set_select([chip_select] {
    return chip_select(8, "board.keypad.cs", "keypad read while PB8 is not nGCS3 (PCONB bit 8): reads 0xFF");
  });
  diag.set_sink([this](const std::string& s) { log(s); });
  diag.set_strict(cfg.strict);
  diag.set_stop_hook([this] { cpu.request_stop(); });
  chip.attach_cpu(&cpu);
  chip.set_board_reset([this] { reset_pending = true; });
  map_memory();
  bus.set_observer(this);
  bus.set_fault_listener(this);
  sched.set_deadline_listener([this](uint64_t c) {
    if (c < slice_target) slice_target = c;
    cpu.lower_target(c);
  });
  for (unsigned i = 0; i < 2; ++i)
    chip.uart(i).set_tx_sink([this, i](uint8_t b) {
      // Bounded for long runs: past twice the bytes kept, the oldest go.
      std::string& o = uart_out[i];
      if (o.size() >= 2 * cfg.uart_kept && cfg.uart_kept) o.erase(0, o.size() - cfg.uart_kept);
      o.push_back(static_cast<char>(b));
      ++uart_count[i];
      if (uart_sink[i] && !quiet) uart_sink[i](b);
    });
  chip.ports().drive_pin('G', 1, soc::IoPorts::Drive::High);  // no key held

  monitor.on_unhandled = [this](const MonitorPort::Report& r) {
    // lr is the faulting instruction + 8 for a data abort and + 4 for a
    // prefetch abort in either state; after an undefined instruction or a
    // SWI it is the next one, 2 bytes on in Thumb.
    uint32_t back = r.slot == 4 ? 8 : r.slot == 3 ? 4 : (r.spsr & cpu::psr::T) ? 2 : 4;
    std::string msg = "unhandled exception: " + std::string(slot_name(r.slot)) + " " + where(r.lr - back);
    log(msg);
    stop(RunEnd::Halted, msg);
  };
  monitor.from_rom = [this] { return cpu.pc() < kRomSize; };
  monitor.on_returned = [this](uint32_t r0) {
    std::string msg = "the image returned from its entry point (r0=" + hex32(r0) + ")";
    log(msg);
    stop(RunEnd::Halted, msg);
  };

  semi.out = [this](std::string_view s) {
    if (quiet) return;
    if (cfg.semihosting_out) cfg.semihosting_out(s);
    else std::cout.write(s.data(), static_cast<std::streamsize>(s.size())).flush();
  };
  semi.now = [this] { return sched.now(); };
  semi.log = [this](const std::string& s) { log(s); };
  semi.on_exit = [this](int status) {
    exited = true;
    exit_status = status;
    cpu.request_stop();
  };
  semi.cmdline = cfg.cmdline;
  semi.root = cfg.semihosting_root;
  semi.epoch_at_power_on = kEpoch2000 + cfg.rtc_start;
  semi.stack_base = ROM_SVC_STACK_TOP;
  semi.stack_limit = ROM_SVC_STACK_TOP - 0x10000;
  cpu.set_swi_hook(
      [](void* ctx, cpu::Arm7tdmi& core, uint32_t comment) {
        auto* self = static_cast<Impl*>(ctx);
        return self->cfg.semihosting && self->semi.handle(core, comment);
      },
      this);
  update_idle_enable();
}

Board::Impl::~Impl() {
  bus.set_observer(nullptr);
  bus.set_fault_listener(nullptr);
}

void Board::Impl::map_memory() {
  RomRamTiming t = board_timing(cfg);
  rom_timing = bus.add_timing(t.rom);
  ram_timing = bus.add_timing(t.ram);
  uint8_t sram_timing = bus.add_timing(timing_of(kSramWaits));
  uint8_t dev_timing = bus.add_timing(timing_of(kDeviceWaits));
  bus.map_memory(0, kRomSize, rom.data(), false, rom_timing);
  bus.map_memory(kRamBase, kRamSize, ram.data(), true, ram_timing);
  bus.map_memory(kSramBase, kSramSize, sram.data(), true, sram_timing);
  bus.map_device(SevenSegment::kBase, cpu::Bus::kPageSize, &segs, dev_timing);
  bus.map_device(Keypad::kBase, cpu::Bus::kPageSize, &keypad, dev_timing);
  bus.map_device(MonitorPort::kBase, cpu::Bus::kPageSize, &monitor, dev_timing);
  if (ev40_bootrom_size > kRomSize) throw BoardError("boot monitor ROM image too large");
  std::copy(ev40_bootrom, ev40_bootrom + ev40_bootrom_size, rom.begin());
}

void Board::Impl::hash_image() {
  // FNV-1a, 64 bits: the image a state file was saved from is named by it.
  uint64_t h = 0xcbf29ce484222325ull;
  auto mix = [&h](const void* p, size_t n) {
    const auto* c = static_cast<const uint8_t*>(p);
    for (size_t i = 0; i < n; ++i) h = (h ^ c[i]) * 0x100000001b3ull;
  };
  mix(&entry, 4);
  for (const auto& s : segments) {
    mix(&s.addr, 4);
    mix(&s.memsz, 4);
    mix(s.bytes.data(), s.bytes.size());
  }
  image_hash = h ? h : 1;
}

void Board::Impl::load_into_ram() {
  std::memset(ram.data(), 0, ram.size());
  for (const auto& s : segments)
    if (!s.bytes.empty()) std::memcpy(ram.data() + (s.addr - kRamBase), s.bytes.data(), s.bytes.size());
}

void Board::Impl::index_symbols() {
  demangled.clear();
  by_addr.clear();
  for (size_t i = 0; i < symbols.size(); ++i) {
    demangled.push_back(demangle(symbols[i].name));
    uint32_t a = symbols[i].addr & ~1u;
    bool placed = std::any_of(segments.begin(), segments.end(), [a](const auto& s) { return a - s.addr <= s.memsz; });
    if (placed && (i >= absolute.size() || !absolute[i])) by_addr.push_back(i);
  }
  std::stable_sort(by_addr.begin(), by_addr.end(),
                   [&](size_t a, size_t b) { return (symbols[a].addr & ~1u) < (symbols[b].addr & ~1u); });
}

std::optional<Symbol> Board::Impl::symbol(std::string_view name) const {
  // First the ELF names, then the plain ones; the first that any symbol
  // answers decides, and if several places answer it the name is ambiguous.
  auto plain = [&](size_t i) {
    std::string_view d = demangled[i];
    constexpr std::string_view kAnon = "(anonymous namespace)::";
    if (d.starts_with(kAnon)) d.remove_prefix(kAnon.size());
    if (d == name) return true;  // a file-static variable, _ZL7loop_ms
    size_t paren = d.find('(');
    if (paren == 0 || paren == std::string::npos || d.substr(0, paren) != name) return false;
    // "f(int)::buf" is a local static of f, not f itself.
    return d.find("::", d.rfind(')')) == std::string::npos;
  };
  for (int pass = 0; pass < 2; ++pass) {
    std::vector<size_t> found;
    for (size_t i = 0; i < symbols.size(); ++i) {
      if (!(pass == 0 ? symbols[i].name == name : plain(i))) continue;
      bool again = false;  // the same place under a second name
      for (size_t j : found) again |= (symbols[j].addr & ~1u) == (symbols[i].addr & ~1u);
      if (!again) found.push_back(i);
    }
    if (found.size() == 1) return symbols[found[0]];
    if (found.empty()) continue;
    std::string list;
    for (size_t i : found) {
      list += list.empty() ? "" : ", ";
      list += demangled[i];
      if (!symbols[i].file.empty()) list += " (" + symbols[i].file + ")";
      list += " at " + hex32(symbols[i].addr);
    }
    throw BoardError("symbol '" + std::string(name) + "' is ambiguous: " + list);
  }
  return std::nullopt;
}

std::string Board::Impl::symbol_at(uint32_t addr) const {
  // The last symbol at or before addr; among several at one address, a
  // function or object with a size wins over a bare label.
  auto it = std::upper_bound(by_addr.begin(), by_addr.end(), addr,
                             [&](uint32_t a, size_t i) { return a < (symbols[i].addr & ~1u); });
  if (it == by_addr.begin()) return "";
  uint32_t at = symbols[*std::prev(it)].addr & ~1u;
  size_t best = *std::prev(it);
  for (auto j = std::prev(it);; --j) {
    if ((symbols[*j].addr & ~1u) != at) break;
    if (symbols[*j].size > symbols[best].size) best = *j;
    if (j == by_addr.begin()) break;
  }
  uint32_t off = addr - at;
  if (off == 0) return demangled[best];
  // Past the symbol's end and outside the image (the stacks, the heap, a
  // wild pointer) no symbol is near.
  bool in_image = std::any_of(segments.begin(), segments.end(), [addr](const auto& s) { return addr - s.addr < s.memsz; });
  if (off >= symbols[best].size && !in_image) return "";
  char b[16];
  std::snprintf(b, sizeof b, "+0x%x", off);
  return demangled[best] + b;
}

std::string Board::Impl::where(uint32_t pc) const {
  std::string s = "(pc=" + hex32(pc);
  std::string sym = symbol_at(pc);
  if (pc < kRomSize) sym = "boot monitor";
  if (!sym.empty()) s += ", near " + sym;
  return s + ")";
}

void Board::Impl::power_on(bool run_boot_monitor) {
  if (!loaded)
    throw BoardError(image_hash ? "no image loaded: a state loaded without its image cannot be powered on again"
                                : "no image loaded");
  if ((entry & 3) == 2) throw BoardError("the entry point " + hex32(entry) + " is not word-aligned (an ARM entry is a multiple of 4; a Thumb entry has bit 0 set)");
  const uint32_t first = entry & ~1u;
  if (!std::any_of(segments.begin(), segments.end(), [first](const auto& s) { return first - s.addr < s.memsz; }))
    throw BoardError("the entry point " + hex32(entry) + " lies outside the loaded image");
  load_into_ram();
  uint32_t e = entry;
  std::copy(reinterpret_cast<const uint8_t*>(&e), reinterpret_cast<const uint8_t*>(&e) + 4, rom.begin() + ROM_ENTRY_WORD);
  if (!powered) chip.rtc().set_time_seconds(cfg.rtc_start);
  chip.reset();
  cpu.reset();
  segs.reset();
  semi.reset();
  exited = false;
  exit_status = 0;
  halted.reset();
  reset_pending = false;
  powered = true;
  if (!run_boot_monitor) return;
  // Let the boot monitor run up to the image's entry point, so that calls
  // into the image find the stacks and the vector table set up.
  for (unsigned n = 0; n < 100000; ++n) {
    if (cpu.pc() == (entry & ~1u) && cpu.mode() == cpu::Mode::Supervisor) return;
    cpu.step();
    if (sched.next_time() <= sched.now()) sched.run_due();
    if (halted) throw BoardError("boot monitor stopped: " + halted->message);
  }
  throw BoardError("the boot monitor did not reach the entry point " + hex32(entry));
}

void Board::Impl::board_reset() {
  // Watchdog reset: chip and core restart, RAM keeps the image, the boot
  // monitor runs again and re-enters it.
  reset_pending = false;
  chip.reset();
  cpu.reset();
}

RunResult Board::Impl::run(Picos end, const std::function<bool()>* cond, uint64_t end_cycle) {
  if (!powered) power_on();
  auto t0 = std::chrono::steady_clock::now();
  RunResult res;
  auto limit = [&]() -> uint64_t {
    if (cond && (*cond)()) return slice_target;
    uint64_t lim = std::min(end_cycle, cycle_at(end));
    if (sched.next_time() != kNever) lim = std::min(lim, cycle_at(sched.next_time()));
    return std::max(lim, slice_target);
  };
  for (;;) {
    if (exited) { res = {RunEnd::Exit, "exit status " + std::to_string(exit_status)}; break; }
    if (halted) { res = *halted; break; }
    if (diag.stop_requested()) {
      res = {RunEnd::Error, diag.stop_reason()};
      diag.clear_stop();
      break;
    }
    if (cond && (*cond)()) { res = {RunEnd::Condition, ""}; break; }
    Picos now = sched.now();
    if (now >= end || bus.cycles >= end_cycle) { res = {RunEnd::Duration, ""}; break; }
    Picos t = std::min(sched.next_time(), end);
    if (cond) t = std::min(t, now + kConditionQuantum);
    slice_target = std::min(cycle_at(t), end_cycle);
    StopReason why = StopReason::Target;
    if (slice_target > bus.cycles) {
      sched.set_slice_end(slice_target);
      bool was_halted = cpu.halted();
      uint64_t c0 = bus.cycles;
      why = idle.run(slice_target, limit);
      if (was_halted && why == StopReason::Halted) idle.add_halted(bus.cycles - c0);
      sched.set_slice_end(~uint64_t(0));
    }
    slice_target = ~uint64_t(0);
    sched.run_due();
    changed();
    if (reset_pending) board_reset();
    if (why == StopReason::Breakpoint) { res = {RunEnd::Breakpoint, ""}; break; }
    if (why == StopReason::Watchpoint) { res = {RunEnd::Watchpoint, ""}; break; }
  }
  host_seconds += std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  return res;
}

uint32_t Board::Impl::call(uint32_t addr, const std::vector<uint32_t>& args, uint64_t max_cycles, const std::string& what) {
  if (args.size() > 4) throw BoardError("call " + what + ": at most four arguments");
  if (!powered) power_on();
  if (exited || halted) throw BoardError("call " + what + ": the board has stopped");
  uint32_t saved[15];
  for (unsigned i = 0; i < 15; ++i) saved[i] = cpu.reg(i);
  uint32_t saved_pc = cpu.pc(), saved_cpsr = cpu.cpsr();

  cpu.set_cpsr((saved_cpsr & ~cpu::psr::T) | ((addr & 1) ? cpu::psr::T : 0));
  for (unsigned i = 0; i < args.size(); ++i) cpu.set_reg(i, args[i]);
  cpu.set_reg(14, ROM_RETURN_TRAP);
  cpu.set_pc(addr & ~1u);
  cpu.add_breakpoint(ROM_RETURN_TRAP);
  uint64_t end_cycle = bus.cycles + max_cycles;
  RunResult r;
  for (;;) {
    r = run(kNever, nullptr, end_cycle);
    if (r.end != RunEnd::Breakpoint || cpu.pc() == ROM_RETURN_TRAP) break;
  }
  cpu.remove_breakpoint(ROM_RETURN_TRAP);
  if (r.end != RunEnd::Breakpoint) {
    std::string why = r.end == RunEnd::Duration ? "did not return within " + std::to_string(max_cycles) + " cycles"
                      : r.end == RunEnd::Exit   ? "the guest exited"
                                                : r.message;
    throw BoardError("call " + what + ": " + why + " " + where(cpu.pc()));
  }
  uint32_t result = cpu.reg(0);
  cpu.set_cpsr(saved_cpsr);
  for (unsigned i = 0; i < 15; ++i) cpu.set_reg(i, saved[i]);
  cpu.set_pc(saved_pc);
  return result;
}

// ------------------------------------------------------------------ Board

Board::Board(BoardConfig cfg) : impl_(std::make_unique<Impl>(std::move(cfg))) {}
Board::~Board() = default;

void Board::load_elf(const std::string& path) {
  ElfImage img = read_elf(path, [](uint32_t a, uint32_t n) { return a >= kRamBase && n <= kRamSize && a - kRamBase <= kRamSize - n; });
  Impl& m = *impl_;
  m.segments = std::move(img.segments);
  m.entry = img.entry;
  m.symbols = std::move(img.symbols);
  m.absolute = std::move(img.absolute);
  m.image_end = 0;
  for (const auto& s : m.segments) m.image_end = std::max(m.image_end, s.addr + s.memsz);
  m.index_symbols();
  m.semi.heap_base = (m.image_end + 7) & ~7u;
  m.semi.heap_limit = ROM_STACK_BOTTOM;
  m.loaded = true;
  m.powered = false;
  m.hash_image();
  m.load_into_ram();
}

void Board::load_binary(const std::string& path, uint32_t entry) {
  std::ifstream f(path, std::ios::binary);
  if (!f) throw BoardError(path + ": cannot open");
  // Read no more than RAM can take, whatever the file (a device never ends).
  const size_t room = kRamBase + kRamSize - kImageBase;
  std::vector<uint8_t> bytes;
  char chunk[64 << 10];
  while (bytes.size() <= room && f.read(chunk, sizeof chunk).gcount() > 0)
    bytes.insert(bytes.end(), chunk, chunk + f.gcount());
  if (f.bad()) throw BoardError(path + ": cannot read");
  if (bytes.size() > room) throw BoardError(path + ": too large for RAM (at most " + std::to_string(room) + " bytes)");
  Impl& m = *impl_;
  m.segments.clear();
  ElfImage::Segment s;
  s.addr = kImageBase;
  s.memsz = static_cast<uint32_t>(bytes.size());
  s.bytes = std::move(bytes);
  m.segments.push_back(std::move(s));
  m.entry = entry;
  m.symbols.clear();
  m.absolute.clear();
  m.index_symbols();
  m.image_end = kImageBase + m.segments[0].memsz;
  m.semi.heap_base = (m.image_end + 7) & ~7u;
  m.semi.heap_limit = ROM_STACK_BOTTOM;
  m.loaded = true;
  m.powered = false;
  m.hash_image();
  m.load_into_ram();
}

uint32_t Board::entry() const { return impl_->entry; }
std::optional<Symbol> Board::symbol(std::string_view name) const { return impl_->symbol(name); }
std::string Board::symbol_at(uint32_t addr) const { return impl_->symbol_at(addr); }
const std::vector<Symbol>& Board::symbols() const { return impl_->symbols; }

void Board::power_on(bool run_boot_monitor) { apply({Input::Kind::Reset, run_boot_monitor ? 1u : 0u, 0, {}}); }

RunResult Board::run_for(Picos duration) {
  Picos now = impl_->sched.now();
  Picos end = duration >= kNever - now ? kNever : now + duration;
  return impl_->run(end, nullptr, ~uint64_t(0));
}

RunResult Board::run_until(const std::function<bool()>& cond, Picos limit) {
  Picos now = impl_->sched.now();
  Picos end = limit >= kNever - now ? kNever : now + limit;
  return impl_->run(end, &cond, ~uint64_t(0));
}

uint32_t Board::call(std::string_view function, std::vector<uint32_t> args, uint64_t max_cycles) {
  auto s = impl_->symbol(function);
  if (!s) throw BoardError("no symbol " + std::string(function));
  impl_->input("call");
  return impl_->call(s->addr, args, max_cycles, std::string(function));
}

uint32_t Board::call(uint32_t addr, std::vector<uint32_t> args, uint64_t max_cycles) {
  impl_->input("call");
  return impl_->call(addr, args, max_cycles, hex32(addr));
}

RunResult Board::step(bool take_interrupts) {
  Impl& m = *impl_;
  if (!m.powered) m.power_on();
  if (m.exited) return {RunEnd::Exit, "exit status " + std::to_string(m.exit_status)};
  if (m.halted) return *m.halted;
  StopReason why = m.cpu.step(take_interrupts);
  if (m.sched.next_time() <= m.sched.now()) m.sched.run_due();
  m.changed();
  if (m.reset_pending) m.board_reset();
  if (m.exited) return {RunEnd::Exit, "exit status " + std::to_string(m.exit_status)};
  if (m.halted) return *m.halted;
  if (why == StopReason::Watchpoint) return {RunEnd::Watchpoint, ""};
  return {};
}

Picos Board::now() const { return impl_->sched.now(); }
bool Board::exited() const { return impl_->exited; }
int Board::exit_status() const { return impl_->exit_status; }

uint32_t Board::read32(uint32_t addr) const {
  uint32_t v = 0;
  impl_->bus.peek(addr, Width::Word, v);
  return v;
}
uint16_t Board::read16(uint32_t addr) const {
  uint32_t v = 0;
  impl_->bus.peek(addr, Width::Half, v);
  return static_cast<uint16_t>(v);
}
uint8_t Board::read8(uint32_t addr) const {
  uint32_t v = 0;
  impl_->bus.peek(addr, Width::Byte, v);
  return static_cast<uint8_t>(v);
}
namespace {
std::string le_bytes(uint32_t v, unsigned n) {
  std::string s;
  for (unsigned i = 0; i < n; ++i) s.push_back(char(v >> (8 * i)));
  return s;
}
}  // namespace
void Board::write32(uint32_t addr, uint32_t v) { apply({Input::Kind::Memory, addr, 4, le_bytes(v, 4)}); }
void Board::write16(uint32_t addr, uint16_t v) { apply({Input::Kind::Memory, addr, 2, le_bytes(v, 2)}); }
void Board::write8(uint32_t addr, uint8_t v) { apply({Input::Kind::Memory, addr, 1, le_bytes(v, 1)}); }

bool Board::mapped(uint32_t addr, uint32_t len) {
  auto inside = [&](uint32_t base, uint32_t size) { return addr >= base && addr - base <= size && len <= size - (addr - base); };
  return len > 0 && (inside(0, kRomSize) || inside(kRamBase, kRamSize) || inside(kSramBase, kSramSize) ||
                     inside(0x01C00000, 4u << 20));
}

std::vector<uint8_t> Board::read_block(uint32_t addr, uint32_t len) const {
  std::vector<uint8_t> out(len);
  // Memory a page at a time; device registers (and holes) byte by byte, as
  // read8 reads them.
  for (uint32_t i = 0; i < len;) {
    const uint32_t a = addr + i;
    const uint32_t n = std::min<uint32_t>(len - i, cpu::Bus::kPageSize - (a & cpu::Bus::kPageMask));
    if (const uint8_t* p = impl_->bus.host_pointer(a)) {
      std::memcpy(out.data() + i, p, n);
    } else {
      for (uint32_t k = 0; k < n; ++k) out[i + k] = read8(a + k);
    }
    i += n;
  }
  return out;
}
void Board::write_block(uint32_t addr, const std::vector<uint8_t>& bytes) {
  apply({Input::Kind::Memory, addr, 1, std::string(bytes.begin(), bytes.end())});
}

void Board::start_access_log() {
  impl_->logging = true;
  impl_->access_log.clear();
  impl_->update_idle_enable();
}
std::vector<DeviceAccess> Board::take_access_log() {
  std::vector<DeviceAccess> out;
  out.swap(impl_->access_log);
  return out;
}
void Board::stop_access_log() {
  impl_->logging = false;
  impl_->access_log.clear();
  impl_->update_idle_enable();
}

void Board::log_ram(uint32_t base, uint32_t size) {
  impl_->logged_ram.emplace_back(base, size);
  const uint32_t first = base & ~cpu::Bus::kPageMask;
  impl_->bus.set_slow(first, base - first + size, true);
}

void Board::key(unsigned scancode, bool down) { apply({Input::Kind::Key, scancode, down ? 1u : 0u, {}}); }
void Board::button(Button b, bool down) {
  apply({Input::Kind::Button, b == Button::Right ? 1u : 0u, down ? 1u : 0u, {}});
}
void Board::uart_input(unsigned uart, std::string_view bytes) {
  if (uart < 2 && !bytes.empty()) apply({Input::Kind::Uart, uart, 0, std::string(bytes)});
}
void Board::write_register(unsigned n, uint32_t v) { apply({Input::Kind::Register, n, v, {}}); }
uint64_t Board::cycles() const { return impl_->bus.cycles; }
RunResult Board::run_to_cycle(uint64_t cycle, Picos limit) {
  Picos now = impl_->sched.now();
  return impl_->run(limit >= kNever - now ? kNever : now + limit, nullptr, cycle);
}
void Board::set_input_observer(InputObserver* o) { impl_->input_observer = o; }

bool Board::apply(const Input& in) {
  Impl& m = *impl_;
  if (m.input_observer && !m.input_observer->admit(in)) return false;
  static constexpr const char* kWhat[] = {"key", "button", "uart input", "console input", "reset", "memory write", "register write"};
  const size_t k = static_cast<size_t>(in.kind) - 1;  // Key is 1
  if (m.input_hook) m.input_hook->arriving(&in, k < std::size(kWhat) ? kWhat[k] : "input");
  bool effect = false;
  const bool ok = m.apply(in, effect);
  if (!effect) return false;
  // The history first: an input in the past discards the future, from the
  // journal too, before the journal takes this one.
  if (m.input_hook) m.input_hook->applied(in);
  if (m.input_observer) m.input_observer->applied(in);
  ++m.inputs_applied;
  return ok;
}

uint64_t Board::inputs_applied() const { return impl_->inputs_applied; }
void Board::inputs_discarded(uint64_t first) {
  if (impl_->input_observer) impl_->input_observer->discarded(first);
}

bool Board::apply_again(const Input& in) {
  bool effect = false;
  return impl_->apply(in, effect);
}

// False for an input that is not one (nothing done, `effect` false), or a
// memory write not every byte of which was mapped (the bytes before it are
// written).
bool Board::Impl::apply(const Input& in, bool& effect) {
  Impl& m = *this;
  effect = false;
  bool ok = true;
  switch (in.kind) {
    case Input::Kind::Key:
      m.keypad.key(in.a, in.b != 0);
      m.changed();
      break;
    case Input::Kind::Button:
      m.buttons.set(in.a ? Button::Right : Button::Left, in.b != 0);
      m.changed();
      break;
    case Input::Kind::Uart:
      if (in.a >= 2) return false;
      m.chip.uart(in.a).host_send(in.bytes);
      break;
    case Input::Kind::Console:
      m.semi.input(in.bytes);
      break;
    case Input::Kind::Reset:
      m.power_on(in.a != 0);  // a refused reset throws, and is not an input
      break;
    case Input::Kind::Memory: {
      const auto* p = reinterpret_cast<const uint8_t*>(in.bytes.data());
      if (in.b == 2 || in.b == 4) {
        if (in.bytes.size() != in.b) return false;
        uint32_t v = p[0] | uint32_t(p[1]) << 8;
        if (in.b == 4) v |= uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24;
        ok = m.bus.poke(in.a, in.b == 4 ? Width::Word : Width::Half, v);
      } else if (in.b == 1) {
        for (size_t i = 0; i < in.bytes.size() && ok; ++i) ok = m.bus.poke(in.a + uint32_t(i), Width::Byte, p[i]);
      } else {
        return false;
      }
      break;
    }
    case Input::Kind::Register:
      if (in.a < 16) m.cpu.set_reg(in.a, in.b);
      else if (in.a == 16) m.cpu.set_cpsr(in.b);
      else return false;
      break;
    default:
      return false;
  }
  effect = true;
  return ok;
}

size_t Board::uart_input_waiting(unsigned uart) const {
  return uart < 2 ? impl_->chip.uart(uart).host_waiting() : 0;
}

void Board::semihosting_input(std::string_view bytes) { apply({Input::Kind::Console, 0, 0, std::string(bytes)}); }

bool Board::led(Button side) const { return impl_->leds.lit(side); }
uint8_t Board::segments() const { return impl_->segs.value(); }
const std::string& Board::uart_output(unsigned uart) const { return impl_->uart_out[uart & 1]; }
uint64_t Board::uart_sent(unsigned uart) const { return impl_->uart_count[uart & 1]; }
void Board::set_uart_sink(unsigned uart, std::function<void(uint8_t)> sink) { impl_->uart_sink[uart & 1] = std::move(sink); }

std::vector<uint8_t> Board::lcd_frame() const {
  std::vector<uint8_t> f;
  impl_->chip.lcd().frame(f);
  return f;
}

Stats Board::stats() const {
  Impl& m = *impl_;
  Stats s;
  s.engine = cpu::engine_name(m.cpu.engine());
  const auto t = m.cpu.translations();
  s.translated_blocks = t.blocks;
  s.translated_instructions = t.instructions;
  s.translate_seconds = t.seconds;
  s.code_bytes = t.code_bytes;
  s.code_cold_bytes = t.cold_bytes;
  s.code_flushes = t.flushes;
  s.code_evictions = t.evictions;
  s.resumed_inside = t.resumed;
  s.stale_blocks = t.stale;
  s.interpreted_pages = t.interpreted;
  s.virtual_time = m.sched.now();
  s.cycles = m.bus.cycles;
  s.mclk_hz = m.chip.clock().mclk_hz();
  s.instructions = m.cpu.instructions() + m.idle.skipped_instructions();
  s.host_seconds = m.host_seconds;
  s.skipped = m.idle.skipped_time();
  s.idle_loops = m.idle.loops_found();
  s.idle_loops_cached = m.idle.loops_from_cache();
  auto describe = [](const BoardConfig::Waits& w) {
    return std::to_string(w.bus_bits) + "-bit, " + std::to_string(w.n_waits) + " N / " + std::to_string(w.s_waits) +
           " S wait states";
  };
  s.wait_states = {{"rom", describe(m.cfg.rom_waits.value_or(kRomWaits))},
                   {"ram", describe(m.cfg.ram_waits.value_or(kRamWaits))},
                   {"sram", describe(kSramWaits)},
                   {"chip registers", describe(kChipWaits)},
                   {"board devices", describe(kDeviceWaits)}};
  const auto& taken = m.chip.intc().taken();
  for (unsigned i = 0; i < soc::kIntSources; ++i)
    if (taken[i]) s.interrupts.emplace_back(soc::int_source_name(i), taken[i]);
  return s;
}

Signals Board::signals() const {
  Impl& m = *impl_;
  Signals g;
  g.led_left = m.leds.lit(Button::Left);
  g.led_right = m.leds.lit(Button::Right);
  g.segments = m.segs.value();
  g.keys = m.keypad.closed();
  g.keypad_line = m.keypad.any_closed();
  g.button_left = m.buttons.closed(Button::Left);
  g.button_right = m.buttons.closed(Button::Right);
  g.int_pending = m.chip.intc().pending();
  g.irq = m.chip.intc().irq_line();
  g.fiq = m.chip.intc().fiq_line();
  return g;
}

uint64_t Board::idle_cycles() const { return impl_->idle.idle_cycles(); }
void Board::set_idle_cache(bool on) {
  impl_->cfg.idle_cache = on;
  impl_->update_idle_enable();
}

// ------------------------------------------------------------------ state

namespace {

constexpr const char* kModel = "S3CEV40 (S3C44B0X): 2 MB ROM, 8 MB SDRAM, 8 KB SRAM";
constexpr size_t kMaxMessage = 4096;

void save_waits(state::Writer& w, const BoardConfig::Waits& x) {
  w.u32(x.bus_bits);
  w.u32(x.n_waits);
  w.u32(x.s_waits);
}

}  // namespace

void Board::Impl::save(state::Writer& w) const {
  // What the state is a state of: this board with this configuration.
  w.begin("board");
  w.str(kModel);
  w.b(cfg.semihosting);
  w.b(cfg.strict);
  w.u64(bounce.span);
  save_waits(w, cfg.rom_waits.value_or(kRomWaits));
  save_waits(w, cfg.ram_waits.value_or(kRamWaits));
  w.u64(cfg.uart_kept);
  w.end();

  w.begin("image");
  w.u64(image_hash);
  w.u32(entry);
  w.u32(image_end);
  w.end();

  w.begin("run");
  w.b(powered);
  w.b(exited);
  w.u32(static_cast<uint32_t>(exit_status));
  w.b(halted.has_value());
  w.u8(halted ? static_cast<uint8_t>(halted->end) : 0);
  w.str(halted ? halted->message.substr(0, kMaxMessage) : "");
  w.b(reset_pending);
  w.u32(faults_logged);
  for (unsigned i = 0; i < 2; ++i) {
    w.str(uart_out[i]);
    w.u64(uart_count[i]);
  }
  w.end();

  w.begin("memory");
  w.memory(rom.data(), rom.size());
  w.memory(ram.data(), ram.size());
  w.memory(sram.data(), sram.size());
  w.end();

  cpu.save(w);
  sched.save(w);
  chip.save(w);

  w.begin("devices");
  w.u64(bounce.rng.state());
  keypad.save(w);
  buttons.save(w);
  segs.save(w);
  monitor.save(w);
  w.end();

  semi.save(w);

  w.begin("idle");
  idle.save(w);
  w.end();
}

void Board::Impl::load(state::Reader& r) {
  using state::Reader;
  r.begin("board");
  {
    auto differs = [](const std::string& what, const std::string& file, const std::string& here) {
      Reader::fail("saved with another board configuration: " + what + " " + file + ", this board " + here);
    };
    std::string model = r.str(256, "board model");
    if (model != kModel) differs("board", "'" + model + "'", std::string("'") + kModel + "'");
    auto flag = [&](const char* what, bool here) {
      bool v = r.b();
      if (v != here) differs(what, v ? "on" : "off", here ? "on" : "off");
    };
    auto number = [&](const char* what, uint64_t file, uint64_t here) {
      if (file != here) differs(what, std::to_string(file), std::to_string(here));
    };
    flag("semihosting", cfg.semihosting);
    flag("strict", cfg.strict);
    number("bounce (ps)", r.u64(), bounce.span);
    for (const auto& [what, here] : {std::pair{"rom wait states", cfg.rom_waits.value_or(kRomWaits)}, std::pair{"ram wait states", cfg.ram_waits.value_or(kRamWaits)}}) {
      uint32_t b = r.u32(), n = r.u32(), s = r.u32();
      if (b != here.bus_bits || n != here.n_waits || s != here.s_waits)
        differs(what, std::to_string(b) + "/" + std::to_string(n) + "/" + std::to_string(s),
                std::to_string(here.bus_bits) + "/" + std::to_string(here.n_waits) + "/" + std::to_string(here.s_waits));
    }
    number("uart bytes kept", r.u64(), cfg.uart_kept);
  }
  r.end();

  r.begin("image");
  uint64_t hash = r.u64();
  uint32_t file_entry = r.u32(), file_end = r.u32();
  r.end();
  if (loaded && (hash != image_hash || file_entry != entry || file_end != image_end))
    Reader::fail("saved from another image than the one loaded");

  r.begin("run");
  bool pw = r.b(), ex = r.b();
  int status = static_cast<int>(r.u32());
  bool has_halt = r.b();
  uint8_t end = r.u8_upto(static_cast<uint8_t>(RunEnd::Error), "run end");
  std::string msg = r.str(kMaxMessage, "stop message");
  if (!has_halt && (end != 0 || !msg.empty())) Reader::fail("a stop's reason without a stop");
  bool reset = r.b();
  uint32_t faults = r.u32();
  std::string out[2];
  uint64_t count[2];
  // Never more than the board keeps (twice uart_kept), or a file can hold.
  const size_t kept = cfg.uart_kept ? 2 * cfg.uart_kept : state::kMaxFileBytes;
  for (unsigned i = 0; i < 2; ++i) {
    out[i] = r.str(kept, "uart output");
    count[i] = r.u64();
    if (count[i] < out[i].size()) Reader::fail("uart output longer than the bytes sent");
  }
  r.end();

  r.begin("memory");
  r.memory(rom.data(), rom.size(), "rom");
  r.memory(ram.data(), ram.size(), "ram");
  r.memory(sram.data(), sram.size(), "sram");
  r.end();

  cpu.load(r);
  sched.load(r);
  chip.load(r);

  r.begin("devices");
  bounce.rng.set_state(r.u64());
  keypad.load(r);
  buttons.load(r);
  segs.load(r);
  monitor.load(r);
  r.end();

  semi.load(r);

  r.begin("idle");
  idle.load(r);
  r.end();
  if (!r.at_end()) Reader::fail("bytes after the last section");

  if (!loaded) {  // the state names its image: a state saved from here names the same
    image_hash = hash;
    entry = file_entry;
    image_end = file_end;
  }
  powered = pw;
  exited = ex;
  exit_status = status;
  if (has_halt) halted = RunResult{static_cast<RunEnd>(end), msg};
  else halted.reset();
  reset_pending = reset;
  faults_logged = faults;
  for (unsigned i = 0; i < 2; ++i) {
    uart_out[i] = std::move(out[i]);
    uart_count[i] = count[i];
  }
  slice_target = ~uint64_t(0);
  changed();
}

std::vector<uint8_t> Board::save_state() const {
  try {
    state::Writer w;
    impl_->save(w);
    return w.finish();
  } catch (const state::StateError& e) {
    throw BoardError(e.what());
  }
}

void Board::load_state(const std::vector<uint8_t>& file) {
  Impl& m = *impl_;
  m.input("load state");
  try {
    state::Reader check(file);  // magic, version, checksum before anything else
    // Loading writes as it reads: on any refusal the board goes back to
    // what it was.
    const std::vector<uint8_t> before = save_state();
    try {
      m.load(check);
    } catch (...) {
      state::Reader back(before);
      m.load(back);
      throw;
    }
  } catch (const state::StateError& e) {
    throw BoardError(e.what());
  }
}

std::vector<uint8_t> Board::save_state_without_memory() const {
  try {
    state::Writer w;
    w.skip_memory = true;
    impl_->save(w);
    return w.finish();
  } catch (const state::StateError& e) {
    throw BoardError(e.what());
  }
}

void Board::load_state_without_memory(const std::vector<uint8_t>& file) {
  try {
    state::Reader r(file);
    r.skip_memory = true;
    impl_->load(r);
  } catch (const state::StateError& e) {
    throw BoardError(e.what());
  }
}

std::vector<Board::MemoryRegion> Board::memories() {
  Impl& m = *impl_;
  return {{"rom", m.rom.data(), m.rom.size()}, {"ram", m.ram.data(), m.ram.size()}, {"sram", m.sram.data(), m.sram.size()}};
}

void Board::set_quiet(bool quiet) { impl_->quiet = quiet; }

void Board::set_input_hook(InputHook* hook) { impl_->input_hook = hook; }

void Board::save_state_file(const std::string& path) const {
  std::vector<uint8_t> bytes = save_state();
  try {
    state::write_file(path, bytes);
  } catch (const state::StateError& e) {
    throw BoardError(e.what());
  }
}

void Board::load_state_file(const std::string& path) {
  std::vector<uint8_t> bytes;
  try {
    bytes = state::read_file(path);
  } catch (const state::StateError& e) {
    throw BoardError(e.what());
  }
  try {
    load_state(bytes);
  } catch (const BoardError& e) {
    throw BoardError(path + ": " + e.what());
  }
}

void Board::set_probe(Probe* p) { impl_->probe = p; }

void Board::probe_ram(uint32_t base, uint32_t size) {
  impl_->probed_ram.emplace_back(base, size);
  const uint32_t first = base & ~cpu::Bus::kPageMask;
  impl_->bus.set_slow(first, base - first + size, true);
}

cpu::Arm7tdmi& Board::cpu() { return impl_->cpu; }
cpu::Bus& Board::bus() { return impl_->bus; }
soc::S3c44b0x& Board::soc() { return impl_->chip; }
soc::Scheduler& Board::scheduler() { return impl_->sched; }
soc::Diagnostics& Board::diagnostics() { return impl_->diag; }
const BoardConfig& Board::config() const { return impl_->cfg; }

std::optional<Picos> parse_duration(std::string_view text, std::string& why) {
  // Exact: the value is worked out in 128-bit integers, so a fraction is
  // never rounded; a value that is not a whole number of picoseconds (the
  // scheduler's unit) is refused rather than rounded.
  static const std::pair<std::string_view, Picos> kUnits[] = {
      {"ps", 1},          {"ns", 1'000}, {"us", 1'000'000}, {"ms", 1'000'000'000}, {"s", soc::kPicosPerSecond},
      {"m", 60 * soc::kPicosPerSecond}, {"h", 3600 * soc::kPicosPerSecond}};
  using U128 = unsigned __int128;
  const U128 kLimit = kNever;  // kNever itself means "no end"
  auto bad = [&](std::string what) -> std::optional<Picos> {
    why = std::move(what);
    return std::nullopt;
  };
  const auto usage = "a number and a unit: ps, ns, us, ms, s, m or h (e.g. 90s, 1.5ms)";
  size_t i = 0;
  U128 whole = 0;
  for (; i < text.size() && text[i] >= '0' && text[i] <= '9'; ++i) {
    whole = whole * 10 + unsigned(text[i] - '0');
    if (whole >= kLimit) return bad("too long (at most 5124h)");
  }
  if (i == 0) return bad(usage);
  std::string_view digits;  // of the fraction, trailing zeros dropped
  if (i < text.size() && text[i] == '.') {
    size_t start = ++i;
    while (i < text.size() && text[i] >= '0' && text[i] <= '9') ++i;
    if (i == start) return bad(usage);
    digits = text.substr(start, i - start);
    while (!digits.empty() && digits.back() == '0') digits.remove_suffix(1);
  }
  std::string_view unit = text.substr(i);
  for (const auto& [name, ps] : kUnits) {
    if (unit != name) continue;
    // More than 16 significant decimals is never a whole picosecond, even
    // in hours (3.6e15 ps); 22 keep the product inside 128 bits.
    if (digits.size() > 22) return bad("finer than a picosecond");
    U128 frac = 0, scale = 1;
    for (char c : digits) {
      frac = frac * 10 + unsigned(c - '0');
      scale *= 10;
    }
    const U128 part = frac * ps;
    if (part % scale != 0) return bad("finer than a picosecond");
    const U128 total = whole * ps + part / scale;
    if (total >= kLimit) return bad("too long (at most 5124h)");
    return Picos(total);
  }
  return bad(usage);
}

std::optional<Picos> parse_duration(std::string_view text) {
  std::string why;
  return parse_duration(text, why);
}

}  // namespace vboard::board
