#include "ev40/runner.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>

#include <nlohmann/json.hpp>

#include "ev40/front_end.h"
#include "ev40/gdb/gdb_server.h"
#include "ev40/junit.h"
#include "ev40/lcd_text.h"
#include "ev40/png_writer.h"
#include "ev40/record/journal.h"
#include "ev40/report.h"
#include "ev40/script.h"
#include "ev40/text.h"
#include "ev40/trace/profile.h"
#include "ev40/trace/vcd.h"
#include "ev40/trace/watch.h"
#include "vboard/board/board.h"
#include "vboard/cpu/arm7tdmi.h"

namespace ev40 {
namespace {

using vboard::board::Board;
using vboard::board::BoardConfig;
using vboard::board::BoardError;
using vboard::board::RunEnd;
using vboard::board::RunResult;
using vboard::soc::kNever;

// Virtual time run between two looks at Ctrl-C, the progress line and stdin.
constexpr Picos kSlice = 10'000'000'000ull;  // 10 ms
// A run on its own (no debugger, page or pacing) takes longer slices, up
// to this, while idle skip jumps over nearly all of them: every slice's end
// costs those looks, two reads of the host clock and a new start of idle
// detection, and idle skip runs an hour in a second or two. Decided by
// virtual figures alone, so that a run is cut the same way on any host
// (where idle skip finds its loops, and so a profile's idle share,
// depends on the cuts).
constexpr Picos kMaxSlice = 1'000'000'000'000ull;  // 1 s

volatile std::sig_atomic_t g_signal = 0;
void on_signal(int sig) { g_signal = sig; }

// Ctrl-C and SIGTERM, without SA_RESTART: a blocking call the signal meets
// (a wait on a socket, a write to a pipe) returns EINTR, and the loop that
// made it sees g_signal and ends the run.
void catch_stop_signals() {
  struct sigaction sa {};
  sa.sa_handler = on_signal;
  sigemptyset(&sa.sa_mask);
  sa.sa_flags = 0;
  sigaction(SIGINT, &sa, nullptr);
  sigaction(SIGTERM, &sa, nullptr);
}

// A failure that ends ev40 with `status` and a one-line message.
struct Fail {
  int status;
  std::string message;
  bool raw = false;  // already "FILE:LINE: ...", no "ev40: " prefix
};

// A script is text a person writes: 1 MiB is far more than one needs, and
// the bound keeps a device or a huge file from filling memory.
constexpr size_t kMaxScript = 1u << 20;

// A directory or a device opens like a file but is no image or script.
void check_regular(const std::string& path, int status) {
  std::error_code ec;
  auto st = std::filesystem::status(path, ec);
  if (ec || !std::filesystem::exists(st)) return;  // the open that follows says why
  if (std::filesystem::is_directory(st)) throw Fail{status, path + " is a directory"};
}

// The same file under two names (the names need not exist yet).
bool same_file(const std::string& a, const std::string& b) {
  std::error_code ec;
  return std::filesystem::equivalent(a, b, ec) && !ec;
}

std::string read_file(const std::string& path, int status) {
  check_regular(path, status);
  std::ifstream in(path, std::ios::binary);
  if (!in) throw Fail{status, "cannot read " + path + ": " + std::strerror(errno)};
  std::string text(kMaxScript + 1, '\0');
  in.read(text.data(), std::streamsize(text.size()));
  text.resize(size_t(in.gcount()));
  if (text.size() > kMaxScript) throw Fail{status, path + " is too large for a script (at most 1 MiB)"};
  return text;
}

// Bytes in double quotes, escaped for a message.
std::string in_quotes(std::string_view bytes) {
  std::string q(1, '"');
  q.append(escape_bytes(bytes));
  q.push_back('"');
  return q;
}

bool is_elf(const std::string& path) {
  check_regular(path, kExitEmulatorError);
  std::ifstream in(path, std::ios::binary);
  if (!in) throw Fail{kExitEmulatorError, "cannot open " + path + ": " + std::strerror(errno)};
  char magic[4] = {};
  in.read(magic, 4);
  return in.gcount() == 4 && std::memcmp(magic, "\x7f" "ELF", 4) == 0;
}

// Where a UART's output goes (a file, or stdout). The bytes are written by
// the program itself, never by a blocking stdio call, so that a reader that
// stops reading (a pipe nobody empties) cannot hold the run: up to kHeld
// bytes wait here, a write goes only as far as poll says it can, and past
// that the board waits for the reader, a little at a time, until Ctrl-C or
// SIGTERM. Then, and at the end of a run that was interrupted, what does
// not go within kLastWait is dropped, and said so.
class Output {
 public:
  static constexpr size_t kHeld = 1u << 20;
  static constexpr int kLastWait = 500;  // ms

  explicit Output(const std::string& where) : name_(where == "-" ? "stdout" : where) {
    if (where == "-") {
      fd_ = STDOUT_FILENO;
    } else {
      fd_ = ::open(where.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
      if (fd_ < 0) throw Fail{kExitUsage, "cannot write " + where + ": " + std::strerror(errno)};
      owned_ = true;
    }
    struct stat st {};
    regular_ = ::fstat(fd_, &st) == 0 && S_ISREG(st.st_mode);
    // What poll's "writable" promises goes in one write without blocking: a
    // pipe's atomic write, a terminal's wake-up room.
    piece_ = regular_ ? kHeld : isatty(fd_) ? 256 : PIPE_BUF;
  }
  ~Output() {
    finish();
    if (owned_) ::close(fd_);
  }
  Output(const Output&) = delete;
  Output& operator=(const Output&) = delete;

  void put(uint8_t b) {
    if (held() >= kHeld) {
      // The board waits for the reader, but not past a stop.
      while (held() >= kHeld && !g_signal) send(100);
      if (held() >= kHeld) return lose(1);
    }
    held_.push_back(char(b));
  }
  void write(std::string_view s) {
    for (char c : s) put(uint8_t(c));
  }
  // Writes what can be written now.
  void flush() { send(0); }
  // The run's end: everything, unless a stop came or comes (then what goes
  // within kLastWait). Says how much was lost.
  void finish() {
    auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(kLastWait);
    while (held() && !failed_) {
      if (!g_signal) {
        send(100);
        until = std::chrono::steady_clock::now() + std::chrono::milliseconds(kLastWait);
        continue;
      }
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
      if (left.count() <= 0) break;
      send(int(left.count()));
    }
    lose(held());
    drop();
    if (lost_)
      std::fprintf(stderr, "ev40: %s was not read: %llu bytes of output were dropped\n", name_.c_str(),
                   static_cast<unsigned long long>(lost_));
    lost_ = 0;
  }

 private:
  // Writes while the fd takes bytes without blocking; waits up to `wait_ms`
  // for it to take the first.
  void send(int wait_ms) {
    while (held() && !failed_) {
      if (!regular_) {
        pollfd p{fd_, POLLOUT, 0};
        int r = ::poll(&p, 1, wait_ms);
        if (r < 0 && errno == EINTR) return;
        if (r == 0) return;
        if (r < 0 || (p.revents & (POLLERR | POLLNVAL))) return fail(errno ? errno : EPIPE);
        wait_ms = 0;
      }
      ssize_t n = ::write(fd_, held_.data() + off_, std::min(held(), piece_));
      if (n < 0 && errno == EINTR) return;
      if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return;
      if (n < 0) return fail(errno);
      off_ += size_t(n);
      if (off_ == held_.size()) drop();
    }
    // Written bytes go from the front now and then, not at every write.
    if (off_ > kHeld / 2) {
      held_.erase(0, off_);
      off_ = 0;
    }
  }
  size_t held() const { return held_.size() - off_; }
  void drop() {
    held_.clear();
    off_ = 0;
  }
  void fail(int err) {
    failed_ = true;
    std::fprintf(stderr, "ev40: cannot write %s: %s\n", name_.c_str(), std::strerror(err));
    drop();
  }
  void lose(size_t n) {
    if (!failed_) lost_ += n;
  }

  std::string name_;
  int fd_ = -1;
  bool owned_ = false, regular_ = false, failed_ = false;
  size_t piece_ = PIPE_BUF;
  std::string held_;  // bytes from off_ on wait to be written
  size_t off_ = 0;
  uint64_t lost_ = 0;
};

// While a recorded session plays, only its own inputs reach the board: the
// page's clicks and a terminal's bytes are dropped (a replay is watched, not
// steered).
struct ReplayGate : vboard::board::InputObserver {
  bool open = false;
  bool admit(const vboard::board::Input&) override { return open; }
  void applied(const vboard::board::Input&) override {}
};

class Runner {
 public:
  Runner(const RunOptions& o, FrontEnd* fe, record::Reader* replay = nullptr) : o_(o), fe_(fe), replay_(replay) {}
  ~Runner() {
    if (board_) board_->set_input_hook(nullptr);
  }

