/*
 * Passes commands to the board's thread and carries views, console bytes and trace changes back to
 * the page's readers, under the one mutex m_. Posted commands queue until take() empties the
 * queue; publish() stores a new view and wakes those in wait_view(). Console and trace are bounded
 * windows over numbered streams: a reader keeps its own position, and the window's base moves up
 * as old entries drop. close() refuses further posts and wakes both kinds of waiter.
 */
#include "ev40/ui/exchange.h"

#include <algorithm>

namespace ev40::ui {

Exchange::Posted Exchange::post(Command c) {
  std::vector<Command> one;
  one.push_back(std::move(c));
  return post_all(std::move(one));
}

// The batch is queued whole or not at all, since both limits are tested before the first push.
Exchange::Posted Exchange::post_all(std::vector<Command> cs) {
  {
    std::lock_guard lock(m_);
    if (closed_) return Posted::Closed;
    if (queue_.size() + cs.size() > kMaxQueued) return Posted::Full;
    size_t console = 0;
    for (const auto& c : cs)
      if (c.kind == Command::Kind::Console) console += c.text.size();
    // Console text counts from posting until the board has consumed it, in the queue or at the
    // board. A batch without console text passes even when that allowance is used up.
    if (console && console_queued_ + console_board_ + console > kConsoleWaiting) return Posted::ConsoleFull;
    console_queued_ += console;
    for (auto& c : cs) queue_.push_back(std::move(c));
  }
  command_cv_.notify_one();
  return Posted::Ok;
}

std::optional<View> Exchange::wait_view(uint64_t seen, std::chrono::milliseconds timeout) {
  std::unique_lock lock(m_);
  view_cv_.wait_for(lock, timeout, [&] { return closed_ || view_.seq != seen; });
  // Once closed, a stream still gets the last view (the one that says the
  // run ended) before it is told to stop.
  if (closed_ && view_.seq == seen) return std::nullopt;
  return view_;
}

View Exchange::view() const {
  std::lock_guard lock(m_);
  return view_;
}

// Positions count from the stream's start, not from the kept text: with base 1000 and 500 bytes
// kept, a `from` of 200 becomes 1000, and a max of 100 leaves it at 1100. An epoch of all ones
// matches any; another mismatch returns nothing and leaves `from` alone.
std::string Exchange::console_since(uint64_t& from, size_t max, uint64_t epoch) const {
  std::lock_guard lock(m_);
  if (epoch != ~uint64_t(0) && epoch != console_epoch_) return {};
  uint64_t end = console_base_ + console_.size();
  from = std::clamp(from, console_base_, end);
  size_t n = size_t(std::min<uint64_t>(end - from, max));
  std::string out = console_.substr(size_t(from - console_base_), n);
  from += n;
  return out;
}

bool Exchange::closed() const {
  std::lock_guard lock(m_);
  return closed_;
}

std::vector<Command> Exchange::take() {
  std::lock_guard lock(m_);
  std::vector<Command> out(std::make_move_iterator(queue_.begin()), std::make_move_iterator(queue_.end()));
  queue_.clear();
  // The taken bytes stay counted until console_waiting() overwrites this with the board's own
  // figure, so posts in between cannot exceed the limit.
  console_board_ += console_queued_;
  console_queued_ = 0;
  return out;
}

void Exchange::console_waiting(size_t bytes) {
  std::lock_guard lock(m_);
  console_board_ = bytes;
}

void Exchange::wait_command(std::chrono::milliseconds timeout) {
  std::unique_lock lock(m_);
  command_cv_.wait_for(lock, timeout, [&] { return closed_ || !queue_.empty(); });
}

void Exchange::publish(View v, std::string_view console_bytes) {
  {
    std::lock_guard lock(m_);
    console_.append(console_bytes);
    if (console_.size() > kConsoleKept) {
      size_t drop = console_.size() - kConsoleKept;
      console_.erase(0, drop);
      console_base_ += drop;
    }
    v.seq = view_.seq + 1;
    v.console_end = console_base_ + console_.size();
    v.console_epoch = console_epoch_;
    // The reset's place among the bytes, counted back from the newest.
    const uint64_t after = v.console_sent - std::min(v.console_sent, v.reset_sent);
    // With 500 bytes sent, 420 of them before the reset, and console_end at 300, the reset falls
    // at 220; it stops at 0 if more bytes followed than the stream has numbered.
    v.reset_console = v.console_end - std::min(v.console_end, after);
    view_ = std::move(v);
  }
  view_cv_.notify_all();
}

bool Exchange::trace_since(uint64_t& from, size_t max, std::vector<TraceChange>& out, TraceHead* head) const {
  std::lock_guard lock(m_);
  out.clear();
  if (!trace_head_.signals_json) return false;
  const uint64_t first = trace_head_.first, end = first + trace_.size();
  // A reader outside the window gets the head and no changes, and continues from `first` on its
  // next call; `head` must not be null here. A `from` equal to `end` is merely up to date.
  if (from < first || from > end) {
    *head = trace_head_;
    from = first;
    return true;
  }
  size_t n = size_t(std::min<uint64_t>(end - from, max));
  auto it = trace_.begin() + std::ptrdiff_t(from - first);
  out.assign(it, it + std::ptrdiff_t(n));
  from += n;
  return true;
}

uint64_t Exchange::trace_end() const {
  std::lock_guard lock(m_);
  return trace_head_.first + trace_.size();
}

std::string Exchange::legend() const {
  std::lock_guard lock(m_);
  return legend_;
}

void Exchange::set_legend(std::string json) {
  std::lock_guard lock(m_);
  legend_ = std::move(json);
}

void Exchange::trace_begin(std::string signals_json, std::vector<uint64_t> values, Picos time) {
  std::lock_guard lock(m_);
  // Begun again, it is numbered past every number given out, so that each
  // stream starts again from the new head.
  const uint64_t first = trace_head_.signals_json ? trace_head_.first + trace_.size() + 1 : 0;
  trace_head_.signals_json = std::make_shared<const std::string>(std::move(signals_json));
  trace_head_.values = std::move(values);
  trace_head_.time = time;
  trace_head_.first = first;
  trace_.clear();
}

void Exchange::trace_append(std::vector<TraceChange>& changes) {
  {
    std::lock_guard lock(m_);
    if (trace_head_.signals_json) {
      for (const TraceChange& c : changes) trace_.push_back(c);
      while (trace_.size() > kTraceKept) {
        const TraceChange& c = trace_.front();
        // The dropped change is folded into the starting values, so the head plus the remaining
        // changes still gives the same signals.
        if (c.id < trace_head_.values.size()) trace_head_.values[c.id] = c.v;
        trace_head_.time = c.t;
        ++trace_head_.first;
        trace_.pop_front();
      }
    }
  }
  // The caller's batch is emptied even when no trace has begun and nothing was stored.
  changes.clear();
}

bool Exchange::trace_cut(Picos time) {
  std::lock_guard lock(m_);
  // Changes up to the head's time are already folded into its values, so an earlier moment cannot
  // be rebuilt; the caller must begin the trace again.
  if (trace_head_.time > time) return false;
  const uint64_t end = trace_head_.first + trace_.size();
  while (!trace_.empty() && trace_.back().t > time) trace_.pop_back();
  // Numbered anew past every number given out: each stream sees it is
  // behind the head and starts again from it.
  trace_head_.first = end + 1;
  return true;
}

void Exchange::console_replace(std::string_view bytes) {
  std::lock_guard lock(m_);
  // The new text is numbered from the old end, so positions never run backwards; the new epoch
  // keeps readers of the old text from continuing into it.
  console_base_ += console_.size();
  console_.assign(bytes.size() > kConsoleKept ? bytes.substr(bytes.size() - kConsoleKept) : bytes);
  ++console_epoch_;
}

void Exchange::close() {
  {
    std::lock_guard lock(m_);
    closed_ = true;
  }
  view_cv_.notify_all();
  command_cv_.notify_all();
}

}  // namespace ev40::ui
