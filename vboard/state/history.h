#pragma once
// The board's recent past, for running backwards (docs/time-travel.md).
//
// Snapshots of the whole board taken at intervals of virtual time, and
// deterministic re-execution between them: to reach cycle C the latest
// snapshot at or before C is restored and the board runs to C again. A
// snapshot holds the board's state without its memories (a few KB) and
// the memory pages that changed since the one before it, each compressed;
// a page nobody wrote costs nothing. The oldest snapshots go once the
// history passes its budget.
//
// Re-execution reproduces what the board's own state decides; the inputs
// from outside (a key, a button, UART or console bytes, a debugger's
// write, a reset) are kept with the cycle they came at and applied again
// there, so running again crosses them exactly. An input while the board
// is in the past (behind the furthest point it reached) changes that past:
// the future after it goes. A loaded state or a call, which no Input value
// holds, starts the history anew.
// Positions are the bus's cycle count at an instruction boundary; the
// board at a cycle has had every kept input up to and including it.

#include <cstddef>
#include <cstdint>
#include <algorithm>
#include <chrono>
#include <deque>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "vboard/board/board.h"

namespace vboard::state {

struct HistoryConfig {
  size_t budget_bytes = size_t(256) << 20;
  soc::Picos interval = soc::Picos(1'000'000'000'000);  // 1 s of virtual time
  // Snapshots also wait until the run has taken this many times the last
  // one's host time, so that they cost the live run about 1/(1+ratio)
  // whatever the firmware (an idle-skipping one runs an hour in a second).
  // 0: the interval alone decides.
  unsigned cost_ratio = 30;
};

class History : public board::InputHook {
 public:
  History(board::Board& board, HistoryConfig cfg);
  ~History() override;
  History(const History&) = delete;
  History& operator=(const History&) = delete;

  const HistoryConfig& config() const { return cfg_; }

  // Between runs: takes a snapshot when the interval has passed since the
  // newest one (or there is none), and the board is past it.
  void tick();
  // The board's input hook (Board::set_input_hook): an Input is kept (and
  // one in the past discards the future after it); anything else starts
  // the history anew. The one place that decides what an input does to
  // the history.
  void arriving(const board::Input* in, const char* what) override;
  void applied(const board::Input& in) override;
  // Drops it all: the next snapshot is the new start.
  void start_anew(const char* what);
  // Why the history last started anew ("" at first).
  const std::string& started_by() const { return started_by_; }

  // An input as it reached the board: the moment before it was applied.
  struct Logged {
    uint64_t cycle;
    soc::Picos time;
    uint32_t pc;
    board::Input input;
    uint64_t number = 0;  // Board::inputs_applied() before it
  };
  // The inputs kept (the oldest go with the oldest snapshots).
  const std::deque<Logged>& inputs() const { return inputs_; }
  // The board at the history's start, as a whole state file: with the
  // inputs since, a recorded session of the history. The board stays
  // where it is.
  std::vector<uint8_t> start_state();
  soc::Picos start_time() const { return snaps_.empty() ? 0 : snaps_.front().time; }
  // Puts the board at the first instruction boundary at or after time t
  // (the history's start if t is before it, its furthest point if t is
  // after), quietly, as seek() does. False if it could not get there.
  bool seek_time(soc::Picos t);
  // The number of kept inputs the board has had (those before it in the
  // history are inputs()[0 .. had_inputs()).
  size_t had_inputs() const { return size_t(pos_ - inputs_base_); }
  // The furthest point reached, and whether the board is behind it.
  uint64_t frontier() const { return frontier_; }
  // A run of the board itself over known history (a debugger's continue
  // from the past) meets the kept inputs: applies the ones due at the
  // board's cycle and returns the cycle of the next one (~0 if none).
  uint64_t replay_due();
  // Discards the future after the board's moment: the board goes on from
  // here as from a new input (the page's "resume from here").
  void discard_future();

  // The first cycle of the history (a base snapshot is taken if none).
  uint64_t start_cycle();
  size_t snapshots() const { return snaps_.size(); }
  size_t bytes() const { return bytes_; }
  // Host time spent taking snapshots.
  double snapshot_seconds() const { return snapshot_seconds_; }

  // Puts the board at `cycle` (an instruction boundary in the history):
  // restore and run again, quietly, without stopping at debug points.
  // False if the cycle is before the history.
  bool seek(uint64_t cycle);
  // The cycle at which the last instruction before `cycle` began; none if
  // that is before the history.
  std::optional<uint64_t> previous_instruction(uint64_t cycle);