  int run() {
    if (!o_.script.empty()) {
      script_ = parse_script(read_file(o_.script, kExitUsage), o_.script);
      if (!script_.ok()) {
        for (const auto& e : script_.errors) std::fprintf(stderr, "%s\n", e.c_str());
        return kExitUsage;
      }
    }
    if (replay_) {
      for (const auto& [opt, given] : {std::pair{"--script", !o_.script.empty()},
                                       std::pair{"--load-state", !o_.load_state.empty()},
                                       std::pair{"--record", !o_.record.empty()}, std::pair{"--gdb", bool(o_.gdb_port)}})
        if (given) throw Fail{kExitUsage, std::string("--replay plays the recorded inputs only: not with ") + opt};
    } else if (o_.until_cycle) {
      throw Fail{kExitUsage, "--until-cycle is for --replay"};
    }
    if (o_.image.empty() && o_.load_state.empty() && !replay_)
      throw Fail{kExitUsage, "run needs an image (or --load-state FILE, or --replay FILE)"};
    const bool elf = o_.image.empty() || is_elf(o_.image);
    if (!elf && !o_.entry)
      throw Fail{kExitUsage, o_.image + " is not an ELF file; a raw binary needs --entry ADDR"};
    if (elf && o_.entry) throw Fail{kExitUsage, "--entry is for raw binaries; " + o_.image + " is an ELF file"};

    if (!o_.guest_args.empty() && !o_.semihosting)
      throw Fail{kExitUsage, "arguments after the image ('" + escape_bytes(o_.guest_args[0]) +
                                 "'...) are the guest's command line, which only --semihosting serves"};
    // Opening an output truncates it: never one of the run's inputs.
    for (const auto& [opt, file] : {std::pair{"--uart0", o_.uart0}, std::pair{"--uart1", o_.uart1},
                                    std::pair{"--save-state", o_.save_state}, std::pair{"--record", o_.record}}) {
      if (file.empty() || file == "-") continue;
      for (const auto& input : {o_.image, o_.script, o_.load_state, o_.replay})
        if (!input.empty() && same_file(file, input))
          throw Fail{kExitUsage, std::string(opt) + " " + file + " would overwrite " + input + ", an input of the run"};
    }
    uart0_ = output(o_.uart0);
    if (!o_.uart1.empty()) uart1_ = output(o_.uart1);
    // Semihosting's console shares stdout with UART0 (when it goes there),
    // so the two keep their order.
    if (o_.semihosting) semihosting_out_ = output("-");

    load(elf);
    check_before_run();

    board_->set_uart_sink(0, [this](uint8_t b) { uart0_->put(b); });
    if (uart1_) board_->set_uart_sink(1, [this](uint8_t b) { uart1_->put(b); });
    stdin_to_uart_ = isatty(STDIN_FILENO) == 1;

    start_observers();
    catch_stop_signals();
    start_history();
    if (fe_) fe_->attach(*board_);
    // A loaded state goes on from where it was saved.
    if (o_.load_state.empty() && !replay_) board_->power_on();
    // Without a debugger (which starts it where its client lets the board
    // go) the history starts here.
    if (history_ && !o_.gdb_port) history_->tick();
    // Times count from power-on, or from the moment a loaded state was saved.
    start_ = o_.load_state.empty() && !replay_ ? 0 : board_->now();
    if (!o_.record.empty()) start_recording();
    if (o_.gdb_port && !start_gdb()) return finish({RunEnd::Condition, "interrupted"});
    RunResult end = replay_ ? play_journal() : play();
    if (fe_) fe_->detach(*board_);
    progress_.finish();
    flush();
    return finish(end);
  }

 private:
  void load(bool elf) {
    BoardConfig cfg;
    cfg.idle_skip = o_.idle_skip;
    cfg.idle_cache = o_.idle_cache;
    cfg.engine = o_.engine;
    cfg.semihosting = o_.semihosting;
    cfg.semihosting_root = o_.semihosting_root;
    cfg.strict = o_.strict;
    cfg.bounce_span = o_.bounce;
    if (o_.rtc_start) cfg.rtc_start = *o_.rtc_start;
    cfg.rom_waits = o_.rom_waits;
    cfg.ram_waits = o_.ram_waits;
    cfg.log = [](const std::string& line) { std::fprintf(stderr, "ev40: %s\n", line.c_str()); };
    // Through stdio like UART0 on stdout, so the two keep their order.
    cfg.semihosting_out = [this](std::string_view s) { semihosting_out_->write(s); };
    cfg.cmdline = o_.image;
    for (const auto& a : o_.guest_args) cfg.cmdline += " " + a;
    board_ = std::make_unique<Board>(std::move(cfg));
    // Without an image a loaded state brings the memory, and there are no
    // symbols.
    if (!o_.image.empty()) {
      if (elf)
        board_->load_elf(o_.image);
      else
        board_->load_binary(o_.image, *o_.entry);
    }
    if (!o_.load_state.empty()) board_->load_state_file(o_.load_state);
    if (replay_) {
      try {
        board_->load_state(replay_->header().state);
      } catch (const BoardError& e) {
        throw Fail{kExitEmulatorError, o_.replay + ": the recorded start: " + e.what()};
      }
    }
  }

