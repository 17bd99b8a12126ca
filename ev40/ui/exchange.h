#pragma once
// The small locked exchange between the board's thread and the web server's
// threads. The board is not thread-safe, so only the board thread touches it:
// it takes the commands the server posted, and publishes what the board
// shows as a View that any number of page streams copy. Nothing else is
// shared.

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "vboard/soc/scheduler.h"

namespace ev40::ui {

using vboard::soc::Picos;

// A file the board thread makes for a request (a state, a session), handed
// back to the server's thread that waits for it.
struct FileReply {
  std::mutex m;
  std::condition_variable cv;
  bool done = false;
  std::string body;   // the file
  std::string error;  // or why there is none
  void give(std::string b, std::string e = "") {
    {
      std::lock_guard lock(m);
      body = std::move(b);
      error = std::move(e);
      done = true;
    }
    cv.notify_all();
  }
};

// What a user (the page or a script through the API) asks of the board.
struct Command {
  enum class Kind { Key, Button, Console, Run, Speed, Reset, Seek, Resume, SaveState, SaveSession };
  enum class Edge { Down, Up, Press };
  Kind kind = Kind::Key;
  unsigned code = 0;  // Key: scancode 0..15; Button: 0 left, 1 right; Speed: times real time, 0 max
  Edge edge = Edge::Down;
  Picos hold = 0;     // Press: virtual time held
  bool run = true;    // Run: run (true) or pause
  std::string text;   // Console: bytes for UART0's receiver
  Picos at = 0;       // Seek: the moment (kNever: the newest, where the board left off)
  std::shared_ptr<FileReply> reply;  // SaveState, SaveSession
};

// The board's history as the page's timeline shows it.
struct Timeline {
  bool on = false;       // a history is kept
  Picos start = 0, end = 0;  // the first moment it holds and the newest
  bool past = false;     // the board is at an earlier moment than the newest
};

// What the board shows, as of one moment of the board thread.
struct View {
  uint64_t seq = 0;  // counts publications
  Picos time = 0;
  bool led_left = false, led_right = false;
  uint8_t segments = 0xff;
  bool running = true;
  bool debugger = false;    // a debugger holds the board (it is not running then)
  unsigned speed = 1;       // 0: as fast as possible
  double rtf = 0;           // virtual seconds per host second, lately
  double load = 0;          // share of virtual time lately that was not idle
  uint64_t resets = 0;      // board resets from the page
  uint64_t lcd_seq = 0;     // counts changes of the frame
  std::shared_ptr<const std::vector<uint8_t>> lcd;  // 320x240 grey levels, 0 white .. 15 black
  std::shared_ptr<const std::string> lcd_base64;    // the same, two pixels a byte (high nibble first), base64
  int64_t published_ms = 0; // host wall clock at publication (ms since 1970), for the page's latency figure
  double lag_ms = 0;        // how long before publication the newest change may already have been due
  uint64_t console_end = 0; // UART0 bytes sent since power-on
  uint64_t console_in = 0;  // bytes given to UART0's receiver from the page or the API
  uint16_t keys = 0;        // keypad keys held, bit n for scancode n
  bool button_left = false, button_right = false;  // push buttons held
  std::shared_ptr<const std::vector<uint8_t>> font;  // the image's 4096-byte `font`, if it has one
  std::string ended;        // why the run ended; empty while it runs
  Picos reset_at = 0;       // virtual time of the last reset from the page or the API
  uint64_t reset_sent = 0;  // UART0's count of bytes sent since power-on at that reset
  uint64_t console_sent = 0;  // and at this publication (console_end less what the board dropped)
  uint64_t reset_console = 0;  // the console position of the last reset (set by publish)
  int screen = -1;          // the legend's screen the LCD shows, -1 none
  Timeline timeline;
  uint64_t console_epoch = 0;  // counts the times the console's bytes were replaced (a move in time)
};

// One change of a traced signal or watched variable, at the board's time.
struct TraceChange {
  Picos t;
  uint32_t id;  // index into the trace's signals
  uint64_t v;
};

// Where a stream's trace starts: the signals, and their values at `time`
// (before the change numbered `first`).
struct TraceHead {
  std::shared_ptr<const std::string> signals_json;
  std::vector<uint64_t> values;
  Picos time = 0;
  uint64_t first = 0;
};

class Exchange {
 public:
  static constexpr size_t kMaxQueued = 1024;       // commands not yet taken
  static constexpr size_t kConsoleKept = 64 * 1024;
  // Console bytes given but not yet received by UART0 (queued here or
  // waiting at the UART, which takes them at its baud rate, and not at all
  // while the board is paused).
  static constexpr size_t kConsoleWaiting = 16 * 1024;
  static constexpr size_t kTraceKept = 128 * 1024;  // changes of the trace

