#pragma once
// A GDB remote-protocol server for the virtual board, on 127.0.0.1.
//
// One client at a time, and one after another for the whole run: after a
// client leaves (detach, a dropped connection, GDB's exit) the board runs on
// and the next one may attach, which stops it where it is. A second client
// while one is attached gets an error packet naming the reason and is
// closed. The server never runs the board by itself: the front end's loop
// (the headless runner, or the web page's paced loop) asks it, so the same
// server works with either:
//
//   while (!done) {
//     if (gdb.holding()) {            // the client holds the board stopped:
//       gdb.serve(50);                // show it paused, virtual time stands
//       continue;                     // still; serve packets for up to 50 ms
//     }
//     RunResult r = gdb.run_for(step);  // instead of board.run_for(step)
//     ...
//   }
//
// A loop that runs nothing for a while although the client let the board
// go (a page's own pause, a board ahead of real time) calls poll() or
// idle(ms) between its waits.
//
// run_for() stops early at a breakpoint, a watchpoint or the client's Ctrl-C
// and then holding() is true until the client continues; it returns the
// board's own reasons to stop (exit, halt) as board.run_for() does. A
// front end that shows a pause button shows holding() as paused.
//
// Everything runs on the caller's thread; the sockets are polled between
// slices, never from another thread. No call blocks for long: a reply the
// client does not take within kSendTimeoutMs drops the client, and the
// cancel flag given to accept_client() (a signal handler's) ends any wait
// within 100 ms.

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "vboard/board/board.h"
#include "vboard/state/history.h"

namespace ev40 {

using vboard::board::Board;
using vboard::board::RunResult;
using vboard::soc::Picos;

class GdbServer {
 public:
  // Listens on 127.0.0.1:port (0: a free port, see port()). Throws
  // std::runtime_error when it cannot.
  GdbServer(Board& board, uint16_t port);
  ~GdbServer();
  GdbServer(const GdbServer&) = delete;
  GdbServer& operator=(const GdbServer&) = delete;

  uint16_t port() const { return port_; }

  // A reply that the client leaves unread this long drops the client.
  static constexpr int kSendTimeoutMs = 2000;

  // Waits for the first client; the board is held stopped until the client
  // continues it. Returns false if `cancel` became non-zero first (checked
  // every 100 ms), e.g. a signal handler's flag; the flag also cuts short
  // any later wait of the server (a reply the client does not take).
  bool accept_client(const volatile int& cancel);

  // The client holds the board stopped.
  bool holding() const { return state_ == State::Stopped; }
  // The client ended the run (`kill`, or `monitor quit`): the front end
  // ends it.
  bool killed() const { return state_ == State::Killed; }
  // How it was ended: "kill" or "monitor quit".
  const char* kill_reason() const { return quit_ ? "monitor quit" : "kill"; }
  // A client is connected (false after detach or a dropped connection).
  bool connected() const { return fd_ >= 0; }

  // Serves the client's packets for up to timeout_ms (returns sooner when
  // the client resumes the board).
  void serve(int timeout_ms);

  // Looks at the socket without blocking: for a front end's loop that
  // runs nothing for a while (the page paused), so that the client's Ctrl-C
  // is answered at once.
  void poll();
  // The same, waiting up to timeout_ms for the client (or a new one): for a
  // loop that waits for real time to catch up with the board.
  void idle(int timeout_ms);

  // Runs the board for up to `duration` of virtual time, watching the
  // client's Ctrl-C. Breakpoints, watchpoints and Ctrl-C end it early with
  // RunEnd::Duration and holding() true.
  // With `cond`, as board.run_until(cond, duration): ends with
  // RunEnd::Condition once it holds.
  RunResult run_for(Picos duration, const std::function<bool()>* cond = nullptr);

  // Running backwards (`bs`, `bc`) on the run's history (the board's input
  // hook is the caller's to set). Off until called.
  void use_history(vboard::state::History* history);
  vboard::state::History* history() { return history_; }

  // The run ended for the front end's own reasons (its --for, a script's
  // stop): tells the client the program is gone.
  void run_ended(int status);

 private:
  // Running: the client waits for a stop reply. FreeRunning: the board runs
  // after `monitor reset run` while the client believes it stopped; a stop
  // there is silent.
  enum class State { Stopped, Running, FreeRunning, Detached, Killed };
  struct Watch {
    uint32_t addr, len;
    int type;  // 2 write, 3 read, 4 access (the Z packet's type)
  };

  // Waits up to timeout_ms on the sockets: takes a new client (or refuses
  // one), reads the client's bytes. False: the connection is gone.
  bool read_input(int timeout_ms);
  void take_client(int fd);
  void refuse_client(int fd);
  void drain_refused(bool all);
  void drop_client(const char* why = nullptr);
  bool send_all(const char* data, size_t len);
  bool can_wake() const;
  // Power-on reset; false (why in reset_refused_) when the board has no
  // image to enter again (a state loaded without it).
  bool reset(bool halt);
  std::string reset_refused_;
  void process_input();
  void send_packet(const std::string& payload);
  void console(const std::string& text);
  void handle(const std::string& packet);
  std::string dispatch(const std::string& packet, bool& reply);
  std::string read_registers() const;
  std::string read_memory(uint32_t addr, uint32_t len) const;
  bool write_memory(uint32_t addr, const std::vector<uint8_t>& bytes);
  std::string breakpoint(char op, const std::string& args);
  std::string monitor(const std::string& command);
  std::string features(const std::string& args) const;
  std::string resume(char action, const std::string& addr, bool& reply);
  std::string step_once(bool& reply);
  // Sets state_ and returns the stop reply for why the board stopped.
  std::string stopped_because(const RunResult& r, bool breakpoint_stop);
  std::string watch_reply() const;
  // `bs` and `bc`: the stop reply.
  std::string reverse(char action);
  void debug_off();
  void debug_on();

  vboard::state::History* history_ = nullptr;  // the run's, which it outlives

  Board& board_;
  const volatile int* cancel_ = nullptr;
  int listen_fd_ = -1, fd_ = -1;
  struct Refused {
    int fd;
    int64_t until_ms;  // closed by then at the latest
    std::string seen;  // up to its first packet
    bool told = false;
  };
  std::vector<Refused> refused_;  // told why, closing (a few at most)
  unsigned refusals_ = 0;         // while this client is attached
  uint16_t port_ = 0;
  State state_ = State::Stopped;
  bool ack_ = true;
  std::string in_;           // bytes received, not yet taken apart
  std::string last_sent_;    // for a '-' (resend)
  std::string last_stop_ = "S05";
  std::vector<uint32_t> sw_breaks_, hw_breaks_;
  std::vector<Watch> watches_;
  bool interrupt_ = false;   // Ctrl-C seen while running
  bool step_on_wake_ = false;  // a step of a sleeping core: run to its wake-up
  bool extended_ = false;    // `target extended-remote` (the `!` packet)
  bool quit_ = false;        // `monitor quit`: end the run once answered
};

}  // namespace ev40