  // What shapes the board, for a replay to build the same one.
  std::vector<std::pair<std::string, std::string>> session_options() const {
    std::vector<std::pair<std::string, std::string>> v;
    auto waits = [](const BoardConfig::Waits& w) {
      return std::to_string(w.bus_bits) + "," + std::to_string(w.n_waits) + "," + std::to_string(w.s_waits);
    };
    // What the session's times (its --for) count from.
    v.emplace_back("start_ps", std::to_string(start_));
    if (!o_.image.empty()) v.emplace_back("image", o_.image);
    if (o_.entry) v.emplace_back("entry", std::to_string(*o_.entry));
    if (o_.semihosting) v.emplace_back("semihosting", "1");
    if (!o_.semihosting_root.empty()) v.emplace_back("semihosting_root", o_.semihosting_root);
    if (o_.strict) v.emplace_back("strict", "1");
    if (!o_.idle_skip) v.emplace_back("idle_skip", "0");
    if (o_.bounce) v.emplace_back("bounce_ps", std::to_string(o_.bounce));
    if (o_.rom_waits) v.emplace_back("rom_waits", waits(*o_.rom_waits));
    if (o_.ram_waits) v.emplace_back("ram_waits", waits(*o_.ram_waits));
    return v;
  }

  // The run's history: GDB's reverse execution, or else the page's
  // timeline. A replay keeps none: its inputs are the recording's.
  void start_history() {
    if (!o_.history || replay_ || !(o_.gdb_port || (fe_ && fe_->wants_history()))) return;
    vboard::state::HistoryConfig h;
    h.budget_bytes = o_.history_budget_mb << 20;
    h.interval = *vboard::board::parse_duration(o_.history_interval);
    history_ = std::make_unique<vboard::state::History>(*board_, h);
    board_->set_input_hook(history_.get());
    // Under a debugger the board moves in time by its client alone.
    if (fe_ && !o_.gdb_port) fe_->use_history(history_.get(), session_options());
  }

  // From here on every input that reaches the board is journaled.
  void start_recording() {
    try {
      recorder_ = std::make_unique<record::Recorder>(o_.record, *board_, session_options());
    } catch (const record::JournalError& e) {
      throw Fail{kExitEmulatorError, e.what()};
    }
  }

  // Runs to the recorded moment of an input. A run stops only where its
  // engine looks (a translated block's end, a slice), and an input can have
  // come at any instruction (a debugger's stop): near it, a breakpoint at
  // the recorded pc stops the board there as the debugger's did, and the
  // passes before the recorded cycle go on.
  RunResult approach(uint64_t cycle, Picos time, uint32_t pc, uint64_t end_cycle) {
    constexpr uint64_t kNear = 1u << 16;  // far more than a block or an idle jump overshoots
    const uint64_t stop = std::min(cycle, end_cycle);
    RunResult r = advance(time, nullptr, stop > kNear ? stop - kNear : 0);
    if (r.end != RunEnd::Duration || board_->cycles() >= stop) return r;
    auto& cpu = board_->cpu();
    cpu.add_breakpoint(pc);
    struct Remove {
      vboard::cpu::Arm7tdmi& c;
      uint32_t pc;
      ~Remove() { c.remove_breakpoint(pc); }
    } remove{cpu, pc};
    while (board_->cycles() < stop && board_->now() < time) {
      if (g_signal) return {RunEnd::Condition, "interrupted"};
      r = board_->run_to_cycle(stop, kSlice);
      if (r.end == RunEnd::Breakpoint) {
        if (board_->cycles() >= stop) return {};
        r = board_->step();  // over it: an earlier pass
      }
      if (r.end != RunEnd::Duration) return r;
    }
    return r;
  }

  // Plays the journal's inputs, each at its cycle, to the recorded end (or
  // --for from the recorded start, or --until-cycle).
  RunResult play_journal() {
    if (const std::string* s = replay_->header().option("start_ps")) {
      char* e = nullptr;
      const unsigned long long t = std::strtoull(s->c_str(), &e, 10);
      if (s->empty() || *e || t > board_->now()) throw Fail{kExitEmulatorError, o_.replay + ": recording: bad option start_ps"};
      start_ = Picos(t);
    }
    Picos end_time = replay_->end_time();
    uint64_t end_cycle = replay_->end_cycle();
    if (o_.duration || o_.until_cycle) {
      end_time = o_.duration && *o_.duration < kNever - start_ ? start_ + *o_.duration : kNever;
      end_cycle = o_.until_cycle.value_or(~uint64_t(0));
    }
    board_->set_input_observer(&gate_);
    struct Close {
      Board& b;
      ~Close() { b.set_input_observer(nullptr); }
    } close{*board_};
    uint64_t n = 0;
    while (auto e = replay_->next()) {
      if (e->cycle > end_cycle || e->time > end_time) break;
      RunResult r = approach(e->cycle, e->time, e->pc, end_cycle);
      if (r.end != RunEnd::Duration) return r;
      if (board_->cycles() != e->cycle || board_->now() != e->time) {
        char b[200];
        std::snprintf(b, sizeof b, "input %llu (%s at cycle %llu) is due at cycle %llu, which the board reached as %llu",
                      static_cast<unsigned long long>(n + 1), record::kind_name(e->input.kind),
                      static_cast<unsigned long long>(e->cycle), static_cast<unsigned long long>(e->cycle),
                      static_cast<unsigned long long>(board_->cycles()));
        throw Fail{kExitEmulatorError, o_.replay + ": replay diverged: " + b};
      }
      gate_.open = true;
      try {
        board_->apply(e->input);
      } catch (const BoardError& err) {
        gate_.open = false;
        throw Fail{kExitEmulatorError, o_.replay + ": input " + std::to_string(n + 1) + " (" +
                                           record::kind_name(e->input.kind) + "): " + err.what()};
      }
      gate_.open = false;
      ++n;
    }
    replayed_ = n;
    return advance(end_time, nullptr, end_cycle);
  }

  // Where a dump reads, or why it cannot.
  std::optional<std::pair<uint32_t, uint32_t>> resolve(const DumpSpec& d, std::string& why) const {
    auto mapped = [&](uint32_t addr, uint32_t len) -> std::optional<std::pair<uint32_t, uint32_t>> {
      if (Board::mapped(addr, len)) return std::make_pair(addr, len);
      char b[200];
      std::snprintf(b, sizeof b,
                    "0x%08x..0x%08llx is not mapped (ROM 0x00000000, 2 MiB; RAM 0x0c000000, 8 MiB; "
                    "SRAM 0x10000000, 8 KiB; chip registers 0x01c00000, 4 MiB)",
                    addr, static_cast<unsigned long long>(uint64_t(addr) + len - 1));
      why = b;
      return std::nullopt;
    };
    if (d.symbol.empty()) return mapped(d.addr, *d.len);
    std::optional<vboard::board::Symbol> s;
    try {
      s = board_->symbol(d.symbol);
    } catch (const BoardError& e) {
      why = e.what();
      return std::nullopt;
    }
    if (!s) {
      why = "no symbol '" + d.symbol + "' in " + o_.image;
      return std::nullopt;
    }
    uint32_t len = d.len.value_or(s->size);
    if (len == 0) {
      why = "symbol '" + d.symbol + "' has no size; give a length";
      return std::nullopt;
    }
    return mapped(s->addr, len);
  }

