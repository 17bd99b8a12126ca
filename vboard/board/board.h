#pragma once
// The S3CEV40 board as one object: core, chip, board devices, boot monitor
// ROM, loaded image. This is the facade that ev40 and the tests use.

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "vboard/soc/scheduler.h"

namespace vboard::cpu { class Arm7tdmi; class Bus; enum class Engine : uint8_t; }
namespace vboard::soc { class S3c44b0x; class Diagnostics; }

namespace vboard::board {

using soc::Picos;

// Loader and configuration errors carry a one-line message.
struct BoardError : std::runtime_error {
  using std::runtime_error::runtime_error;
};

struct BoardConfig {
  // The core's engine; none: the core's default (cpu::default_engine()).
  std::optional<cpu::Engine> engine;
  bool idle_skip = true;
  // Idle skip remembers the loops it proved (the run is the same either way).
  bool idle_cache = true;
  bool semihosting = false;
  bool strict = false;
  // Contact bounce on every input: a burst of edges over `bounce_ms` at
  // press and release (0: off), from a seeded generator.
  uint32_t bounce_ms = 0;
  Picos bounce_span = 0;  // the same to the picosecond; wins over bounce_ms when set
  uint64_t bounce_seed = 1;
  // RTC start, as seconds since 2000-01-01 00:00:00 (the RTC's year 00).
  // Default: a fixed date, so runs are reproducible.
  int64_t rtc_start = 0;
  // Memory timing overrides ("rom", "ram", "sram", "devices" → wait states).
  struct Waits { unsigned bus_bits, n_waits, s_waits; };
  std::optional<Waits> rom_waits, ram_waits;
  // Where diagnostics go (one line each, without newline). Default: stderr.
  std::function<void(const std::string&)> log;
  // Command line that SYS_GET_CMDLINE returns.
  std::string cmdline;
  // Host directory the guest's semihosting files live in, confined to it.
  // Empty: an in-memory file system, emptied at power-on.
  std::string semihosting_root;
  // Bytes of each UART's output kept for uart_output(): the latest ones.
  size_t uart_kept = 1u << 20;
  // Where the guest's semihosting stdout and stderr go. Default: stdout.
  std::function<void(std::string_view)> semihosting_out;
};

struct Symbol {
  std::string name;
  uint32_t addr = 0;
  uint32_t size = 0;
  std::string file;  // a local symbol's source file, when the ELF names it
};

// Why a run ended.
enum class RunEnd {
  Duration,   // the requested virtual time passed
  Condition,  // run_until's condition became true
  Exit,       // the guest exited through semihosting
  Halted,     // the ROM reported an unhandled exception, or a fatal stop
  Breakpoint,
  Watchpoint,
  Error,      // emulator error (strict mode stop, internal error)
};

struct RunResult {
  RunEnd end = RunEnd::Duration;
  std::string message;  // what happened, for Halted/Error
};

enum class Button { Left, Right };

// One device-register access, as the firmware made it.
struct DeviceAccess {
  uint32_t addr;
  uint8_t width;  // bytes: 1, 2, 4
  uint32_t value;
  bool write;
  Picos time;
};

struct Stats {
  std::string engine;  // the core's engine: "interp" or "fast"
  // What the fast engine translated: blocks, their instructions, host time.
  uint64_t translated_blocks = 0, translated_instructions = 0;
  double translate_seconds = 0;
  // The code cache: host bytes in use, full buffers dropped, blocks made
  // again after their code changed, pages left to the interpreter for that.
  uint64_t code_bytes = 0, code_cold_bytes = 0, code_flushes = 0, code_evictions = 0, stale_blocks = 0, interpreted_pages = 0;
  uint64_t resumed_inside = 0;  // runs that went on inside a block, interpreted to its end
  Picos virtual_time;
  uint64_t cycles;   // MCLK cycles, at whatever MCLK was at each moment
  uint64_t mclk_hz;  // MCLK at the end
  uint64_t instructions;
  double host_seconds;
  Picos skipped;  // virtual time jumped over by idle skip or a halted core
  // Idle loops skipped, and of those the ones recognised from idle skip's
  // cache rather than stepped through two passes again.
  uint64_t idle_loops = 0, idle_loops_cached = 0;
  std::vector<std::pair<std::string, uint64_t>> interrupts;  // per source
  // Memory regions and their wait states, e.g. {"ram", "16-bit, 2 N / 0 S wait states"}.
  std::vector<std::pair<std::string, std::string>> wait_states;
};

// The board's visible signals at one moment (traces, front ends).
struct Signals {
  bool led_left = false, led_right = false;
  uint8_t segments = 0;       // the 7-segment latch
  uint16_t keys = 0;          // bit per keypad scancode: contact closed
  bool keypad_line = false;   // EINT1, low while a key is held (true: held)
  bool button_left = false, button_right = false;  // contact closed
  uint32_t int_pending = 0;   // bit per interrupt source (INTPND and held levels)
  bool irq = false, fiq = false;  // the core's inputs
};

// Told of every moment the board's signals or watched RAM may have changed:
// after each scheduler event, device register write and input. Set only
// while a trace or watch runs; the core's fast path knows nothing of it.
class Probe {
 public:
  virtual ~Probe() = default;
  virtual void board_changed() = 0;
  // A data write into a range given to Board::probe_ram.
  virtual void ram_written(uint32_t addr, unsigned bytes) = 0;
};

// One input from outside the board, as a value: what a recorded session's
// journal holds. Every outside input goes through Board::apply.
struct Input {
  enum class Kind : uint8_t {
    Key = 1,   // a: scancode, b: 1 down / 0 up
    Button,    // a: 0 left / 1 right, b: 1 down / 0 up
    Uart,      // a: unit (0, 1), bytes: the bytes the host sends
    Console,   // bytes: semihosting console input
    Reset,     // a: 1 the boot monitor runs / 0 held at the reset vector
    Memory,    // a: address, b: access width 1, 2 or 4; bytes: the data
               // (width 1: byte writes of every byte; 2, 4: one write)
    Register,  // a: r0..r15, or 16 for the CPSR; b: the value
  };
  static constexpr unsigned kLastKind = unsigned(Kind::Register);
  Kind kind = Kind::Key;
  uint32_t a = 0, b = 0;
  std::string bytes;
};

// Told of every outside input: admit() before it is applied (false drops
// it: a replay drops the page's own), applied() once it took effect.
class InputObserver {
 public:
  virtual ~InputObserver() = default;
  virtual bool admit(const Input& in) { (void)in; return true; }
  virtual void applied(const Input& in) = 0;
  // The board went back in time and on from there: the inputs from number
  // `first` on (Board::inputs_applied() counts them) are not its past any
  // more.
  virtual void discarded(uint64_t first) { (void)first; }
};

// Told of every outside input for a history of the run (vboard/state/history.h):
// arriving() before it (`in` null for one that is no Input value and
// cannot be applied again: a loaded state, a call), applied() once an
// Input took effect.
class InputHook {
 public:
  virtual ~InputHook() = default;
  virtual void arriving(const Input* in, const char* what) = 0;
  virtual void applied(const Input& in) = 0;
};

class Board {
 public:
  explicit Board(BoardConfig cfg = {});
  ~Board();
  Board(const Board&) = delete;
  Board& operator=(const Board&) = delete;

