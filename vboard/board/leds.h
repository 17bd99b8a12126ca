#pragma once
// The two LEDs, PB9 (left) and PB10 (right): lit while the pin is an output
// driven low.

#include "vboard/soc/io_ports.h"

namespace vboard::board {

enum class Button;

class Leds {
 public:
  explicit Leds(const soc::IoPorts& ports) : ports_(ports) {}
  bool lit(Button side) const;
  static constexpr unsigned kLeftPin = 9, kRightPin = 10;

 private:
  const soc::IoPorts& ports_;
};

}  // namespace vboard::board