  // Everything that can be known wrong before the first instruction runs.
  void check_before_run() {
    std::string why;
    for (const auto& d : o_.dumps)
      if (!resolve(d, why)) throw Fail{kExitUsage, "--dump: " + why};
    std::vector<std::string> errors;
    std::vector<ScriptEvent> all = script_.events;
    for (const auto& w : script_.waits) {
      all.insert(all.end(), w.events.begin(), w.events.end());
      // A when on the LCD needs the font as an expect does (x -1 marks it).
      if (std::holds_alternative<WhenLcd>(w.condition)) all.push_back({0, w.line, ExpectLcdAction{-1, 0, "", false}});
    }
    std::stable_sort(all.begin(), all.end(), [](const ScriptEvent& a, const ScriptEvent& b) { return a.line < b.line; });
    for (const auto& e : all) {
      std::string where = script_.file + ":" + std::to_string(e.line) + ": ";
      if (auto* d = std::get_if<DumpAction>(&e.action); d && !resolve(d->spec, why)) errors.push_back(where + why);
      if (auto* l = std::get_if<ExpectLcdAction>(&e.action)) {
        auto font = board_->symbol("font");
        if (!font || font->size != kFontBytes)
          errors.push_back(where + (l->x < 0 ? "when" : "expect") + " lcd needs the image's 4096-byte 'font' symbol");
      }
    }
    if (!errors.empty()) {
      for (size_t i = 0; i + 1 < errors.size(); ++i) std::fprintf(stderr, "%s\n", errors[i].c_str());
      throw Fail{kExitUsage, errors.back(), true};
    }
  }

  // Traces, profile and watches, and the probe they and the script's
  // waits need (none of it when none is asked for).
  void start_observers() {
    if (!o_.plot.empty() && o_.watches.empty()) throw Fail{kExitUsage, "--plot needs at least one --watch"};
    try {
      if (!o_.trace.empty()) vcd_ = std::make_unique<VcdTrace>(o_.trace, *board_);
      if (!o_.watches.empty()) {
        std::vector<WatchSpec> specs;
        std::string why;
        for (const auto& w : o_.watches) specs.push_back(*parse_watch(w, why));
        watches_ = std::make_unique<Watches>(*board_, specs, !o_.plot.empty());
        if (vcd_)
          for (size_t i = 0; i < watches_->series().size(); ++i) {
            watch_vars_.push_back(vcd_->add_variable(watches_->series()[i].name, watches_->bits(i)));
          }
      }
    } catch (const std::runtime_error& e) {
      throw Fail{kExitUsage, e.what()};
    }
    if (vcd_) {
      vcd_->sample();
      for (size_t i = 0; i < watch_vars_.size(); ++i) vcd_->set_variable(watch_vars_[i], watches_->raw(i));
    }
    if (fe_ && watches_) {
      std::vector<FrontEnd::Watched> vars;
      for (size_t i = 0; i < watches_->series().size(); ++i) {
        const auto& s = watches_->series()[i];
        vars.push_back({s.name, s.type, watches_->bits(i), watches_->raw(i)});
      }
      fe_->watches(vars);
    }
    if (!o_.profile.empty()) profiler_ = std::make_unique<Profiler>(*board_);
    if (vcd_ || watches_ || !script_.waits.empty() || (fe_ && fe_->wants_signals())) board_->set_probe(&probe_);
  }

  struct RunnerProbe : vboard::board::Probe {
    Runner* r;
    explicit RunnerProbe(Runner* runner) : r(runner) {}
    void board_changed() override {
      if (r->vcd_) r->vcd_->sample();
      if (r->fe_) r->fe_->signals_changed(*r->board_);
      // A wait for an LED ends at the write that lit it.
      if (r->waiting_ && std::holds_alternative<WhenLed>(*r->waiting_) && r->holds(*r->waiting_, false))
        r->board_->cpu().request_stop();
    }
    void ram_written(uint32_t addr, unsigned bytes) override {
      if (!r->watches_) return;
      for (size_t i : r->watches_->written(addr, bytes)) {
        if (r->vcd_) r->vcd_->set_variable(r->watch_vars_[i], r->watches_->raw(i));
        if (r->fe_) r->fe_->watch_changed(*r->board_, i, r->watches_->raw(i));
      }
    }
  };

  // The end-of-run files of the observers.
  void finish_observers() {
    board_->set_probe(nullptr);
    if (vcd_) vcd_->finish();
    if (profiler_) {
      profiler_->close();
      write_text(o_.profile, profiler_->table(o_.image), "--profile");
      write_text(o_.profile + ".folded", profiler_->folded(), "--profile");
    }
    if (watches_) {
      watches_->close();
      if (!o_.plot.empty()) {
        try {
          watches_->plot(o_.plot, o_.image);
        } catch (const std::runtime_error& e) {
          output_failed(e.what());
        }
      }
    }
  }

  void write_text(const std::string& path, const std::string& text, const char* who) {
    std::ofstream out(path, std::ios::binary);
    out << text;
    out.close();
    if (!out) output_failed(std::string(who) + ": cannot write " + path + ": " + std::strerror(errno));
  }

  // Listens, names the address on stderr and waits for the client.
  bool start_gdb() {
    try {
      gdb_ = std::make_unique<GdbServer>(*board_, *o_.gdb_port);
    } catch (const std::runtime_error& e) {
      throw Fail{kExitUsage, e.what()};
    }
    // The page shows the board held from the start: it waits for the client.
    if (fe_) fe_->held(*board_, true);
    if (history_) gdb_->use_history(history_.get());
    // Headless and with no end, the board is paced like a real one (the
    // page paces its own).
    if (!fe_) pace_ = o_.ui.speed_given ? o_.ui.speed : o_.duration ? 0 : 1;
    std::fprintf(stderr, "ev40: gdb: waiting for a client on 127.0.0.1:%u\n", unsigned(gdb_->port()));
    std::fflush(stderr);
    return gdb_->accept_client(g_signal);
  }

  // "-" is stdout, one Output however many streams go there.
  Output* output(const std::string& where) {
    if (where == "-") {
      if (!stdout_) stdout_ = std::make_unique<Output>("-");
      return stdout_.get();
    }
    return files_.emplace_back(std::make_unique<Output>(where)).get();
  }

  void flush() {
    uart0_->flush();
    if (uart1_) uart1_->flush();
    if (semihosting_out_) semihosting_out_->flush();
  }