  // ---- image. Throws BoardError with a one-line message.
  void load_elf(const std::string& path);
  void load_binary(const std::string& path, uint32_t entry);
  uint32_t entry() const;
  // By its ELF name or its plain one: "lcd_clear" for _Z9lcd_clearv,
  // "loop_ms" for a file-static _ZL7loop_ms. A name that several symbols
  // answer (statics of two files) throws a BoardError listing them.
  std::optional<Symbol> symbol(std::string_view name) const;
  // "name+0x1c" for the symbol at or before addr, or "" if none.
  std::string symbol_at(uint32_t addr) const;
  const std::vector<Symbol>& symbols() const;

  // Power-on reset: the chip resets, the boot monitor runs and enters the
  // image. Called by the first run if not called before.
  // With run_boot_monitor false the core stays at the reset vector
  // (0x00000000): the next run or step starts the boot monitor (a
  // debugger's "reset halt").
  void power_on(bool run_boot_monitor = true);

  // ---- running
  RunResult run_for(Picos duration);
  // Runs until cond() is true (checked after every event and slice) or
  // `limit` of virtual time passed.
  RunResult run_until(const std::function<bool()>& cond, Picos limit);
  // Calls a firmware function with up to four arguments in r0..r3 from the
  // current state (the core's mode and stack), returns r0 when it returns.
  // Throws BoardError if it does not return within max_cycles or the run
  // stops.
  uint32_t call(std::string_view function, std::vector<uint32_t> args = {},
                uint64_t max_cycles = 100'000'000);
  uint32_t call(uint32_t addr, std::vector<uint32_t> args = {}, uint64_t max_cycles = 100'000'000);
  // Executes one instruction (a pending interrupt entry is one when
  // take_interrupts; otherwise it waits), then whatever events fell due.
  // A breakpoint does not stop a step.
  RunResult step(bool take_interrupts = true);
  Picos now() const;
  bool exited() const;
  int exit_status() const;

