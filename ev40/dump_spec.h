#pragma once
// What to dump: a symbol or an address, a length, a file.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace ev40 {

struct DumpSpec {
  std::string symbol;            // empty: `addr` is the start
  uint32_t addr = 0;
  std::optional<uint32_t> len;   // none: the symbol's ELF size
  std::string file;
};

// The --dump forms "SYMBOL:LEN:FILE", "SYMBOL::FILE" (the symbol's size)
// and "0xADDR:LEN:FILE". FILE is everything after the second colon.
// On failure returns nullopt and says why in `error`.
std::optional<DumpSpec> parse_dump_option(std::string_view text, std::string& error);

// SYMBOL or 0xADDR as written in a dump; false if it is neither.
bool parse_dump_target(std::string_view text, DumpSpec& spec);

}  // namespace ev40
