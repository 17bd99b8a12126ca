#pragma once
// A GDB remote-protocol server for the virtual board, on 127.0.0.1.
//
// One client at a time, for the whole run. The server never runs the board
// by itself: the front end's loop (the headless runner, or the web page's
// paced loop) asks it, so the same server works with either:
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
// go (a page's own pause) calls poll() between its waits.
//
// run_for() stops early at a breakpoint, a watchpoint or the client's Ctrl-C
// and then holding() is true until the client continues; it returns the
// board's own reasons to stop (exit, halt) as board.run_for() does. A
// front end that shows a pause button shows holding() as paused.
//
// Everything runs on the caller's thread; the socket is polled between
// slices, never from another thread.

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "vboard/board/board.h"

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

  // Waits for the client; the board is held stopped until the client
  // continues it. Returns false if `cancel` became non-zero first (checked
  // every 100 ms), e.g. a signal handler's flag.
  bool accept_client(const volatile int& cancel);

  // The client holds the board stopped.
  bool holding() const { return state_ == State::Stopped; }
  // The client killed the run (`kill`): the front end ends it.
  bool killed() const { return state_ == State::Killed; }
  // A client is connected (false after detach or a dropped connection).
  bool connected() const { return fd_ >= 0; }

  // Serves the client's packets for up to timeout_ms (returns sooner when
  // the client resumes the board).
  void serve(int timeout_ms);

  // Looks at the socket without blocking: for a front end's loop that
  // runs nothing for a while (the page paused), so that the client's Ctrl-C
  // is answered at once.
  void poll();

  // Runs the board for up to `duration` of virtual time, watching the
  // client's Ctrl-C. Breakpoints, watchpoints and Ctrl-C end it early with
  // RunEnd::Duration and holding() true.
  // With `cond`, as board.run_until(cond, duration): ends with
  // RunEnd::Condition once it holds.
  RunResult run_for(Picos duration, const std::function<bool()>* cond = nullptr);

  // The run ended for the front end's own reasons (its --for, a script's
  // stop): tells the client the program is gone.
  void run_ended(int status);

 private:
  enum class State { Stopped, Running, Detached, Killed };
  struct Watch {
    uint32_t addr, len;
    int type;  // 2 write, 3 read, 4 access (the Z packet's type)
  };

  bool read_input(int timeout_ms);  // false: the connection is gone
  void drop_client();
  void process_input();
  void send_packet(const std::string& payload);
  void handle(const std::string& packet);
  std::string dispatch(const std::string& packet, bool& reply);
  std::string read_registers() const;
  std::string read_memory(uint32_t addr, uint32_t len) const;
  bool write_memory(uint32_t addr, const std::vector<uint8_t>& bytes);
  std::string breakpoint(char op, const std::string& args);
  std::string monitor(const std::string& command);
  std::string features(const std::string& args) const;
  std::string resume(char action, const std::string& addr, bool& reply);
  std::string step_once();
  // Sets state_ and returns the stop reply for why the board stopped.
  std::string stopped_because(const RunResult& r, bool breakpoint_stop);
  std::string watch_reply() const;

  Board& board_;
  int listen_fd_ = -1, fd_ = -1;
  uint16_t port_ = 0;
  State state_ = State::Stopped;
  bool ack_ = true;
  std::string in_;           // bytes received, not yet taken apart
  std::string last_sent_;    // for a '-' (resend)
  std::string last_stop_ = "S05";
  std::vector<uint32_t> sw_breaks_, hw_breaks_;
  std::vector<Watch> watches_;
  bool interrupt_ = false;   // Ctrl-C seen while running
};

}  // namespace ev40