  // The furthest the board got by running on its own (not by seek) since
  // the history began: a point before it has a known future.
  // A run that passed a kept input without it went another way: its
  // future is dropped.
  void reached(uint64_t cycle);
  bool behind(uint64_t cycle) const { return !snaps_.empty() && (cycle < frontier_ || pos_ < input_end()); }
  // The cycle at which the next instruction after the one at `cycle`
  // begins, as the recorded run went (interrupts taken as they were); none
  // past the furthest point reached.
  std::optional<uint64_t> next_instruction(uint64_t cycle);

  // A stop of a run again at a breakpoint or watchpoint the board holds.
  struct Hit {
    uint64_t cycle;
    board::RunEnd end;
    uint32_t pc, watch_addr;
    bool watch_write;
  };
  // The last stop before `cycle` (a watchpoint's: at or before, as it comes
  // after its access); the board is left anywhere.
  // Intervals wholly before `not_before` are not searched.
  std::optional<Hit> last_hit_before(uint64_t cycle, uint64_t not_before = 0);

  // Debug points (breakpoints, watchpoints) are the caller's: these take
  // them off the core for a run that must not stop, and put them back.
  std::function<void()> debug_off, debug_on;

 private:
  // Runs again unheard (UART bytes, probes, diagnostics held back) and,
  // with `debug`, without the debugger's breakpoints and watchpoints.
  void hush(bool on, bool debug = true);
  struct Version;
  struct Snapshot {
    uint32_t seq;
    uint64_t cycle;
    soc::Picos time;
    uint64_t first_input;  // the number of the first input after it
    std::vector<uint8_t> state;
  };
  uint64_t input_end() const { return inputs_base_ + inputs_.size(); }
  // Applies the kept inputs due at the board's cycle; throws if the run
  // again passed one (it did not go as recorded).
  void apply_due();
  // Keeps what leads to the board's moment (snapshots and inputs before
  // it), drops the rest.
  void truncate(uint64_t cycle);
  void drop_scratch();
  static void decode(const Version& v, uint8_t* dst);
  static size_t cost(const Logged& l) { return sizeof(Logged) + l.input.bytes.size(); }
  struct Region {
    uint8_t* data;
    size_t size;
    std::vector<uint8_t> mirror;  // the pages as of the newest snapshot
    std::vector<std::vector<Version>> versions;  // per page, oldest first
  };
  void snapshot();
  void drop_oldest();
  // A point near where the client steps backwards, kept whole (memories
  // copied) so that one reverse-stepi after another runs little again.
  struct Scratch {
    bool valid = false;
    uint64_t cycle = 0, pos = 0;
    soc::Picos time = 0;
    std::vector<uint8_t> state;
    std::vector<std::vector<uint8_t>> memory;
  };
  void save_scratch();
  void load_scratch();
  // Restores the latest known point at or before `cycle`, from snapshot k
  // on (the scratch point if it is later).
  void start_from(size_t k, uint64_t cycle);
  void restore(size_t k);
  // The newest snapshot before `cycle`, if any.
  std::optional<size_t> before(uint64_t cycle) const;
  board::RunResult run_quietly(uint64_t cycle);
  // Runs to `cycle` applying the kept inputs on the way; every stop other
  // than a kept input's cycle goes to on_stop (a breakpoint or watchpoint),
  // and a run that ends otherwise (an exit, a halt) ends it.
  board::RunResult run_again(uint64_t cycle, const std::function<void(const board::RunResult&)>& on_stop,
                             soc::Picos until = soc::kNever);

  board::Board& board_;
  HistoryConfig cfg_;
  std::vector<Region> regions_;
  std::deque<Snapshot> snaps_;
  uint32_t next_seq_ = 0;
  uint64_t frontier_ = 0;
  std::deque<Logged> inputs_;
  uint64_t inputs_base_ = 0;  // the number of inputs_.front()
  uint64_t pos_ = 0;          // the number of the next input the board has not had
  // The moment an arriving input came at, and whether it changes the past.
  Logged arriving_{};
  bool arriving_past_ = false;
  bool replaying_ = false;
  Scratch scratch_;
  double last_cost_ = 0, snapshot_seconds_ = 0;                  // host seconds of the newest snapshot
  std::chrono::steady_clock::time_point last_end_;
  static constexpr unsigned kClockStride = 16;
  unsigned clock_skip_ = 0;  // ticks before the host clock is read again
  size_t bytes_ = 0;
  std::string started_by_;
};

}  // namespace vboard::state
