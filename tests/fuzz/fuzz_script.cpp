// Scenario scripts: any bytes parse into events or errors, never a crash.
// Oracle: events come in firing order, each from a line of the text.

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "ev40/script.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  ev40::Script s = ev40::parse_script(text, "fuzz");
  const long lines = 1 + std::count(text.begin(), text.end(), '\n');
  for (size_t i = 0; i < s.events.size(); ++i) {
    const auto& e = s.events[i];
    if (e.line < 1 || e.line > lines) std::abort();
    if (i && e.time < s.events[i - 1].time) std::abort();
  }
  for (const auto& err : s.errors)
    if (err.rfind("fuzz:", 0) != 0) std::abort();
  return 0;
}