  void feed_stdin() {
    if (!stdin_to_uart_) return;
    pollfd p{STDIN_FILENO, POLLIN, 0};
    if (poll(&p, 1, 0) != 1 || !(p.revents & POLLIN)) return;
    char buf[256];
    ssize_t n = ::read(STDIN_FILENO, buf, sizeof buf);
    if (n > 0)
      board_->uart_input(0, std::string_view(buf, size_t(n)));
    else
      stdin_to_uart_ = false;  // end of input
  }

  // Runs the board up to `target`, or until *cond holds. Ctrl-C, the
  // debugger's kill and the board's own stops end it sooner.
  RunResult advance(Picos target, const std::function<bool()>* cond, uint64_t end_cycle = ~uint64_t(0)) {
    while (board_->now() < target && board_->cycles() < end_cycle && !(cond && (*cond)())) {
      if (g_signal) return {RunEnd::Condition, "interrupted"};
      if (gdb_ && gdb_->killed()) return {RunEnd::Condition, "killed"};
      if (gdb_ && gdb_->holding()) {
        // Virtual time stands still while the client looks; the page shows
        // the board paused.
        if (fe_) fe_->held(*board_, true);
        gdb_->serve(100);
        if (fe_ && !gdb_->holding()) fe_->held(*board_, false);
        pace_from_ = kNever;  // no catching up for the stop
        continue;
      }
      const bool alone = !gdb_ && !fe_ && !pace_;
      Picos step = std::min(target - board_->now(), alone ? slice_ : kSlice);
      if (pace_ && (step = paced(step)) == 0) {
        // Ahead of real time: the client (or a new one) is answered meanwhile.
        if (gdb_) gdb_->idle(pace_wait_ms_);
        continue;
      }
      if (fe_ && (step = fe_->before_slice(*board_, step)) == 0) {
        // The page holds the board (paused, or ahead of real time): the
        // client's Ctrl-C, detach or kill is answered meanwhile.
        if (gdb_) gdb_->poll();
        continue;
      }
      const uint64_t cycles_before = board_->cycles(), idle_before = board_->idle_cycles();
      RunResult r = gdb_                       ? gdb_->run_for(step, cond)
                    : cond                     ? board_->run_until(*cond, step)
                    : end_cycle != ~uint64_t(0) ? board_->run_to_cycle(end_cycle, step)
                                               : board_->run_for(step);
      if (alone) {
        // Nine in ten cycles jumped over: the next slice twice as long;
        // otherwise back to the shortest.
        const uint64_t ran = board_->cycles() - cycles_before, idle = board_->idle_cycles() - idle_before;
        slice_ = idle * 10 >= ran * 9 ? std::min(slice_ * 2, kMaxSlice) : kSlice;
      }
      flush();
      if (history_ && !gdb_) {
        history_->reached(board_->cycles());
        if (r.end == RunEnd::Duration) history_->tick();
      }
      if (fe_)
        fe_->after_slice(*board_);
      else
        progress_.update(board_->now());
      if (r.end != RunEnd::Duration && !(cond && r.end == RunEnd::Condition)) return r;
      feed_stdin();
    }
    return {};
  }
  RunResult advance_to(Picos target) { return advance(target, nullptr); }

  // A headless board under a debugger runs at pace_ times real time (a
  // board left running after a detach must not take a whole host core):
  // how much of `want` it may run now, 0 if none (pace_wait_ms_ says how
  // long to wait). A board that fell behind (a slow host) drops the backlog
  // beyond 100 ms instead of rushing.
  Picos paced(Picos want) {
    using Clock = std::chrono::steady_clock;
    constexpr Picos kPerNano = 1000;
    const Clock::time_point now = Clock::now();
    const Picos v = board_->now();
    if (pace_from_ == kNever) {
      pace_from_ = v;
      pace_since_ = now;
    }
    const Picos real = Picos(std::chrono::duration_cast<std::chrono::nanoseconds>(now - pace_since_).count());
    const Picos target = pace_from_ + real * kPerNano * pace_;
    const Picos backlog = Picos(100'000'000) * kPerNano * pace_;
    if (target > v + backlog) {
      pace_from_ = v;
      pace_since_ = now - std::chrono::nanoseconds(100'000'000);
      return std::min(want, backlog);
    }
    if (target >= v + want) return want;
    // Not yet: wait until the whole slice is due (20 ms at most at a time).
    const Picos short_by = v + want - target;
    pace_wait_ms_ = int(std::min<Picos>(20, short_by / (kPerNano * pace_ * 1'000'000) + 1));
    return 0;
  }

  // Fires events[next_..] at base + their time, up to `end`. Returns the
  // board's reason to stop, if any.
  RunResult play_events(const std::vector<ScriptEvent>& ev, Picos base, Picos end) {
    for (next_ = 0; next_ < ev.size() && base + ev[next_].time <= end; ++next_) {
      RunResult r = advance_to(base + ev[next_].time);
      if (r.end != RunEnd::Duration) return r;
      if (std::holds_alternative<StopAction>(ev[next_].action)) {
        ++next_;
        stopped_ = true;
        return {};
      }
      apply(ev[next_]);
    }
    return {};
  }

  RunResult play() {
    const Picos end = o_.duration && *o_.duration < kNever - start_ ? start_ + *o_.duration : kNever;
    segment_ = 0;
    RunResult r = play_events(script_.events, start_, end);
    if (r.end != RunEnd::Duration || stopped_) return r;
    if (next_ < script_.events.size()) return advance_to(end);
    for (size_t i = 0; i < script_.waits.size(); ++i) {
      const Wait& w = script_.waits[i];
      segment_ = i + 1;
      next_ = 0;
      lcd_looked_.reset();
      uart_looked_[0] = uart_looked_[1] = 0;
      const Picos limit = w.within ? std::min(end, board_->now() + *w.within) : end;
      wait_start_ = board_->now();
      r = wait_for(w, limit);
      if (r.end != RunEnd::Duration) return r;
      if (!holds(w.condition, true)) {
        // Nothing after it can mean what it was written to mean.
        timed_out(w);
        stopped_ = true;
        return {};
      }
      note(w.line, "when", true, describe(w.condition), seen(w.condition), nullptr, board_->now() - wait_start_);
      r = play_events(w.events, board_->now(), end);
      if (r.end != RunEnd::Duration || stopped_) return r;
      if (next_ < w.events.size()) return advance_to(end);
    }
    return advance_to(end);
  }

  // Runs until the condition holds or `limit`; the condition is looked at
  // after every event, every change of the board's signals and every
  // millisecond.
  RunResult wait_for(const Wait& w, Picos limit) {
    waiting_ = &w.condition;
    struct Reset {
      const Condition*& p;
      ~Reset() { p = nullptr; }
    } reset{waiting_};
    std::function<bool()> cond = [&] { return holds(w.condition, false); };
    return advance(limit, &cond);
  }

