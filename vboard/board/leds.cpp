#include "vboard/board/leds.h"

#include "vboard/board/board.h"

namespace vboard::board {

bool Leds::lit(Button side) const {
  unsigned pin = side == Button::Left ? kLeftPin : kRightPin;
  return ports_.is_output('B', pin) && !ports_.pin_level('B', pin);
}

}  // namespace vboard::board
