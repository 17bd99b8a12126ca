#pragma once
// The hook through which a front end (the web page) joins a run. It is
// called on the board's own thread between slices, so it may touch the board
// there and nowhere else. Without a front end a run goes as fast as the host
// allows and only the script touches the board, which keeps it deterministic.

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "vboard/board/board.h"

namespace vboard::state {
class History;
}

namespace ev40 {

class FrontEnd {
 public:
  virtual ~FrontEnd() = default;
  // The board is loaded and about to power on.
  virtual void attach(vboard::board::Board& board) = 0;
  // Before a slice of at most `want`: applies what the user did, waits as
  // the pacing or a pause asks, and returns how much virtual time the board
  // may run now. 0 means "not yet": it has waited a little, and the caller
  // looks at Ctrl-C before asking again.
  virtual vboard::board::Picos before_slice(vboard::board::Board& board, vboard::board::Picos want) = 0;
  // After a slice: shows the board's outputs.
  virtual void after_slice(vboard::board::Board& board) = 0;
  // A debugger holds the board stopped (true) or let it go (false): virtual
  // time stands still in between, and no slice runs.
  virtual void held(vboard::board::Board& board, bool holding) {
    (void)board;
    (void)holding;
  }
  // A logic analyser: true to be told of every moment the board's signals
  // may have changed, the same moments at which a --trace samples them.
  virtual bool wants_signals() const { return false; }
  virtual void signals_changed(vboard::board::Board& board) { (void)board; }
  // The --watch variables at the start of the run (before attach), and each
  // change of one, by its index there.
  struct Watched {
    std::string name, type;
    unsigned bits;
    uint64_t raw;
  };
  virtual void watches(const std::vector<Watched>& vars) { (void)vars; }
  virtual void watch_changed(vboard::board::Board& board, size_t index, uint64_t raw) {
    (void)board;
    (void)index;
    (void)raw;
  }
  // The page's timeline: true to be handed the run's history.
  virtual bool wants_history() const { return false; }
  // Before attach: the run's history (it outlives the front end's use of
  // it), and the options a recorded session of this run carries.
  virtual void use_history(vboard::state::History* history,
                           std::vector<std::pair<std::string, std::string>> session_options) {
    (void)history;
    (void)session_options;
  }
  // The run has ended (the board is not run again).
  virtual void detach(vboard::board::Board& board) = 0;
};

}  // namespace ev40