  // Whether a `when` holds now. The LCD is read at most once a millisecond
  // of virtual time while waiting (`final` reads it now).
  bool holds(const Condition& c, bool final) {
    return std::visit(
        [&](const auto& w) -> bool {
          using W = std::decay_t<decltype(w)>;
          if constexpr (std::is_same_v<W, WhenUart>) {
            return find_uart(w).has_value();
          } else if constexpr (std::is_same_v<W, WhenLed>) {
            return board_->led(w.right ? vboard::board::Button::Right : vboard::board::Button::Left) == w.on;
          } else {
            // Between two looks the last answer stands (the board asks
            // more than once at the same moment).
            constexpr Picos kLcdLook = 1'000'000'000ull;
            if (!final && lcd_looked_ && board_->now() < *lcd_looked_ + kLcdLook) return lcd_held_;
            lcd_looked_ = board_->now();
            lcd_held_ = lcd_now()->text.matches(w.x, w.y, w.text, w.x2);
            return lcd_held_;
          }
        },
        c);
  }

  // The UART's output from byte `from` of all it sent on, as far as the
  // board still keeps it (it keeps only the latest, so positions count
  // from power-on, never into the kept text).
  std::string_view uart_since(unsigned uart, uint64_t from) const {
    const std::string& kept = board_->uart_output(uart);
    const uint64_t start = board_->uart_sent(uart) - kept.size();
    return std::string_view(kept).substr(size_t(std::min<uint64_t>(from > start ? from - start : 0, kept.size())));
  }

  // Where a uart `when`'s text starts, counted from power-on, if it was
  // sent since the last uart `when` held. A look reads only what came since
  // the one before (and the text's length less one before that).
  std::optional<uint64_t> find_uart(const WhenUart& w) {
    const uint64_t sent = board_->uart_sent(w.uart);
    uint64_t from = std::max(uart_mark_[w.uart], uart_looked_[w.uart]);
    std::string_view fresh = uart_since(w.uart, from);
    from = sent - fresh.size();
    size_t at = fresh.find(w.text);
    if (at != std::string_view::npos) return from + at;
    uart_looked_[w.uart] = sent - std::min<uint64_t>(sent, w.text.size() - 1);
    return std::nullopt;
  }

  // The LCD now, with the font to read it by (LcdText keeps references to both).
  struct LcdNow {
    std::vector<uint8_t> frame, font;
    LcdText text{frame, font};
    LcdNow(std::vector<uint8_t> f, std::vector<uint8_t> g) : frame(std::move(f)), font(std::move(g)) {}
  };
  std::unique_ptr<LcdNow> lcd_now() const {
    auto font = board_->symbol("font");
    return std::make_unique<LcdNow>(board_->lcd_frame(), board_->read_block(font->addr, uint32_t(kFontBytes)));
  }

  static std::string describe(const Condition& c) {
    return std::visit(
        [](const auto& w) -> std::string {
          using W = std::decay_t<decltype(w)>;
          if constexpr (std::is_same_v<W, WhenUart>) {
            return "uart" + std::to_string(w.uart) + " \"" + escape_bytes(w.text) + "\"";
          } else if constexpr (std::is_same_v<W, WhenLed>) {
            return std::string("led ") + (w.right ? "right " : "left ") + (w.on ? "on" : "off");
          } else {
            return "lcd " + std::to_string(w.x) + " " + std::to_string(w.y) + " \"" + escape_bytes(w.text) + "\"" +
                   (w.x2 ? " x2" : "");
          }
        },
        c);
  }

  // What the board shows for a condition, for messages and the report. A
  // uart condition that held moves its mark past the text.
  std::string seen(const Condition& c) {
    return std::visit(
        [&](const auto& w) -> std::string {
          using W = std::decay_t<decltype(w)>;
          if constexpr (std::is_same_v<W, WhenUart>) {
            if (auto at = find_uart(w)) {
              uart_mark_[w.uart] = *at + w.text.size();
              return in_quotes(w.text);
            }
            return tail_of(std::string(uart_since(w.uart, uart_mark_[w.uart])));
          } else if constexpr (std::is_same_v<W, WhenLed>) {
            bool on = board_->led(w.right ? vboard::board::Button::Right : vboard::board::Button::Left);
            return on ? "on" : "off";
          } else {
            return in_quotes(lcd_now()->text.read(w.x, w.y, w.text.size(), w.x2));
          }
        },
        c);
  }

  // What an expect checks, as the messages and the reports name it.
  static std::string expected_of(const Action& action) {
    if (auto* u = std::get_if<ExpectUartAction>(&action)) return describe(WhenUart{u->uart, u->text});
    if (auto* l = std::get_if<ExpectLcdAction>(&action)) return describe(WhenLcd{l->x, l->y, l->text, l->x2});
    if (auto* l = std::get_if<ExpectLedAction>(&action)) return describe(WhenLed{l->right, l->on});
    if (auto* g = std::get_if<ExpectSegmentsAction>(&action)) {
      char b[24];
      std::snprintf(b, sizeof b, "segments 0x%02x", g->value);
      return b;
    }
    return "";
  }

  static std::string tail_of(const std::string& got) {
    constexpr size_t kShown = 200;
    std::string tail = got.size() > kShown ? got.substr(got.size() - kShown) : got;
    return (got.size() > kShown ? "...\"" : "\"") + escape_bytes(tail) + "\"";
  }

  void timed_out(const Wait& w) {
    std::string what = seen(w.condition);
    std::fprintf(stderr, "%s:%d: timed out at %s waiting for %s, saw %s\n", script_.file.c_str(), w.line,
                 format_seconds(board_->now()).c_str(), describe(w.condition).c_str(), what.c_str());
    note(w.line, "when", false, describe(w.condition), what, "timed out", board_->now() - wait_start_);
    ++failed_;
  }

  // One line of the --report.
  void note(int line, const char* kind, bool pass, const std::string& expected, const std::string& seen_text,
            const char* verdict = nullptr, Picos waited = 0) {
    report_.push_back(
        {line, board_->now(), waited, kind, verdict ? verdict : pass ? "pass" : "fail", expected, seen_text});
  }

  std::string at(const ScriptEvent& e) const { return script_.file + ":" + std::to_string(e.line) + ": "; }

  void expect_failed(const std::string& msg) {
    std::fprintf(stderr, "%s\n", msg.c_str());
    ++failed_;
  }

  // An output that cannot be written is reported and the run goes on, so
  // that the others (later expects, the end-of-run outputs) are not lost.
  void output_failed(const std::string& msg) {
    std::fprintf(stderr, "ev40: %s\n", printable(msg).c_str());
    ++outputs_failed_;
  }

  void write_dump(const DumpSpec& d, const std::string& who) {
    std::string why;
    auto where = resolve(d, why);
    FILE* f = std::fopen(d.file.c_str(), "wb");
    bool ok = f != nullptr;
    // In pieces: a dump may be all of RAM.
    constexpr uint32_t kPiece = 64u << 10;
    for (uint32_t done = 0; ok && done < where->second; done += kPiece) {
      std::vector<uint8_t> bytes = board_->read_block(where->first + done, std::min(kPiece, where->second - done));
      ok = std::fwrite(bytes.data(), 1, bytes.size(), f) == bytes.size();
    }
    if (f) ok = std::fclose(f) == 0 && ok;
    if (!ok) output_failed(who + "cannot write " + d.file + ": " + std::strerror(errno));
  }

