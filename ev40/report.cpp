#include "ev40/report.h"

#include <unistd.h>

#include <cstdio>

namespace ev40 {

std::string format_stats(const vboard::board::Stats& s) {
  const double vt = double(s.virtual_time) / 1e12;
  const double host = s.host_seconds;
  char buf[256];
  std::string out;
  auto line = [&](const char* name, const char* fmt, auto... v) {
    std::snprintf(buf, sizeof buf, fmt, v...);
    out += name;
    out += buf;
    out += '\n';
  };
  line("engine:            ", "%s", s.engine.c_str());
  if (s.translated_blocks)
    line("translated:        ", "%llu blocks, %llu instructions, %.2f ms", static_cast<unsigned long long>(s.translated_blocks),
         static_cast<unsigned long long>(s.translated_instructions), s.translate_seconds * 1e3);
  if (s.translated_blocks)
    line("code cache:        ",
         "%.0f KB (%.0f KB out of line), %llu flushes, %llu pages evicted, %llu stale blocks, %llu pages interpreted",
         double(s.code_bytes) / 1024, double(s.code_cold_bytes) / 1024, static_cast<unsigned long long>(s.code_flushes),
         static_cast<unsigned long long>(s.code_evictions),
         static_cast<unsigned long long>(s.stale_blocks), static_cast<unsigned long long>(s.interpreted_pages));
  if (s.translated_blocks)
    line("resumed inside:    ", "%llu runs went on inside a block (interpreted to its end, not translated from there)",
         static_cast<unsigned long long>(s.resumed_inside));
  line("virtual time:      ", "%.6f s", vt);
  line("cycles:            ", "%llu", static_cast<unsigned long long>(s.cycles));
  line("MCLK at the end:   ", "%.3f MHz", double(s.mclk_hz) / 1e6);
  line("instructions:      ", "%llu", static_cast<unsigned long long>(s.instructions));
  line("host time:         ", "%.3f s", host);
  if (host > 0) {
    line("host speed:        ", "%.1f MIPS", double(s.instructions) / host / 1e6);
    line("real-time factor:  ", "%.2fx", vt / host);
  } else {
    line("host speed:        ", "%s", "-");
    line("real-time factor:  ", "%s", "-");
  }
  line("idle skipped:      ", "%.1f %% of virtual time",
       s.virtual_time ? 100.0 * double(s.skipped) / double(s.virtual_time) : 0.0);
  out += "wait states:\n";
  for (const auto& [region, text] : s.wait_states) {
    std::snprintf(buf, sizeof buf, "  %-16s %s\n", region.c_str(), text.c_str());
    out += buf;
  }
  out += "interrupts taken:";
  if (s.interrupts.empty()) out += "  none";
  out += '\n';
  for (const auto& [source, n] : s.interrupts) {
    std::snprintf(buf, sizeof buf, "  %-16s %llu\n", source.c_str(), static_cast<unsigned long long>(n));
    out += buf;
  }
  return out;
}

Progress::Progress() : tty_(isatty(STDERR_FILENO) == 1), start_(Clock::now()), last_(start_) {}

void Progress::update(vboard::board::Picos virtual_now) {
  if (!tty_) return;
  auto now = Clock::now();
  if (now - start_ < std::chrono::seconds(2) || now - last_ < std::chrono::milliseconds(250)) return;
  double host = std::chrono::duration<double>(now - last_).count();
  double factor = double(virtual_now - last_virtual_) / 1e12 / host;
  std::fprintf(stderr, "\rev40: %10.3f s virtual, %7.2fx real time ", double(virtual_now) / 1e12, factor);
  std::fflush(stderr);
  shown_ = true;
  last_ = now;
  last_virtual_ = virtual_now;
}

void Progress::finish() {
  if (shown_) std::fputs("\r\033[K", stderr);
  shown_ = false;
}

}  // namespace ev40