  // ---- server side
  enum class Posted { Ok, Closed, Full, ConsoleFull };
  // Nothing is queued unless Ok.
  Posted post(Command c);
  // All or none.
  Posted post_all(std::vector<Command> cs);
  // Waits until a View newer than `seen` is published, the exchange closes
  // or `timeout` passes; returns the newest View (nullopt once closed and
  // the newest has been seen).
  std::optional<View> wait_view(uint64_t seen, std::chrono::milliseconds timeout);
  View view() const;
  // UART0 output from byte `from` on (at most `max` bytes); `from` moves to
  // where the returned bytes end. Bytes older than the kept tail are skipped.
  // With `epoch`, nothing unless the console's bytes are still those of that epoch.
  std::string console_since(uint64_t& from, size_t max, uint64_t epoch = ~uint64_t(0)) const;
  bool closed() const;
  // The trace's changes from number `from` on (at most `max`); `from` moves
  // past them. A `from` older than the kept changes (or ~0, a new stream)
  // gets the head to start from instead, with no changes, and `from` moves
  // to the head's first change. False when there is no trace.
  bool trace_since(uint64_t& from, size_t max, std::vector<TraceChange>& out, TraceHead* head) const;
  uint64_t trace_end() const;
  // The image's keypad legend for the page (JSON), set before serving.
  std::string legend() const;
  void set_legend(std::string json);

  // ---- board side
  std::vector<Command> take();
  // Waits until a command is posted, the exchange closes or `timeout` passes.
  void wait_command(std::chrono::milliseconds timeout);
  void publish(View v, std::string_view console_bytes);
  // How many console bytes UART0 has still to receive.
  void console_waiting(size_t bytes);
  // The trace's signals (a JSON array) and their values at `time`.
  void trace_begin(std::string signals_json, std::vector<uint64_t> values, Picos time);
  // Appends the changes (the oldest kept ones fold into the head) and empties `changes`.
  void trace_append(std::vector<TraceChange>& changes);
  // The board went back to `time` and goes on from there: the changes after
  // it go, and every stream starts again from the head. False (nothing
  // done) if the head is already past `time` (changes after it folded in).
  bool trace_cut(Picos time);
  // The board's console output is now `bytes` (the board moved in time):
  // streams replace what they showed.
  void console_replace(std::string_view bytes);
  // Ends every wait; later posts are refused.
  void close();

 private:
  mutable std::mutex m_;
  std::condition_variable view_cv_, command_cv_;
  std::deque<Command> queue_;
  size_t console_queued_ = 0;  // console bytes in queue_
  size_t console_board_ = 0;   // taken, and not yet received by UART0
  View view_;
  std::string console_;        // the kept tail of UART0's output
  uint64_t console_base_ = 0;  // its first byte's position
  bool closed_ = false;
  std::string legend_ = "{\"screens\":[]}";
  TraceHead trace_head_;               // no signals_json: no trace
  std::deque<TraceChange> trace_;      // changes numbered trace_head_.first on
  uint64_t console_epoch_ = 0;
};

}  // namespace ev40::ui