  void apply(const ScriptEvent& e) {
    std::visit(
        [&](const auto& a) {
          using A = std::decay_t<decltype(a)>;
          if constexpr (std::is_same_v<A, KeyAction>) {
            board_->key(a.scancode, a.down);
          } else if constexpr (std::is_same_v<A, ButtonAction>) {
            board_->button(a.right ? vboard::board::Button::Right : vboard::board::Button::Left, a.down);
          } else if constexpr (std::is_same_v<A, UartInputAction>) {
            board_->uart_input(a.uart, a.bytes);
          } else if constexpr (std::is_same_v<A, ScreenshotAction>) {
            screenshot(a.file, at(e));
          } else if constexpr (std::is_same_v<A, SaveStateAction>) {
            save_state(a.file, at(e));
          } else if constexpr (std::is_same_v<A, DumpAction>) {
            write_dump(a.spec, at(e));
          } else if constexpr (std::is_same_v<A, ExpectUartAction>) {
            const std::string& got = board_->uart_output(a.uart);
            std::string want = expected_of(e.action);
            bool ok = got.find(a.text) != std::string::npos;
            std::string saw = ok ? in_quotes(a.text) : tail_of(got);
            if (!ok) expect_failed(at(e) + "expected " + want + ", got " + saw);
            note(e.line, "expect", ok, want, saw);
          } else if constexpr (std::is_same_v<A, ExpectLcdAction>) {
            auto now = lcd_now();
            const LcdText& text = now->text;
            std::string want = expected_of(e.action);
            bool ok = text.matches(a.x, a.y, a.text, a.x2);
            std::string saw = in_quotes(text.read(a.x, a.y, a.text.size(), a.x2));
            if (!ok) expect_failed(at(e) + "expected " + want + ", got " + saw);
            note(e.line, "expect", ok, want, saw);
          } else if constexpr (std::is_same_v<A, ExpectLedAction>) {
            std::string want = expected_of(e.action);
            bool on = board_->led(a.right ? vboard::board::Button::Right : vboard::board::Button::Left);
            if (on != a.on) expect_failed(at(e) + "expected " + want + ", got " + (on ? "on" : "off"));
            note(e.line, "expect", on == a.on, want, on ? "on" : "off");
          } else if constexpr (std::is_same_v<A, ExpectSegmentsAction>) {
            const std::string want = expected_of(e.action);
            char got[8];
            std::snprintf(got, sizeof got, "0x%02x", board_->segments());
            bool ok = board_->segments() == a.value;
            if (!ok) expect_failed(at(e) + "expected " + want + ", got " + got);
            note(e.line, "expect", ok, want, got);
          } else if constexpr (std::is_same_v<A, StopAction>) {
          }
        },
        e.action);
  }

  void screenshot(const std::string& file, const std::string& who) {
    try {
      write_lcd_png(file, board_->lcd_frame(), kLcdWidth, kLcdHeight);
    } catch (const std::runtime_error& err) {
      output_failed(who + err.what());
    }
  }

  void save_state(const std::string& file, const std::string& who) {
    try {
      board_->save_state_file(file);
    } catch (const BoardError& err) {
      output_failed(who + err.what());
    }
  }

  int finish(const RunResult& end) {
    if (recorder_) {
      if (!recorder_->finish()) output_failed(recorder_->error());
      if (recorder_->full())
        std::fprintf(stderr, "ev40: --record: %s reached its limit (1 GiB); the recording ends there\n",
                     o_.record.c_str());
    }
    if (replay_)
      std::fprintf(stderr, "ev40: --replay: %llu of %llu inputs, ended at cycle %llu (recorded end: cycle %llu)\n",
                   static_cast<unsigned long long>(replayed_), static_cast<unsigned long long>(replay_->inputs()),
                   static_cast<unsigned long long>(board_->cycles()),
                   static_cast<unsigned long long>(replay_->end_cycle()));
    int status = kExitOk;
    const std::string when = " at " + format_seconds(board_->now());
    switch (end.end) {
      case RunEnd::Duration:
      case RunEnd::Exit:
        break;
      case RunEnd::Condition:  // a signal or the debugger's kill ends a headless run this way
        if (gdb_ && gdb_->killed()) {
          std::fprintf(stderr, "ev40: %s%s\n",
                       std::string(gdb_->kill_reason()) == "kill" ? "killed by the debugger"
                                                                  : "ended by the debugger (monitor quit)",
                       when.c_str());
          break;
        }
        std::fprintf(stderr, "ev40: interrupted%s\n", when.c_str());
        status = 128 + int(g_signal ? g_signal : SIGINT);
        break;
      case RunEnd::Halted:
        std::fprintf(stderr, "ev40: halted%s: %s\n", when.c_str(), end.message.c_str());
        status = kExitEmulatorError;
        break;
      default:
        std::fprintf(stderr, "ev40: %s%s\n", end.message.empty() ? "run stopped" : end.message.c_str(),
                     when.c_str());
        status = kExitEmulatorError;
        break;
    }
    // Expects the run never reached count as failed: a scenario that ends
    // early has not shown what it was meant to show.
    auto not_reached = [&](const std::vector<ScriptEvent>& ev, size_t from) {
      for (size_t i = from; i < ev.size(); ++i) {
        if (!is_expect(ev[i].action)) continue;
        expect_failed(at(ev[i]) + "expect not reached: the run ended" + when);
        note(ev[i].line, "expect", false, expected_of(ev[i].action), "", "not reached");
      }
    };
    // The part of the script under way from its next event, and every part
    // after it.
    for (size_t k = segment_; k <= script_.waits.size(); ++k) {
      if (k > segment_) {
        const Wait& w = script_.waits[k - 1];
        expect_failed(script_.file + ":" + std::to_string(w.line) + ": when not reached: the run ended" + when);
        note(w.line, "when", false, describe(w.condition), "", "not reached");
      }
      not_reached(k == 0 ? script_.events : script_.waits[k - 1].events, k == segment_ ? next_ : 0);
    }
    finish_observers();
    if (!o_.screenshot.empty()) screenshot(o_.screenshot, "--screenshot: ");
    if (!o_.save_state.empty()) save_state(o_.save_state, "--save-state: ");
    for (const auto& d : o_.dumps) write_dump(d, "--dump: ");
    if (o_.stats) std::fputs(format_stats(board_->stats()).c_str(), stderr);
    const CheckCounts n = count_checks(report_);
    if (!o_.script.empty())
      std::fprintf(stderr, "ev40: %s: %d check%s passed, %d failed, %d not reached\n", printable(o_.script).c_str(),
                   n.passed, n.passed == 1 ? "" : "s", n.failed, n.not_reached);

    auto final_status = [&] {
      if (status != kExitOk) return status;
      if (outputs_failed_) return int(kExitEmulatorError);
      if (failed_) return int(kExitExpectFailed);
      if (o_.semihosting && board_->exited()) return board_->exit_status() & 0xff;
      return int(kExitOk);
    };
    if (!o_.report.empty()) write_report(final_status());
    if (!o_.junit.empty())
      write_text(o_.junit, junit_xml({script_.file, o_.image, board_->now(), final_status()}, report_), "--junit");
    status = final_status();
    // The console's last bytes: a reader that has stopped holds the exit
    // only until a stop, and then kLastWait.
    if (stdout_) stdout_->finish();
    for (auto& f : files_) f->finish();
    if (gdb_) gdb_->run_ended(status);
    return status;
  }

