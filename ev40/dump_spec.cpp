#include "ev40/dump_spec.h"

#include <cctype>

#include "ev40/text.h"

namespace ev40 {

bool parse_dump_target(std::string_view text, DumpSpec& spec) {
  if (text.size() > 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X')) {
    auto a = parse_u32(text);
    if (!a) return false;
    spec.symbol.clear();
    spec.addr = *a;
    return true;
  }
  if (text.empty() || std::isdigit(static_cast<unsigned char>(text[0]))) return false;
  for (char c : text) {
    if (!std::isalnum(static_cast<unsigned char>(c)) && c != '_' && c != '.' && c != '$') return false;
  }
  spec.symbol = std::string(text);
  return true;
}

std::optional<DumpSpec> parse_dump_option(std::string_view text, std::string& error) {
  auto c1 = text.find(':');
  auto c2 = c1 == text.npos ? text.npos : text.find(':', c1 + 1);
  if (c2 == text.npos) {
    error = "expected SYMBOL:LEN:FILE, SYMBOL::FILE or 0xADDR:LEN:FILE";
    return std::nullopt;
  }
  DumpSpec spec;
  auto where = text.substr(0, c1);
  auto len = text.substr(c1 + 1, c2 - c1 - 1);
  spec.file = std::string(text.substr(c2 + 1));
  if (!parse_dump_target(where, spec)) {
    error.assign(where);
    error += " is neither a symbol nor a 0x address";
    return std::nullopt;
  }
  if (!len.empty()) {
    auto n = parse_u32(len);
    if (!n || *n == 0) {
      error = "invalid length ";
      error += len;
      return std::nullopt;
    }
    spec.len = *n;
  } else if (spec.symbol.empty()) {
    error = "an address needs a length";
    return std::nullopt;
  }
  if (spec.file.empty()) {
    error = "missing file name";
    return std::nullopt;
  }
  return spec;
}

}  // namespace ev40
