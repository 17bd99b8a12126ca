// The state file reader: any file, its checksum made right so that the
// reader's own checks are what is fuzzed, is refused with a one-line error
// and the board untouched, or loaded, and a loaded board runs on a little
// virtual time and saves again.

#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "vboard/board/board.h"
#include "vboard/state/state_file.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // One board per process (a new board's 10 MB cost more than a load).
  static vboard::board::Board* board = [] {
    vboard::board::BoardConfig cfg;
    cfg.log = [](const std::string&) {};
    return new vboard::board::Board(cfg);
  }();
  static std::vector<uint8_t> before = board->save_state();
  std::vector<uint8_t> file(data, data + size);
  vboard::state::reseal(file);
  try {
    board->load_state(file);
  } catch (const vboard::board::BoardError& e) {
    if (std::string(e.what()).find('\n') != std::string::npos) std::abort();
    if (board->save_state() != before) std::abort();  // refused, so untouched
    return 0;
  }
  try {
    board->run_for(vboard::soc::kPicosPerSecond / 1000);  // 1 ms
  } catch (const vboard::board::BoardError& e) {
    // A loaded board may refuse to run (one waiting for a power-on without
    // its image): one line, as ev40 prints it.
    if (std::string(e.what()).find('\n') != std::string::npos) std::abort();
  }
  try {
    board->save_state();
  } catch (const vboard::board::BoardError&) {
  }
  // Back to where every input starts.
  board->load_state(before);
  return 0;
}