  void write_report(int status) {
    nlohmann::ordered_json j;
    j["script"] = script_.file;
    j["image"] = o_.image;
    j["time"] = double(board_->now()) / 1e12;
    j["status"] = status;
    // The figures of the summary line and of --junit.
    const CheckCounts n = count_checks(report_);
    j["passed"] = n.passed;
    j["failed"] = n.failed;
    j["not_reached"] = n.not_reached;
    auto& checks = j["checks"] = nlohmann::ordered_json::array();
    for (const auto& r : report_) {
      nlohmann::ordered_json c;
      c["line"] = r.line;
      c["kind"] = r.kind;
      c["time"] = double(r.time) / 1e12;
      c["verdict"] = r.verdict;
      c["expected"] = r.expected;
      c["seen"] = r.seen;
      checks.push_back(std::move(c));
    }
    std::ofstream out(o_.report, std::ios::binary);
    // A file name may hold any bytes; JSON text is UTF-8.
    out << j.dump(2, ' ', false, nlohmann::ordered_json::error_handler_t::replace) << "\n";
    out.close();
    if (!out) output_failed("--report: cannot write " + o_.report + ": " + std::strerror(errno));
  }

  const RunOptions& o_;
  FrontEnd* fe_;
  record::Reader* replay_;
  std::unique_ptr<record::Recorder> recorder_;
  ReplayGate gate_;
  uint64_t replayed_ = 0;
  Script script_;
  std::vector<Check> report_;
  Picos wait_start_ = 0;  // when the current `when` began to wait
  size_t segment_ = 0;  // 0: the lines before the first when; k: the k-th when's
  bool stopped_ = false;
  // Bytes of each UART's output (from power-on) that uart `when`s have
  // consumed, and how far the current wait has read.
  uint64_t uart_mark_[2] = {0, 0};
  uint64_t uart_looked_[2] = {0, 0};
  std::optional<Picos> lcd_looked_;  // the last look at the LCD for a when, and its answer
  bool lcd_held_ = false;
  const Condition* waiting_ = nullptr;
  std::unique_ptr<Board> board_;
  std::unique_ptr<vboard::state::History> history_;
  std::unique_ptr<Output> stdout_;
  std::vector<std::unique_ptr<Output>> files_;
  Output *uart0_ = nullptr, *uart1_ = nullptr, *semihosting_out_ = nullptr;
  std::unique_ptr<GdbServer> gdb_;
  unsigned pace_ = 0;  // times real time; 0: as fast as the host allows
  Picos slice_ = kSlice;  // of a run on its own (kSlice to kMaxSlice)
  Picos pace_from_ = kNever;  // virtual time at pace_since_ (kNever: start anew)
  std::chrono::steady_clock::time_point pace_since_{};
  int pace_wait_ms_ = 1;
  std::unique_ptr<VcdTrace> vcd_;
  std::unique_ptr<Profiler> profiler_;
  std::unique_ptr<Watches> watches_;
  std::vector<size_t> watch_vars_;
  RunnerProbe probe_{this};
  Progress progress_;
  bool stdin_to_uart_ = false;
  size_t next_ = 0;
  int failed_ = 0;  // failed, timed out and not reached checks: status 3
  int outputs_failed_ = 0;
  Picos start_ = 0;  // what times count from: power-on, or the saved moment of --load-state
};

}  // namespace

// The recorded options shape the replay's board; the image argument, if
// given, stands for the recorded path.
void replay_options(RunOptions& o, const record::Header& h) {
  auto flag = [&](const char* key) {
    const std::string* v = h.option(key);
    return v && *v == "1";
  };
  auto number = [&](const char* key) -> std::optional<uint64_t> {
    const std::string* v = h.option(key);
    if (!v) return std::nullopt;
    char* e = nullptr;
    errno = 0;
    unsigned long long n = std::strtoull(v->c_str(), &e, 10);
    if (v->empty() || *e || errno) throw Fail{kExitEmulatorError, o.replay + ": recording: bad option " + key};
    return n;
  };
  if (o.image.empty()) {
    const std::string* img = h.option("image");
    std::error_code ec;
    if (img && std::filesystem::is_regular_file(*img, ec))
      o.image = *img;
    else if (img)
      std::fprintf(stderr, "ev40: --replay: the recorded image %s is not there: no symbols, and no reset\n",
                   printable(*img).c_str());
  }
  if (auto e = number("entry")) o.entry = uint32_t(*e);
  o.semihosting = flag("semihosting");
  if (const std::string* r = h.option("semihosting_root")) o.semihosting_root = *r;
  o.strict = flag("strict");
  if (const std::string* v = h.option("idle_skip")) o.idle_skip = *v != "0";
  o.bounce = number("bounce_ps").value_or(0);
  for (auto [key, dst] : {std::pair{"rom_waits", &o.rom_waits}, std::pair{"ram_waits", &o.ram_waits}}) {
    const std::string* v = h.option(key);
    if (!v) continue;
    auto w = parse_waits(std::string(key).substr(0, 3) + "=" + *v);
    if (!w) throw Fail{kExitEmulatorError, o.replay + ": recording: bad option " + key};
    *dst = w->waits;
  }
}

int run_headless(const RunOptions& given, FrontEnd* front_end) {
  try {
    std::unique_ptr<record::Reader> replay;
    RunOptions opts = given;
    if (!opts.replay.empty()) {
      check_regular(opts.replay, kExitUsage);
      try {
        replay = std::make_unique<record::Reader>(opts.replay);
      } catch (const record::JournalError& e) {
        throw Fail{kExitEmulatorError, e.what()};
      }
      replay_options(opts, replay->header());
    }
    Runner r(opts, front_end, replay.get());
    return r.run();
  } catch (const Fail& f) {
    std::fprintf(stderr, "%s%s\n", f.raw ? "" : "ev40: ", f.message.c_str());
    return f.status;
  } catch (const BoardError& e) {
    std::fprintf(stderr, "ev40: %s\n", e.what());
    return kExitEmulatorError;
  } catch (const std::exception& e) {
    std::fprintf(stderr, "ev40: internal error: %s\n", e.what());
    return kExitEmulatorError;
  }
}

}  // namespace ev40
