#pragma once
// The page's HTTP server: the compiled-in assets, the JSON API and the
// stream of board views (server-sent events). It runs on threads of its
// own and reaches the board only through the Exchange.

#include <cstdint>
#include <memory>
#include <string>

#include "ev40/ui/exchange.h"

namespace ev40::ui {

class Server {
 public:
  // Binds host:port; unless `exact`, the next free port of the following
  // 19 is taken when that one is in use; port 0 takes any free one. Throws
  // std::runtime_error with a one-line message when it cannot bind.
  Server(Exchange& exchange, const std::string& host, uint16_t port, bool exact);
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
