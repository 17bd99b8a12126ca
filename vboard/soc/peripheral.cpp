#include "vboard/soc/peripheral.h"

#include <cstdio>

namespace vboard::soc {

const char* int_source_name(unsigned bit) {
  static const char* const kNames[kIntSources] = {
      "ADC",    "RTC",    "UTXD1",  "UTXD0",  "SIO",   "IIC",   "URXD1",    "URXD0",  "TIMER5",
      "TIMER4", "TIMER3", "TIMER2", "TIMER1", "TIMER0", "UERR01", "WDT",     "BDMA1",  "BDMA0",
      "ZDMA1",  "ZDMA0",  "TICK",   "EINT4567", "EINT3", "EINT2", "EINT1",  "EINT0",
  };
  return bit < kIntSources ? kNames[bit] : "?";
}

void Diagnostics::warn_once(const std::string& key, const std::string& msg) {
  // A wild guest can touch thousands of registers: past the limit, one line
  // says so and the rest go unsaid (and unremembered).
  if (seen_.size() > kWarnLimit || seen_.count(key)) return;
  seen_.insert(key);
  std::string line =
      seen_.size() > kWarnLimit ? std::string("warning: further warnings not reported") : "warning: " + msg;
  if (sink_)
    sink_(line);
  else
    std::fprintf(stderr, "%s\n", line.c_str());
}

void Diagnostics::unimplemented(const std::string& block, uint32_t addr, bool write) {
  char buf[96];
  std::snprintf(buf, sizeof buf, "%s: %s of unimplemented register 0x%08x", block.c_str(),
                write ? "write" : "read", addr);
  warn_once("unimpl:" + std::to_string(addr) + (write ? "w" : "r"), buf);
  if (strict_) request_stop(buf);
}

void Diagnostics::request_stop(const std::string& why) {
  if (!stop_) {
    stop_ = true;
    stop_reason_ = why;
  }
  if (stop_hook_) stop_hook_();
}

}  // namespace vboard::soc
