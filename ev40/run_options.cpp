#include "ev40/run_options.h"

#include <CLI/CLI.hpp>

#include <arpa/inet.h>

#include <algorithm>
#include <ctime>

#include "ev40/text.h"
#include "ev40/trace/watch.h"
#include "vboard/cpu/arm7tdmi.h"
#include "vboard/board/board.h"

namespace ev40 {
namespace {

int64_t days_from_2000(int y, unsigned m, unsigned d) {
  // Civil date to a day count (proleptic Gregorian), shifted to 2000-01-01.
  y -= m <= 2;
  const int64_t era = y / 400;
  const unsigned yoe = unsigned(y - era * 400);
  const unsigned doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
  const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + int64_t(doe) - 719468 - 10957;
}

bool leap(int y) { return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0; }

std::optional<int64_t> from_fields(int y, int mo, int d, int h, int mi, int s) {
  static const int kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  if (y < 2000 || y > 2099 || mo < 1 || mo > 12 || h > 23 || mi > 59 || s > 59 || h < 0 || mi < 0 || s < 0)
    return std::nullopt;
  int dim = kDays[mo - 1] + (mo == 2 && leap(y));
  if (d < 1 || d > dim) return std::nullopt;
  return days_from_2000(y, unsigned(mo), unsigned(d)) * 86400 + h * 3600 + mi * 60 + s;
}

// CLI11 check: the empty string when `text` is fine, otherwise why not.
std::string check_duration(const std::string& text) {
  std::string why;
  return vboard::board::parse_duration(text, why) ? "" : "invalid duration '" + text + "': " + why;
}

// --bounce: a duration, or a bare number of milliseconds.
std::optional<Picos> parse_bounce(const std::string& text) {
  if (auto ms = parse_u32(text)) return *ms <= 1000 ? std::optional<Picos>(Picos(*ms) * 1'000'000'000ull) : std::nullopt;
  auto d = vboard::board::parse_duration(text);
  if (!d || *d > vboard::soc::kPicosPerSecond) return std::nullopt;
  return d;
}

}  // namespace

std::optional<int64_t> parse_rtc(std::string_view text) {
  if (text == "now") {
    std::time_t t = std::time(nullptr);
    std::tm tm{};
    if (!localtime_r(&t, &tm)) return std::nullopt;
    return from_fields(tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec);
  }
  // Exactly YYYY-MM-DD?HH:MM:SS with ? a blank or 'T'.
  if (text.size() != 19 || text[4] != '-' || text[7] != '-' || (text[10] != ' ' && text[10] != 'T') ||
      text[13] != ':' || text[16] != ':')
    return std::nullopt;
  auto num = [&](size_t at, size_t n) -> int {
    int v = 0;
    for (size_t i = at; i < at + n; ++i) {
      if (text[i] < '0' || text[i] > '9') return -1;
      v = v * 10 + (text[i] - '0');
    }
    return v;
  };
  return from_fields(num(0, 4), num(5, 2), num(8, 2), num(11, 2), num(14, 2), num(17, 2));
}

std::optional<WaitsSpec> parse_waits(std::string_view text) {
  size_t eq = text.find('=');
  if (eq == std::string_view::npos) return std::nullopt;
  WaitsSpec w{std::string(text.substr(0, eq)), {}};
  if (w.region != "rom" && w.region != "ram") return std::nullopt;
  unsigned v[3];
  std::string_view rest = text.substr(eq + 1);
  for (unsigned i = 0; i < 3; ++i) {
    size_t comma = rest.find(',');
    if ((i < 2) == (comma == std::string_view::npos)) return std::nullopt;
    auto n = parse_u32(rest.substr(0, comma));
    if (!n) return std::nullopt;
    v[i] = *n;
    rest = comma == std::string_view::npos ? std::string_view() : rest.substr(comma + 1);
  }
  if ((v[0] != 8 && v[0] != 16 && v[0] != 32) || v[1] > 15 || v[2] > 15) return std::nullopt;
  w.waits = {v[0], v[1], v[2]};
  return w;
}

std::optional<ListenSpec> parse_listen(std::string_view text) {
  size_t colon = text.rfind(':');
  if (colon == std::string_view::npos) return std::nullopt;
  std::string host(text.substr(0, colon));
  if (host.size() > 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  std::string_view digits = text.substr(colon + 1);
  if (digits.empty() || digits.size() > 5 || digits.find_first_not_of("0123456789") != std::string_view::npos)
    return std::nullopt;
  auto port = parse_u32(digits);
  if (!port || *port > 65535) return std::nullopt;
  unsigned char addr[16];
  if (inet_pton(AF_INET, host.c_str(), addr) != 1 && inet_pton(AF_INET6, host.c_str(), addr) != 1)
    return std::nullopt;
  return ListenSpec{host, uint16_t(*port)};
}

bool valid_token(std::string_view text) {
  return text.size() >= 16 && text.size() <= 128 &&
         text.find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789._~-") ==
             std::string_view::npos;
}

std::optional<unsigned> parse_speed(std::string_view text) {
  if (text == "max") return 0u;
  if (text == "1" || text == "10" || text == "100") return unsigned(std::stoul(std::string(text)));
  return std::nullopt;
}

namespace {

void add_ui_options(CLI::App* run, RunOptions& o) {
  run->add_option_function<std::string>(
         "--ui", [&o](const std::string& s) { o.ui.web = s == "web"; },
         "web: serve the board's page and pace the run to real time; none (the default): headless")
      ->type_name("web|none")
      ->check(CLI::IsMember({"web", "none"}).description(""));
  run->add_option_function<std::string>(
         "--listen",
         [&o](const std::string& s) {
           auto l = parse_listen(s);
           o.ui.host = l->host;
           o.ui.port = l->port;
           o.ui.listen_given = true;
         },
         "Where the page is served: ADDR:PORT (default 127.0.0.1:8040, or the next free port)")
      ->type_name("ADDR:PORT")
      ->check(CLI::Validator(
          [](const std::string& s) {
            return parse_listen(s) ? std::string()
                                   : "invalid address '" + s + "' (use e.g. 127.0.0.1:8040 or [::1]:0)";
          },
          ""));
  run->add_option("--token", o.ui.token,
                  "Every request to the page must carry TOKEN (open /?token=TOKEN once, or send "
                  "Authorization: Bearer TOKEN); for a --listen address others can reach")
      ->type_name("TOKEN")
      ->check(CLI::Validator(
          [](const std::string& s) {
            return valid_token(s) ? std::string()
                                  : "a token is 16 to 128 characters of A-Z, a-z, 0-9, '.', '_', '~' and '-'";
          },
          ""));
  run->add_option_function<std::string>(
         "--speed",
         [&o](const std::string& s) {
           o.ui.speed = *parse_speed(s);
           o.ui.speed_given = true;
         },
         "The page's starting speed, or with --gdb the board's pace: 1, 10 or 100 times real time, or max "
         "(default 1; --gdb with --for: max)")
      ->type_name("1|10|100|max")
      ->check(CLI::Validator(
          [](const std::string& s) {
            return parse_speed(s) ? std::string() : "invalid speed '" + s + "' (use 1, 10, 100 or max)";
          },
          ""));
}

}  // namespace

CLI::App* add_run_command(CLI::App& app, RunOptions& o) {
  CLI::App* run =
      app.add_subcommand("run", "Run a firmware image on the virtual board, headless or with its page (--ui web)");
  run->add_option("image", o.image,
                  "ELF image, or a raw binary loaded at 0x0C100000 (needs --entry); with --load-state, "
                  "optional: the image the state was saved from, for its symbols");
  run->add_option("args", o.guest_args, "The guest's command line after the image name (needs --semihosting)");

  run->add_option_function<std::string>(
         "--for", [&o](const std::string& s) { o.duration = vboard::board::parse_duration(s); },
         "Virtual time, from power-on (with --load-state: from the saved moment), at which the run "
         "ends: 90s, 1.5ms, 2h, 10us, exact to the "
         "picosecond (default: until the guest exits or the script stops)")
      ->type_name("DURATION")
      ->check(CLI::Validator(check_duration, ""));
  run->add_option("--script", o.script, "Scenario script: timed inputs, screenshots, dumps and expects")
      ->type_name("FILE");
  run->add_option("--report", o.report, "Write each expect and when of the script, its time, verdict and what was "
                                       "seen, as JSON")
      ->type_name("FILE.json");
  run->add_option("--junit", o.junit, "Write each expect and when of the script as a JUnit XML test case, for CI "
                                     "systems")
      ->type_name("FILE.xml");
  run->add_option("--uart0", o.uart0, "Where UART0's output goes: a file, or - for stdout (the default)")
      ->type_name("FILE|-");
  run->add_option("--uart1", o.uart1, "Where UART1's output goes (default: nowhere)")->type_name("FILE|-");
  run->add_option("--save-state", o.save_state,
                  "Write the board's state file at the end of the run (docs/time-travel.md)")
      ->type_name("FILE");
  run->add_option("--load-state", o.load_state,
                  "Start from a state file instead of power-on; --for and the script's times then count "
                  "from the saved moment")
      ->type_name("FILE");
  run->add_option("--record", o.record,
                  "Record the session: the start and every input that reaches the board (keys, buttons, "
                  "console, script, debugger writes, resets) with its cycle, for --replay")
      ->type_name("FILE");
  run->add_option("--replay", o.replay,
                  "Run a recorded session again, exactly, to its end (or --for from its start, or "
                  "--until-cycle); the image argument, if given, replaces the recorded image path")
      ->type_name("FILE");
  run->add_option("--until-cycle", o.until_cycle,
                  "With --replay: stop at the first instruction boundary at or after cycle N")
      ->type_name("N");
  run->add_option("--screenshot", o.screenshot, "Write the LCD as a PNG at the end of the run")
      ->type_name("FILE.png")
      ->check(CLI::Validator(
          [](const std::string& s) {
            return is_png_name(s) ? std::string() : "'" + s + "' is not a .png file name";
          },
          ""));
  run->add_option_function<std::vector<std::string>>(
         "--dump",
         [&o](const std::vector<std::string>& v) {
           for (const auto& s : v) {
             std::string err;
             auto d = parse_dump_option(s, err);
             if (d) o.dumps.push_back(*d);
           }
         },
         "Write memory to FILE at the end: SYMBOL:LEN:FILE, SYMBOL::FILE (the symbol's size) or "
         "0xADDR:LEN:FILE; repeatable")
      ->type_name("SPEC")
      ->allow_extra_args(false)
      ->check(CLI::Validator(
          [](const std::string& s) {
            std::string err;
            return parse_dump_option(s, err) ? std::string() : "'" + s + "': " + err;
          },
          ""));
  run->add_flag("--semihosting", o.semihosting, "Serve ARM semihosting calls; exit with the guest's status");
  run->add_option("--semihosting-root", o.semihosting_root,
                  "Serve the guest's semihosting files from DIR (and nothing outside it); default: in memory")
      ->check(CLI::Validator(CLI::ExistingDirectory).description(""))
      ->type_name("DIR");
  run->add_flag("--strict", o.strict, "Stop the run at an access to an unimplemented register");
  run->add_flag_callback(
      "--no-idle-skip", [&o] { o.idle_skip = false; }, "Run idle loops instruction by instruction");
  run->add_flag_callback(
      "--no-idle-cache", [&o] { o.idle_cache = false; },
      "Prove every idle loop again instead of recognising one proven before (for measuring)");
  run->add_option_function<std::string>(
         "--engine",
         [&o](const std::string& s) {
           vboard::cpu::Engine e;
           if (!vboard::cpu::parse_engine(s.c_str(), e)) throw CLI::ValidationError("--engine", "interp or fast");
           o.engine = e;
         },
         "The core's engine: interp (the interpreter) or fast (translated blocks; the default where available)")
      ->type_name("interp|fast");
  run->add_option_function<std::string>(
         "--bounce", [&o](const std::string& s) { o.bounce = *parse_bounce(s); },
         "Contact bounce on every input, over DURATION (5ms; a bare number is milliseconds; at most 1s)")
      ->type_name("DURATION")
      ->check(CLI::Validator(
          [](const std::string& s) {
            return parse_bounce(s) ? std::string()
                                   : "invalid bounce '" + s + "' (a duration up to 1s, e.g. 5ms, or milliseconds)";
          },
          ""));
  run->add_option_function<std::string>(
         "--rtc", [&o](const std::string& s) { o.rtc_start = parse_rtc(s); },
         "RTC start: 'YYYY-MM-DD HH:MM:SS' (2000..2099) or now")
      ->type_name("DATE|now")
      ->check(CLI::Validator(
          [](const std::string& s) {
            return parse_rtc(s) ? std::string()
                                : "invalid date '" + s + "' (use YYYY-MM-DD HH:MM:SS, 2000..2099, or now)";
          },
          ""));
  run->add_option_function<std::string>(
         "--entry", [&o](const std::string& s) { o.entry = parse_u32(s); },
         "Entry address of a raw binary image")
      ->type_name("ADDR")
      ->check(CLI::Validator(
          [](const std::string& s) { return parse_u32(s) ? std::string() : "invalid address '" + s + "'"; },
          ""));
  run->add_option_function<std::vector<std::string>>(
         "--waits",
         [&o](const std::vector<std::string>& specs) {
           for (const auto& spec : specs) {
             auto w = parse_waits(spec);
             (w->region == "rom" ? o.rom_waits : o.ram_waits) = w->waits;
           }
         },
         "Memory timing: rom=BITS,N,S or ram=BITS,N,S (bus width 8/16/32, wait states of a non-sequential "
         "and a sequential access); repeatable")
      ->type_name("REGION=BITS,N,S")
      ->check(CLI::Validator(
          [](const std::string& s) {
            return parse_waits(s) ? std::string()
                                  : "invalid memory timing '" + s + "' (use rom=BITS,N,S or ram=BITS,N,S)";
          },
          ""));
  run->add_flag("--stats", o.stats, "Print run statistics on stderr at the end");
  run->add_option_function<uint16_t>(
         "--gdb", [&o](const uint16_t& port) { o.gdb_port = port; },
         "Serve GDB's remote protocol on 127.0.0.1:PORT (0: a free port, named on stderr); the board waits "
         "for the first client, runs at real time unless --for or --speed say otherwise, and takes a new "
         "client after one leaves")
      ->type_name("PORT");
  run->add_flag("!--no-history", o.history,
                "With --gdb or --ui web: keep no history, so GDB cannot run backwards (reverse-stepi, "
                "reverse-continue) and the page has no timeline");
  run->add_option("--history-budget", o.history_budget_mb,
                  "With --gdb or --ui web: memory for the history in MB; the oldest goes past it (default 256)")
      ->type_name("MB")
      ->check(CLI::Range(size_t(1), size_t(65536)));
  run->add_option("--history-interval", o.history_interval,
                  "With --gdb or --ui web: the least virtual time between the history's snapshots (default 1s; they also "
                  "wait for 30 times their own cost in run time)")
      ->type_name("DURATION")
      ->check(CLI::Validator(
          [](const std::string& s) {
            std::string why;
            auto d = vboard::board::parse_duration(s, why);
            return d && *d > 0 ? std::string() : "invalid --history-interval '" + s + "'" + (why.empty() ? "" : ": " + why);
          },
          ""));
  run->add_option("--trace", o.trace,
                  "Write the board's signals (LEDs, display, keypad, buttons, interrupt lines) as a VCD file")
      ->type_name("FILE.vcd");
  run->add_option("--profile", o.profile,
                  "Write cycles per function, interrupt handler and idle to FILE, folded stacks to FILE.folded")
      ->type_name("FILE");
  run->add_option("--watch", o.watches,
                  "Record a firmware variable on every change (TYPE: u8 s8 u16 s16 u32 s32 u64 s64 f32 f64); repeatable")
      ->type_name("SYMBOL[:TYPE]")
      ->allow_extra_args(false)
      ->check(CLI::Validator(
          [](const std::string& s) {
            std::string why;
            return parse_watch(s, why) ? std::string() : "--watch " + s + ": " + why;
          },
          ""));
  run->add_option("--plot", o.plot, "Draw the watched variables against virtual time (SVG, by gnuplot)")
      ->type_name("FILE.svg");
  add_ui_options(run, o);
  run->footer(
      "Exit status: 0 the run ended normally (with --semihosting: the guest's status once it exits);\n"
      "1 an emulator or loader error, a halt, or an output that could not be written;\n"
      "2 a usage or script error, before the run starts; 3 an expect failed;\n"
      "128+N ended by signal N (Ctrl-C: 130). The manual: docs/ev40.md.");
  return run;
}

std::string closest_option(const CLI::App& cmd, std::string_view word) {
  if (word.empty() || word[0] != '-') return "";
  word = word.substr(0, word.find('='));
  std::string w(word.substr(word.find_first_not_of('-') == std::string_view::npos ? word.size()
                                                                                 : word.find_first_not_of('-')));
  if (w.empty()) return "";
  // Levenshtein distance, with a swap of two neighbours as one edit.
  auto distance = [](const std::string& a, const std::string& b) {
    std::vector<std::vector<size_t>> d(a.size() + 1, std::vector<size_t>(b.size() + 1));
    for (size_t i = 0; i <= a.size(); ++i) d[i][0] = i;
    for (size_t j = 0; j <= b.size(); ++j) d[0][j] = j;
    for (size_t i = 1; i <= a.size(); ++i)
      for (size_t j = 1; j <= b.size(); ++j) {
        d[i][j] = std::min({d[i - 1][j] + 1, d[i][j - 1] + 1, d[i - 1][j - 1] + (a[i - 1] != b[j - 1])});
        if (i > 1 && j > 1 && a[i - 1] == b[j - 2] && a[i - 2] == b[j - 1])
          d[i][j] = std::min(d[i][j], d[i - 2][j - 2] + 1);
      }
    return d[a.size()][b.size()];
  };
  std::string best;
  size_t best_d = std::string::npos;
  for (const CLI::Option* opt : cmd.get_options()) {
    for (const std::string& name : opt->get_lnames()) {
      size_t d = distance(w, name);
      // "--junit-xml" for "--junit", "--semi" for "--semihosting".
      const bool prefix = w.size() >= 3 && (name.rfind(w, 0) == 0 || w.rfind(name, 0) == 0);
      if (!prefix && d > std::max<size_t>(2, name.size() / 3)) continue;
      if (prefix) d = std::min<size_t>(d, 2);
      if (d < best_d) {
        best_d = d;
        best = "--" + name;
      }
    }
  }
  return best;
}

}  // namespace ev40
