#pragma once
// Small text helpers shared by the command line and the script parser.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace ev40 {

// "0x1c", "0X1C" (hex) or "28" (decimal), the whole text, within 32 bits.
std::optional<uint32_t> parse_u32(std::string_view text);

// Bytes as a C-like string literal body for messages: printable ASCII as is,
// \n \r \t \\ \" and \xHH for the rest.
std::string escape_bytes(std::string_view bytes);

// Text for the terminal: control bytes and bytes above 0x7e as \xHH, the
// rest as is (a file name from a script may hold anything).
std::string printable(std::string_view text);

// A screenshot's file name: ends in ".png", in any case, after a name.
bool is_png_name(std::string_view file);

// A duration in the form it was most likely written, for messages: "1.5 s".
std::string format_seconds(uint64_t picos);

}  // namespace ev40