  // ---- memory (debug accesses: no cost, no side effects on devices)
  uint32_t read32(uint32_t addr) const;
  uint16_t read16(uint32_t addr) const;
  uint8_t read8(uint32_t addr) const;
  void write32(uint32_t addr, uint32_t v);
  void write16(uint32_t addr, uint16_t v);
  void write8(uint32_t addr, uint8_t v);
  std::vector<uint8_t> read_block(uint32_t addr, uint32_t len) const;
  // True if [addr, addr + len) lies in one of the board's memories (ROM,
  // RAM, SRAM) or in the chip's register space (0x01C00000, 4 MB).
  static bool mapped(uint32_t addr, uint32_t len);
  void write_block(uint32_t addr, const std::vector<uint8_t>& bytes);

  // ---- device access log (chip registers and board devices)
  void start_access_log();
  std::vector<DeviceAccess> take_access_log();  // and keep logging
  void stop_access_log();
  // Data accesses to RAM in [base, base + size) join the access log as well.
  // Their pages take the bus's slow path from this call on.
  void log_ram(uint32_t base, uint32_t size);

  // ---- inputs (at the current virtual time; bounce applies)
  void key(unsigned scancode, bool down);
  void button(Button b, bool down);
  void uart_input(unsigned uart, std::string_view bytes);
  // Bytes given to uart_input that the UART has not received yet.
  size_t uart_input_waiting(unsigned uart) const;
  // Bytes the guest reads from the semihosting console (":tt").
  void semihosting_input(std::string_view bytes);

  // ---- outputs
  bool led(Button side) const;  // lit?
  uint8_t segments() const;     // last byte written to the 7-segment latch
  // What the UART has sent: the last BoardConfig::uart_kept bytes at least
  // (up to twice that), and the count of all bytes it sent.
  const std::string& uart_output(unsigned uart) const;
  uint64_t uart_sent(unsigned uart) const;
  void set_uart_sink(unsigned uart, std::function<void(uint8_t)> sink);
  // 320x240 grey levels, 0 white .. 15 black, as the controller scans them
  // (all 0 while video output is off).
  std::vector<uint8_t> lcd_frame() const;

  Stats stats() const;
  Signals signals() const;
  // Cycles that ran no instruction (idle skip's jumps, a halted core's wait).
  uint64_t idle_cycles() const;
  // Idle skip's cache of proven loops on or off (an instruction hook that
  // must see every step turns it off).
  void set_idle_cache(bool on);

