#pragma once
// What a run tells the user on stderr: the --stats block and the progress
// line.

#include <chrono>
#include <string>

#include "vboard/board/board.h"

namespace ev40 {

// The --stats block, one "name: value" a line.
std::string format_stats(const vboard::board::Stats& s);

// A "\r"-updated line of virtual time and speed, shown only when stderr is a
// terminal and the run has taken more than a couple of host seconds.
class Progress {
 public:
  Progress();
  void update(vboard::board::Picos virtual_now);
  // Erases the line if one was shown.
  void finish();

 private:
  using Clock = std::chrono::steady_clock;
  bool tty_;
  bool shown_ = false;
  Clock::time_point start_, last_;
  vboard::board::Picos last_virtual_ = 0;
};

}  // namespace ev40
