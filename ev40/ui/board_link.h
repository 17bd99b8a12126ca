#pragma once
// The board thread's side of the web front end: applies the commands the
// page posted, paces the run, and publishes what the board shows.

#include <chrono>
#include <deque>
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "ev40/front_end.h"
#include "ev40/ui/exchange.h"
#include "ev40/ui/legend.h"
#include "ev40/ui/pacer.h"

namespace ev40::ui {

class BoardLink : public FrontEnd {
 public:
  using Clock = std::chrono::steady_clock;
  // A key or button is down at least this long in virtual time, however
  // quickly the up follows the down (a click's two events may reach the
  // board in one slice): the firmware must see the press. Short enough that
  // the menu takes one click as one confirmation.
  static constexpr Picos kMinHold = 50'000'000'000ull;  // 50 ms

  // speed: times real time, 0 as fast as possible. on_attach runs when the
  // board is loaded (the server starts then).
  BoardLink(Exchange& exchange, unsigned speed, std::function<void()> on_attach, Legend legend = {});

  // The trace's changes not yet handed to the exchange: at most this many.
  static constexpr size_t kTraceBatch = 8192;

  void attach(vboard::board::Board& board) override;
  Picos before_slice(vboard::board::Board& board, Picos want) override;
  void after_slice(vboard::board::Board& board) override;
  void held(vboard::board::Board& board, bool holding) override;
  void detach(vboard::board::Board& board) override;
  bool wants_signals() const override { return true; }
  void signals_changed(vboard::board::Board& board) override;
  void watches(const std::vector<Watched>& vars) override;
  void watch_changed(vboard::board::Board& board, size_t index, uint64_t raw) override;
  bool wants_history() const override { return true; }
  void use_history(vboard::state::History* history,
                   std::vector<std::pair<std::string, std::string>> session_options) override;

 private:
  // The timeline: to a moment of the history; on from it, the future
  // discarded; what the page shows after a move.
  void seek(vboard::board::Board& board, Picos at);
  void resume(vboard::board::Board& board);
  void moved(vboard::board::Board& board);
  void save_state(vboard::board::Board& board, FileReply& reply);
  void save_session(vboard::board::Board& board, FileReply& reply);
  void apply(vboard::board::Board& board, const Command& c);
  void edge(vboard::board::Board& board, Command::Kind kind, unsigned code, bool down);
  // Reads the board's outputs; publishes when something changed, when
  // `force`, or when the last publication is older than the refresh.
  void look(vboard::board::Board& board, Clock::time_point now, bool force);

  Exchange& ex_;
  Pacer pacer_;
  unsigned speed_;
  bool running_ = true;
  bool held_ = false;  // by the debugger: shown as paused
  bool ended_ = false;
  std::function<void()> on_attach_;

  // Pending releases of presses and of too-short holds, in virtual time.
  struct Release {
    Picos at;
    Command::Kind kind;
    unsigned code;
  };
  std::vector<Release> releases_;
  Picos down_at_[2][16] = {};  // [button?][code]: when it went down

  Legend legend_;
  // The logic analyser: the signals' last values (the board's, then the
  // watches'), and the changes since the last hand-over.
  std::vector<uint64_t> trace_values_, scratch_;
  std::string signals_json_;
  std::vector<Watched> watched_;
  std::vector<TraceChange> trace_pending_;
  Picos reset_at_ = 0;
  uint64_t reset_sent_ = 0;  // UART0's count at the last reset

  View shown_;
  uint64_t console_seen_ = 0;  // UART0 bytes already published
  Clock::time_point last_look_{}, last_lcd_look_{}, last_publish_{};
  // How far the board was behind real time at the last look, and at the
  // last look at the LCD.
  double behind_ms_ = 0, lcd_behind_ms_ = 0;
  uint64_t resets_ = 0;
  uint64_t console_in_ = 0;
  uint16_t keys_ = 0;
  bool buttons_[2] = {};
  struct Sample {
    Clock::time_point host;
    Picos time, skipped;
  };
  std::deque<Sample> samples_;

  vboard::state::History* history_ = nullptr;
  std::vector<std::pair<std::string, std::string>> session_options_;
  bool in_past_ = false;      // at a moment before the newest: the board waits
  Picos frontier_time_ = 0;   // the newest moment the board reached
};

}  // namespace ev40::ui
