#include "ev40/runner.h"

#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>

#include "ev40/lcd_text.h"
#include "ev40/png_writer.h"
#include "ev40/report.h"
#include "ev40/script.h"
#include "ev40/text.h"
#include "vboard/board/board.h"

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

volatile std::sig_atomic_t g_signal = 0;
void on_signal(int sig) { g_signal = sig; }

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

bool is_elf(const std::string& path) {
  check_regular(path, kExitEmulatorError);
  std::ifstream in(path, std::ios::binary);
  if (!in) throw Fail{kExitEmulatorError, "cannot open " + path + ": " + std::strerror(errno)};
  char magic[4] = {};
  in.read(magic, 4);
  return in.gcount() == 4 && std::memcmp(magic, "\x7f" "ELF", 4) == 0;
}

class Output {
 public:
  explicit Output(const std::string& where) {
    if (where == "-") {
      f_ = stdout;
    } else {
      f_ = std::fopen(where.c_str(), "wb");
      if (!f_) throw Fail{kExitUsage, "cannot write " + where + ": " + std::strerror(errno)};
      owned_ = true;
    }
  }
  ~Output() {
    if (owned_) std::fclose(f_);
  }
  Output(const Output&) = delete;
  Output& operator=(const Output&) = delete;
  void put(uint8_t b) { std::fputc(b, f_); }
  void flush() { std::fflush(f_); }

 private:
  FILE* f_ = nullptr;
  bool owned_ = false;
};

class Runner {
 public:
  explicit Runner(const RunOptions& o) : o_(o) {}

  int run() {
    if (!o_.script.empty()) {
      script_ = parse_script(read_file(o_.script, kExitUsage), o_.script);
      if (!script_.ok()) {
        for (const auto& e : script_.errors) std::fprintf(stderr, "%s\n", e.c_str());
        return kExitUsage;
      }
    }
    const bool elf = is_elf(o_.image);
    if (!elf && !o_.entry)
      throw Fail{kExitUsage, o_.image + " is not an ELF file; a raw binary needs --entry ADDR"};
    if (elf && o_.entry) throw Fail{kExitUsage, "--entry is for raw binaries; " + o_.image + " is an ELF file"};

    if (!o_.guest_args.empty() && !o_.semihosting)
      throw Fail{kExitUsage, "arguments after the image ('" + escape_bytes(o_.guest_args[0]) +
                                 "'...) are the guest's command line, which only --semihosting serves"};
    // Opening an output truncates it: never one of the run's inputs.
    for (const auto& [opt, file] : {std::pair{"--uart0", o_.uart0}, std::pair{"--uart1", o_.uart1}}) {
      if (file.empty() || file == "-") continue;
      for (const auto& input : {o_.image, o_.script})
        if (!input.empty() && same_file(file, input))
          throw Fail{kExitUsage, std::string(opt) + " " + file + " would overwrite " + input + ", an input of the run"};
    }
    uart0_ = std::make_unique<Output>(o_.uart0);
    if (!o_.uart1.empty()) uart1_ = std::make_unique<Output>(o_.uart1);

    load(elf);
    check_before_run();

    board_->set_uart_sink(0, [this](uint8_t b) { uart0_->put(b); });
    if (uart1_) board_->set_uart_sink(1, [this](uint8_t b) { uart1_->put(b); });
    stdin_to_uart_ = isatty(STDIN_FILENO) == 1;

    std::signal(SIGINT, on_signal);
    std::signal(SIGTERM, on_signal);
    board_->power_on();
    RunResult end = play();
    progress_.finish();
    flush();
    return finish(end);
  }

 private:
  void load(bool elf) {
    BoardConfig cfg;
    cfg.idle_skip = o_.idle_skip;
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
    cfg.semihosting_out = [](std::string_view s) { std::fwrite(s.data(), 1, s.size(), stdout); };
    cfg.cmdline = o_.image;
    for (const auto& a : o_.guest_args) cfg.cmdline += " " + a;
    board_ = std::make_unique<Board>(std::move(cfg));
    if (elf)
      board_->load_elf(o_.image);
    else
      board_->load_binary(o_.image, *o_.entry);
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
    for (const auto& e : script_.events) {
      std::string where = script_.file + ":" + std::to_string(e.line) + ": ";
      if (auto* d = std::get_if<DumpAction>(&e.action); d && !resolve(d->spec, why)) errors.push_back(where + why);
      if (std::holds_alternative<ExpectLcdAction>(e.action)) {
        auto font = board_->symbol("font");
        if (!font || font->size != kFontBytes)
          errors.push_back(where + "expect lcd needs the image's 4096-byte 'font' symbol");
      }
    }
    if (!errors.empty()) {
      for (size_t i = 0; i + 1 < errors.size(); ++i) std::fprintf(stderr, "%s\n", errors[i].c_str());
      throw Fail{kExitUsage, errors.back(), true};
    }
  }