  // ---- the board as a value (docs/time-travel.md): everything that decides
  // what it does next, as a versioned state file. Between runs only.
  // Loading refuses (BoardError, one line) a damaged or truncated file,
  // another format version or board configuration, or a state saved from
  // another image than the one loaded (none loaded: any image); the board
  // is then unchanged. Caches are dropped and rebuilt; debugger settings
  // (breakpoints, watches, logs, probes) are the caller's and stay.
  std::vector<uint8_t> save_state() const;
  void load_state(const std::vector<uint8_t>& file);
  void save_state_file(const std::string& path) const;
  void load_state_file(const std::string& path);
  // The same without the memories' contents, for a caller that keeps the
  // pages itself (vboard/state/history.h): loading leaves ROM and RAM as
  // they are, so the caller writes them first.
  std::vector<uint8_t> save_state_without_memory() const;
  void load_state_without_memory(const std::vector<uint8_t>& state);
  // The memories a state holds (ROM, SDRAM, SRAM), for the same caller.
  struct MemoryRegion {
    const char* name;
    uint8_t* data;
    size_t size;
  };
  std::vector<MemoryRegion> memories();
  // Told of every input from outside: a key, a button, UART or console
  // bytes, a debug write, a reset, a loaded state, a call. Null: none. Not
  // told of the caller's own load_state_without_memory, nor of apply_again.
  void set_input_hook(InputHook* hook);
  // While quiet, a run again over known history: UART bytes, semihosting
  // output, diagnostics and probes are not passed on (UART output kept is).
  void set_quiet(bool quiet);

  // ---- every outside input, as one value: the input functions above, the
  // debug writes and power_on() come here. False: dropped by the observer,
  // or (memory) not every byte was mapped; the bytes before it are written.
  bool apply(const Input& in);
  // The same for an input that already reached the board once, applied
  // again by a run over known history: neither observer nor hook is told.
  bool apply_again(const Input& in);
  void set_input_observer(InputObserver* o);
  // Inputs applied so far (through apply, not apply_again): an input's
  // number is this count before it. Not board state: the caller's count.
  uint64_t inputs_applied() const;
  // Tells the observer that the inputs from number `first` on are gone
  // (vboard/state/history.h, when the board's past changes).
  void inputs_discarded(uint64_t first);
  // A debugger's register write: r0..r15, 16 for the CPSR (through apply).
  void write_register(unsigned n, uint32_t v);
  // The bus's cycle counter: the one clock, which a recorded input is placed by.
  uint64_t cycles() const;
  // Runs to the first instruction boundary at or after `cycle`, or for at
  // most `limit` of virtual time, or to a stop.
  RunResult run_to_cycle(uint64_t cycle, Picos limit = soc::kNever);

  // ---- observing (traces, watches); null stops it
  void set_probe(Probe* p);
  // Data writes into [base, base + size) reach the probe; their pages take
  // the bus's slow path from this call on.
  void probe_ram(uint32_t base, uint32_t size);

  // ---- the layers below, for tests and the bench
  cpu::Arm7tdmi& cpu();
  cpu::Bus& bus();
  soc::S3c44b0x& soc();
  soc::Scheduler& scheduler();
  soc::Diagnostics& diagnostics();
  const BoardConfig& config() const;

  struct Impl;

 private:
  std::unique_ptr<Impl> impl_;
};

// Parses "90s", "1500ms", "2h", "10us", "5m", "250ns", "1.25ms": virtual
// durations, exact to the picosecond (finer values are refused), below
// 2^64 ps (about 5124 h). The second form says why a text is refused.
std::optional<Picos> parse_duration(std::string_view text);
std::optional<Picos> parse_duration(std::string_view text, std::string& why);

}  // namespace vboard::board
