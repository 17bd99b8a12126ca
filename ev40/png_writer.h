#pragma once
// Screenshots: the LCD's grey levels as an 8-bit greyscale PNG.

#include <cstdint>
#include <string>
#include <vector>

namespace ev40 {

// levels: width*height grey levels 0 (white) .. 15 (black), as PNG bytes.
// Throws std::runtime_error with a one-line message.
std::string encode_lcd_png(const std::vector<uint8_t>& levels, int width, int height);

// The same, to a file. Throws std::runtime_error with a one-line message if
// the file cannot be written.
void write_lcd_png(const std::string& path, const std::vector<uint8_t>& levels, int width, int height);

}  // namespace ev40