  void flush() {
    uart0_->flush();
    if (uart1_) uart1_->flush();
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

  RunResult advance_to(Picos target) {
    while (board_->now() < target) {
      if (g_signal) return {RunEnd::Condition, "interrupted"};
      Picos step = std::min(target - board_->now(), kSlice);
      RunResult r = board_->run_for(step);
      flush();
      progress_.update(board_->now());
      if (r.end != RunEnd::Duration) return r;
      feed_stdin();
    }
    return {};
  }

  RunResult play() {
    const Picos end = o_.duration.value_or(kNever);
    auto& ev = script_.events;
    for (next_ = 0; next_ < ev.size() && ev[next_].time <= end; ++next_) {
      RunResult r = advance_to(ev[next_].time);
      if (r.end != RunEnd::Duration) return r;
      if (std::holds_alternative<StopAction>(ev[next_].action)) {
        ++next_;
        return {};
      }
      apply(ev[next_]);
    }
    return advance_to(end);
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
          } else if constexpr (std::is_same_v<A, DumpAction>) {
            write_dump(a.spec, at(e));
          } else if constexpr (std::is_same_v<A, ExpectUartAction>) {
            const std::string& got = board_->uart_output(a.uart);
            if (got.find(a.text) != std::string::npos) {
              ++passed_;
            } else {
              constexpr size_t kShown = 200;
              std::string tail = got.size() > kShown ? got.substr(got.size() - kShown) : got;
              expect_failed(at(e) + "expected uart" + std::to_string(a.uart) + " \"" + escape_bytes(a.text) +
                            "\", got " + (got.size() > kShown ? "...\"" : "\"") + escape_bytes(tail) + "\"");
            }
          } else if constexpr (std::is_same_v<A, ExpectLcdAction>) {
            auto font = board_->symbol("font");
            std::vector<uint8_t> glyphs = board_->read_block(font->addr, uint32_t(kFontBytes));
            std::vector<uint8_t> frame = board_->lcd_frame();
            LcdText lcd(frame, glyphs);
            if (lcd.matches(a.x, a.y, a.text, a.x2)) {
              ++passed_;
            } else {
              expect_failed(at(e) + "expected lcd " + std::to_string(a.x) + " " + std::to_string(a.y) + " \"" +
                            escape_bytes(a.text) + "\"" + (a.x2 ? " x2" : "") + ", got \"" +
                            escape_bytes(lcd.read(a.x, a.y, a.text.size(), a.x2)) + "\"");
            }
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

  int finish(const RunResult& end) {
    int status = kExitOk;
    const std::string when = " at " + format_seconds(board_->now());
    switch (end.end) {
      case RunEnd::Duration:
      case RunEnd::Exit:
        break;
      case RunEnd::Condition:  // only a signal ends a headless run this way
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
    for (size_t i = next_; i < script_.events.size(); ++i) {
      const auto& e = script_.events[i];
      if (std::holds_alternative<ExpectUartAction>(e.action) || std::holds_alternative<ExpectLcdAction>(e.action)) {
        expect_failed(at(e) + "expect not reached: the run ended" + when);
        ++not_reached_;
      }
    }
    if (!o_.screenshot.empty()) screenshot(o_.screenshot, "--screenshot: ");
    for (const auto& d : o_.dumps) write_dump(d, "--dump: ");
    if (o_.stats) std::fputs(format_stats(board_->stats()).c_str(), stderr);
    if (!o_.script.empty())
      std::fprintf(stderr, "ev40: %s: %d expect%s passed, %d failed, %d not reached\n", o_.script.c_str(), passed_,
                   passed_ == 1 ? "" : "s", failed_ - not_reached_, not_reached_);

    if (status != kExitOk) return status;
    if (outputs_failed_) return kExitEmulatorError;
    if (failed_) return kExitExpectFailed;
    if (o_.semihosting && board_->exited()) return board_->exit_status() & 0xff;
    return kExitOk;
  }

  const RunOptions& o_;
  Script script_;
  std::unique_ptr<Board> board_;
  std::unique_ptr<Output> uart0_, uart1_;
  Progress progress_;
  bool stdin_to_uart_ = false;
  size_t next_ = 0;
  int passed_ = 0;
  int failed_ = 0;  // not reached included
  int not_reached_ = 0;
  int outputs_failed_ = 0;
};

}  // namespace

int run_headless(const RunOptions& opts) {
  try {
    Runner r(opts);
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
