#pragma once
// The page's HTTP server: the compiled-in assets, the JSON API and the
// stream of board views (server-sent events). It runs on threads of its
// own and reaches the board only through the Exchange.

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "ev40/ui/exchange.h"

namespace ev40::ui {

// The server's bounds (docs/web-ui.md says them too).
constexpr size_t kMaxThreads = 64;   // connection threads
constexpr size_t kMaxWaiting = 64;   // connections waiting for one; more are answered 503
constexpr size_t kMaxStreams = 32;   // event streams at once; more are answered 503
constexpr size_t kMaxFiles = 2;     // state and session downloads being made at once; more are answered 429
// How long a download waits for the board thread to make its file.
constexpr std::chrono::seconds kFileDeadline{10};
constexpr int kBacklog = 128;        // connections the kernel holds for accepting
// A request (headers and body) must arrive whole this long after the
// connection opens or the last answer on it; a later one is cut.
constexpr std::chrono::seconds kRequestDeadline{10};
// A request's size, its line, headers and body together (a body alone is
// at most kMaxBody); a larger one is cut.
constexpr size_t kMaxRequest = 32 * 1024;
// How long a stop lets the streams send their last view, and then how long
// it waits for the connection threads.
constexpr std::chrono::milliseconds kStreamsGrace{500};
constexpr std::chrono::seconds kShutdownDeadline{1};

// Whether a request's Host header may reach a server listening on `listen`
// (an address literal): loopback names always, and on another address that
// address (any address literal on 0.0.0.0 or ::). Exact: a name that only
// starts like one of them is refused.
bool host_allowed(std::string_view host, const std::string& listen);
bool loopback_address(const std::string& addr);
// Compares a secret in time that does not depend on its bytes.
bool same_secret(std::string_view a, std::string_view b);

class Server {
 public:
  // Binds host:port; unless `exact`, the next free port of the following
  // 19 is taken when that one is in use; port 0 takes any free one. Throws
  // std::runtime_error with a one-line message when it cannot bind.
  // A non-empty `token` must come with every request (see docs/web-ui.md).
  Server(Exchange& exchange, const std::string& host, uint16_t port, bool exact, std::string token = "");
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  void start();  // serves on a thread of its own
  void stop();   // ends every connection (close the exchange first) and the thread
  std::string url() const;

  struct Impl;

 private:
  std::unique_ptr<Impl> impl_;
};

}  // namespace ev40::ui
