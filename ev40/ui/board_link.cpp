#include "ev40/ui/board_link.h"

#include <algorithm>
#include <cstdio>

#include <nlohmann/json.hpp>

#include <cstdio>

#include "ev40/lcd_text.h"
#include "ev40/record/journal.h"
#include "ev40/trace/signals.h"
#include "vboard/cpu/arm7tdmi.h"
#include "vboard/state/history.h"

namespace ev40::ui {
namespace {

using namespace std::chrono_literals;
using vboard::board::Board;
using vboard::board::Button;

constexpr int kWidth = 320, kHeight = 240;
// At 1x the board runs in steps of this much real time: the page's frame
// latency is about one step plus the way through the server.
constexpr auto kStep = 5ms;
// Outputs are read at most this often, the LCD about once a frame of the
// panel (it scans at about 70 Hz; converting the frame is the costly part of
// a look); the time, speed and load shown are refreshed this often even when
// nothing else changes.
constexpr auto kLookEvery = 5ms;
constexpr auto kLcdEvery = 15ms;
constexpr auto kRefresh = 100ms;
// A paused or waiting board looks at new commands at least this often.
constexpr auto kWait = 20ms;
// The real-time factor and the load are over the last second or so.
constexpr auto kWindow = 1s;

double ms(std::chrono::steady_clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

std::string base64_packed(const std::vector<uint8_t>& levels) {
  static const char kDigits[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::vector<uint8_t> packed(levels.size() / 2);
  for (size_t i = 0; i < packed.size(); ++i) packed[i] = uint8_t((levels[2 * i] & 15) << 4 | (levels[2 * i + 1] & 15));
  std::string out;
  out.reserve((packed.size() + 2) / 3 * 4);
  size_t i = 0;
  for (; i + 2 < packed.size(); i += 3) {
    uint32_t v = uint32_t(packed[i]) << 16 | uint32_t(packed[i + 1]) << 8 | packed[i + 2];
    out += kDigits[v >> 18];
    out += kDigits[(v >> 12) & 63];
    out += kDigits[(v >> 6) & 63];
    out += kDigits[v & 63];
  }
  if (i < packed.size()) {
    uint32_t v = uint32_t(packed[i]) << 16 | (i + 1 < packed.size() ? uint32_t(packed[i + 1]) << 8 : 0);
    out += kDigits[v >> 18];
    out += kDigits[(v >> 12) & 63];
    out += i + 1 < packed.size() ? kDigits[(v >> 6) & 63] : '=';
    out += '=';
  }
  return out;
}

}  // namespace

BoardLink::BoardLink(Exchange& exchange, unsigned speed, std::function<void()> on_attach, Legend legend)
    : ex_(exchange), speed_(speed), on_attach_(std::move(on_attach)), legend_(std::move(legend)) {}

void BoardLink::watches(const std::vector<Watched>& vars) { watched_ = vars; }

void BoardLink::attach(Board& board) {
  auto now = Clock::now();
  if (auto font = board.symbol("font"); font && font->size == kFontBytes)
    shown_.font = std::make_shared<const std::vector<uint8_t>>(board.read_block(font->addr, font->size));
  if (!legend_.screens.empty() && !shown_.font) {
    std::fprintf(stderr, "ev40: the image has no 4096-byte 'font' symbol to find the legend's screens by; no legend\n");
    legend_ = {};
  }
  // The analyser's signals: the board's, as --trace names them, then the
  // watched variables.
  nlohmann::json sig = nlohmann::json::array();
  for (const SignalDef& d : board_signal_defs()) sig.push_back({{"scope", d.scope}, {"name", d.name}, {"bits", d.bits}});
  for (const Watched& w : watched_) sig.push_back({{"scope", "watch"}, {"name", w.name}, {"bits", w.bits}, {"type", w.type}});
  board_signal_values(board.signals(), trace_values_);
  for (const Watched& w : watched_) trace_values_.push_back(w.raw);
  signals_json_ = sig.dump();
  ex_.trace_begin(signals_json_, trace_values_, board.now());
  pacer_.start(speed_, board.now(), now);
  look(board, now, true);
  if (on_attach_) on_attach_();
}

void BoardLink::signals_changed(Board& board) {
  board_signal_values(board.signals(), scratch_);
  for (size_t i = 0; i < scratch_.size(); ++i) {
    if (scratch_[i] == trace_values_[i]) continue;
    trace_values_[i] = scratch_[i];
    trace_pending_.push_back({board.now(), uint32_t(i), scratch_[i]});
  }
  if (trace_pending_.size() >= kTraceBatch) ex_.trace_append(trace_pending_);
}

void BoardLink::watch_changed(Board& board, size_t index, uint64_t raw) {
  const size_t i = board_signal_defs().size() + index;
  if (i >= trace_values_.size() || trace_values_[i] == raw) return;
  trace_values_[i] = raw;
  trace_pending_.push_back({board.now(), uint32_t(i), raw});
  if (trace_pending_.size() >= kTraceBatch) ex_.trace_append(trace_pending_);
}

void BoardLink::edge(Board& board, Command::Kind kind, unsigned code, bool down) {
  if (kind == Command::Kind::Key) {
    board.key(code, down);
    keys_ = uint16_t(down ? keys_ | 1u << code : keys_ & ~(1u << code));
  } else {
    board.button(code ? Button::Right : Button::Left, down);
    buttons_[code] = down;
  }
  if (down) down_at_[kind == Command::Kind::Button][code] = board.now();
}

void BoardLink::apply(Board& board, const Command& c) {
  auto now = Clock::now();
  // An input at an earlier moment goes on from there: the future after it goes.
  const bool input = c.kind == Command::Kind::Key || c.kind == Command::Kind::Button ||
                     c.kind == Command::Kind::Console || c.kind == Command::Kind::Reset;
  if (input && in_past_) resume(board);
  switch (c.kind) {
    case Command::Kind::Seek:
      seek(board, c.at);
      break;
    case Command::Kind::Resume:
      resume(board);
      break;
    case Command::Kind::SaveState:
      save_state(board, *c.reply);
      break;
    case Command::Kind::SaveSession:
      save_session(board, *c.reply);
      break;
    case Command::Kind::Key:
    case Command::Kind::Button: {
      auto same = [&](const Release& r) { return r.kind == c.kind && r.code == c.code; };
      std::erase_if(releases_, same);
      if (c.edge == Command::Edge::Up) {
        Picos earliest = down_at_[c.kind == Command::Kind::Button][c.code] + kMinHold;
        if (board.now() < earliest)
          releases_.push_back({earliest, c.kind, c.code});
        else
          edge(board, c.kind, c.code, false);
      } else {
        edge(board, c.kind, c.code, true);
        if (c.edge == Command::Edge::Press) releases_.push_back({board.now() + c.hold, c.kind, c.code});
      }
      break;
    }
    case Command::Kind::Console:
      board.uart_input(0, c.text);
      console_in_ += c.text.size();
      break;
    case Command::Kind::Run:
      if (c.run && !running_) pacer_.start(speed_, board.now(), now);
      running_ = c.run;
      break;
    case Command::Kind::Speed:
      speed_ = c.code;
      pacer_.start(speed_, board.now(), now);
      break;
    case Command::Kind::Reset:
      // The board's reset: the image is loaded again and the boot monitor
      // enters it; virtual time goes on, and so do the keys and buttons
      // held and the releases still to come.
      // A state loaded without its image has nothing to enter again: the
      // board goes on as it is.
      try {
        reset_sent_ = board.uart_sent(0);
        board.power_on();
        ++resets_;
        reset_at_ = board.now();
      } catch (const vboard::board::BoardError& e) {
        std::fprintf(stderr, "ev40: reset: %s\n", e.what());
      }
      break;
  }
}

Picos BoardLink::before_slice(Board& board, Picos want) {
  std::vector<Command> cmds = ex_.take();
  for (const Command& c : cmds) apply(board, c);
  for (size_t i = 0; i < releases_.size() && !in_past_;) {
    if (releases_[i].at <= board.now()) {
      edge(board, releases_[i].kind, releases_[i].code, false);
      releases_.erase(releases_.begin() + std::ptrdiff_t(i));
    } else {
      ++i;
    }
  }
  auto now = Clock::now();
  if (!cmds.empty()) look(board, now, true);
  if (!running_ || in_past_) {
    ex_.wait_command(kWait);
    return 0;
  }
  Picos allowed = pacer_.allowance(board.now(), now);
  const Picos quantum = Picos(std::chrono::nanoseconds(kStep).count()) * 1000 * std::max(speed_, 1u);
  if (speed_ != 0 && allowed < quantum) {
    auto wait = std::min<Clock::duration>(pacer_.until(board.now(), quantum, now), kWait);
    ex_.wait_command(std::chrono::ceil<std::chrono::milliseconds>(wait));
    return 0;
  }
  Picos step = std::min(want, allowed);
  for (const Release& r : releases_) step = std::min(step, r.at - board.now());
  return step;
}

void BoardLink::after_slice(Board& board) {
  auto now = Clock::now();
  if (!in_past_) frontier_time_ = board.now();
  if (now - last_look_ >= kLookEvery) look(board, now, false);
}

void BoardLink::use_history(vboard::state::History* history,
                            std::vector<std::pair<std::string, std::string>> session_options) {
  history_ = history;
  session_options_ = std::move(session_options);
}

void BoardLink::seek(Board& board, Picos at) {
  if (!history_) return;
  try {
    if (at >= frontier_time_)
      history_->seek(history_->frontier());
    else
      history_->seek_time(at);
  } catch (const vboard::board::BoardError& e) {
    std::fprintf(stderr, "ev40: timeline: %s\n", e.what());
  }
  in_past_ = history_->behind(board.cycles());
  moved(board);
}

void BoardLink::resume(Board& board) {
  if (!history_ || !in_past_) return;
  history_->discard_future();
  // Changes folded into the trace's start after this moment cannot be
  // taken out: the trace starts again here.
  if (!ex_.trace_cut(board.now())) ex_.trace_begin(signals_json_, trace_values_, board.now());
  in_past_ = false;
  frontier_time_ = board.now();
  pacer_.start(speed_, board.now(), Clock::now());
  look(board, Clock::now(), true);
}

// The board is at another moment: the console shows its output as of then,
// the keys and buttons their contacts, the analyser its signals.
void BoardLink::moved(Board& board) {
  console_seen_ = board.uart_sent(0);
  const std::string& out = board.uart_output(0);
  const size_t keep = std::min(out.size(), Exchange::kConsoleKept);
  ex_.console_replace(std::string_view(out).substr(out.size() - keep));
  trace_pending_.clear();
  board_signal_values(board.signals(), scratch_);
  std::copy(scratch_.begin(), scratch_.begin() + std::ptrdiff_t(std::min(scratch_.size(), trace_values_.size())),
            trace_values_.begin());
  const auto sig = board.signals();
  keys_ = sig.keys;
  buttons_[0] = sig.button_left;
  buttons_[1] = sig.button_right;
  releases_.clear();
  look(board, Clock::now(), true);
}

void BoardLink::save_state(Board& board, FileReply& reply) {
  try {
    const std::vector<uint8_t> file = board.save_state();
    reply.give(std::string(file.begin(), file.end()));
  } catch (const vboard::board::BoardError& e) {
    reply.give("", e.what());
  }
}

// The session as a recording: the history's start, its inputs up to the
// board's moment, and that moment as the end.
void BoardLink::save_session(Board& board, FileReply& reply) {
  if (!history_) return reply.give("", "no history is kept (--no-history): there is no session to save");
  try {
    std::vector<std::pair<std::string, std::string>> options = session_options_;
    const std::vector<uint8_t> start = history_->start_state();
    for (auto& [k, v] : options)
      if (k == "start_ps") v = std::to_string(history_->start_time());
    std::vector<record::Entry> inputs;
    const auto& kept = history_->inputs();
    for (size_t i = 0; i < history_->had_inputs(); ++i) inputs.push_back({kept[i].cycle, kept[i].time, kept[i].pc, kept[i].input});
    reply.give(record::session_bytes(options, start, inputs, board.cycles(), board.now(), board.cpu().reg(15)));
  } catch (const std::exception& e) {
    reply.give("", e.what());
  }
}

void BoardLink::held(Board& board, bool holding) {
  if (holding == held_) return;
  held_ = holding;
  auto now = Clock::now();
  // The time the debugger held the board is not owed to the pacing.
  if (!holding && running_) pacer_.start(speed_, board.now(), now);
  look(board, now, true);
}

void BoardLink::detach(Board& board) {
  running_ = false;
  ended_ = true;
  look(board, Clock::now(), true);
}

void BoardLink::look(Board& board, Clock::time_point now, bool force) {
  View v = shown_;
  v.time = board.now();
  v.led_left = board.led(Button::Left);
  v.led_right = board.led(Button::Right);
  v.segments = board.segments();
  v.running = running_ && !held_ && !in_past_;
  v.timeline.on = history_ != nullptr;
  if (history_) {
    v.timeline.start = history_->start_time();
    v.timeline.end = std::max(frontier_time_, v.timeline.start);
    v.timeline.past = in_past_;
  }
  v.debugger = held_;
  if (ended_) v.ended = "the run has ended";
  v.speed = speed_;
  v.resets = resets_;
  v.console_in = console_in_;
  v.keys = keys_;
  v.button_left = buttons_[0];
  v.button_right = buttons_[1];
  v.reset_at = reset_at_;
  v.reset_sent = reset_sent_;
  bool changed = v.led_left != shown_.led_left || v.led_right != shown_.led_right || v.segments != shown_.segments;

  // The board keeps only the latest of UART0's output; its count says how
  // much of that is new.
  const std::string& out = board.uart_output(0);
  const uint64_t sent = board.uart_sent(0);
  const size_t fresh_bytes = size_t(std::min<uint64_t>(sent - console_seen_, out.size()));
  std::string_view fresh = std::string_view(out).substr(out.size() - fresh_bytes);
  console_seen_ = sent;
  v.console_sent = sent;
  changed = changed || !fresh.empty();
  ex_.console_waiting(board.uart_input_waiting(0));

  // Any change seen now may have been due as early as the last look.
  double lag = last_look_ == Clock::time_point{} ? 0 : ms(now - last_look_) + behind_ms_;
  if (force || now - last_lcd_look_ >= kLcdEvery) {
    std::vector<uint8_t> frame = board.lcd_frame();
    frame.resize(size_t(kWidth) * kHeight);
    if (!v.lcd || frame != *v.lcd) {
      v.lcd_base64 = std::make_shared<const std::string>(base64_packed(frame));
      v.lcd = std::make_shared<const std::vector<uint8_t>>(std::move(frame));
      ++v.lcd_seq;
      if (!legend_.screens.empty() && v.font) v.screen = legend_.screen_for(*v.lcd, *v.font);
      changed = true;
      lag = last_lcd_look_ == Clock::time_point{} ? 0 : ms(now - last_lcd_look_) + lcd_behind_ms_;
    }
    last_lcd_look_ = now;
    lcd_behind_ms_ = ms(pacer_.behind(board.now(), now));
  }
  behind_ms_ = ms(pacer_.behind(board.now(), now));
  last_look_ = now;
  if (!changed && !force && now - last_publish_ < kRefresh) return;

  auto stats = board.stats();
  samples_.push_back({now, stats.virtual_time, stats.skipped});
  while (samples_.size() > 2 && now - samples_[1].host >= kWindow) samples_.pop_front();
  const Sample& first = samples_.front();
  double host_s = std::chrono::duration<double>(now - first.host).count();
  Picos dv = stats.virtual_time - first.time;
  v.rtf = host_s > 0 ? double(dv) / 1e12 / host_s : 0;
  v.load = dv ? 1.0 - double(stats.skipped - first.skipped) / double(dv) : shown_.load;
  v.lag_ms = speed_ && running_ && !held_ ? lag : 0;
  v.published_ms =
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch()).count();
  last_publish_ = now;
  ex_.trace_append(trace_pending_);
  ex_.publish(v, fresh);
  shown_ = std::move(v);
}

}  // namespace ev40::ui
