// The page's server against clients that misbehave, over real sockets on
// 127.0.0.1 (no board: the exchange alone, as a paused board leaves it):
// the exact Host check, Range ignored, bounded streams, connections and
// console input, the request deadline, and a stop that comes whatever the
// clients do.

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "ev40/ui/assets.h"
#include "ev40/ui/server.h"

namespace ev40::ui {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

TEST(HostCheck, LoopbackNamesExactlyAndNothingThatStartsLikeThem) {
  struct Case {
    const char* host;
    bool loopback, on_lan, on_any;  // listening on 127.0.0.1, on 192.168.7.2, on 0.0.0.0
  };
  const Case cases[] = {
      {"localhost", true, true, true},
      {"localhost:8040", true, true, true},
      {"LocalHost:1", true, true, true},
      {"127.0.0.1", true, true, true},
      {"127.0.0.1:8040", true, true, true},
      {"127.255.3.4:65535", true, true, true},
      {"[::1]", true, true, true},
      {"[::1]:8040", true, true, true},
      {"[0:0:0:0:0:0:0:1]:80", true, true, true},
      {"192.168.7.2:8040", false, true, true},
      {"10.0.0.9", false, false, true},
      {"[fe80::1]:8040", false, false, false},
      {"127.attacker.example", false, false, false},
      {"127.0.0.1.attacker.example", false, false, false},
      {"127.0.0.1.attacker.example:8040", false, false, false},
      {"[::1]attacker.example", false, false, false},
      {"[::1].attacker.example:80", false, false, false},
      {"[::1", false, false, false},
      {"localhost.evil", false, false, false},
      {"localhost.", false, false, false},
      {"evil-localhost", false, false, false},
      {"192.168.7.2.attacker.example", false, false, false},
      {"", false, false, false},
      {":8040", false, false, false},
      {"127.0.0.1:", false, false, false},
      {"127.0.0.1:80x", false, false, false},
      {"127.0.0.1:99999", false, false, false},
      {"127.0.0.1:8040:8040", false, false, false},
      {"localhost:http", false, false, false},
      {"127.1", false, false, false},
      {"127.0.0.256", false, false, false},
      {"127.0.0.01", false, false, false},
      {"0x7f.0.0.1", false, false, false},
      {"127.0.0.1 ", false, false, false},
      {"[::ffff:127.0.0.1]", false, false, false},
      {"board.example:8040", false, false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.host);
    EXPECT_EQ(host_allowed(c.host, "127.0.0.1"), c.loopback);
    EXPECT_EQ(host_allowed(c.host, "::1"), c.loopback);
    EXPECT_EQ(host_allowed(c.host, "192.168.7.2"), c.on_lan);
    EXPECT_EQ(host_allowed(c.host, "0.0.0.0"), c.on_any);
  }
  EXPECT_TRUE(host_allowed("[fe80::1]:8040", "fe80::1"));
  EXPECT_TRUE(host_allowed("[FE80::0:1]", "fe80::1"));
  EXPECT_TRUE(host_allowed("[fe80::1]", "::"));
  EXPECT_TRUE(host_allowed("10.0.0.9", "::"));
  EXPECT_FALSE(host_allowed("[fe80::2]", "fe80::1"));
  EXPECT_FALSE(host_allowed("[fe80::1]", "0.0.0.0"));
}

// A client socket on the server's port.
class Client {
 public:
  explicit Client(int port) {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(uint16_t(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ok_ = ::connect(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
  }
  ~Client() { ::close(fd_); }
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  bool ok() const { return ok_; }
  bool send(const std::string& s) { return ::send(fd_, s.data(), s.size(), MSG_NOSIGNAL) == ssize_t(s.size()); }
  // What arrives until the server closes, `stop` is seen, or `wait` passes.
  std::string read(Clock::duration wait, const std::string& stop = "") {
    auto until = Clock::now() + wait;
    std::string got;
    while (stop.empty() || got.find(stop) == std::string::npos) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - Clock::now()).count();
      pollfd p{fd_, POLLIN, 0};
      if (left <= 0 || ::poll(&p, 1, int(left)) <= 0) break;
      char buf[65536];
      ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
      if (n <= 0) {
        closed_ = true;
        break;
      }
      got.append(buf, size_t(n));
    }
    return got;
  }
  bool closed() const { return closed_; }

 private:
  int fd_ = -1;
  bool ok_ = false, closed_ = false;
};

int status_of(const std::string& reply) {
  if (reply.rfind("HTTP/1.1 ", 0) != 0 || reply.size() < 12) return 0;
  return std::stoi(reply.substr(9, 3));
}

std::string get(const std::string& path, const std::string& host = "127.0.0.1", const std::string& more = "") {
  return "GET " + path + " HTTP/1.1\r\nHost: " + host + "\r\n" + more + "Connection: close\r\n\r\n";
}

std::string post_console(size_t bytes) {
  std::string body = "{\"console\":\"" + std::string(bytes, 'x') + "\"}";
  return "POST /api/input HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/json\r\nContent-Length: " +
         std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n" + body;
}

class ServerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    server_ = std::make_unique<Server>(exchange_, "127.0.0.1", 0, false);
    server_->start();
    std::string url = server_->url();
    port_ = std::stoi(url.substr(url.rfind(':') + 1));
  }
  void TearDown() override { stop(); }
  void stop() {
    exchange_.close();
    if (server_) server_->stop();
  }
  std::string ask(const std::string& request) {
    Client c(port_);
    EXPECT_TRUE(c.ok());
    c.send(request);
    return c.read(5s);
  }

  Exchange exchange_;
  std::unique_ptr<Server> server_;
  int port_ = 0;
};

TEST_F(ServerTest, OnlyLoopbackNamesReachTheBoard) {
  const std::pair<std::string, int> cases[] = {
      {get("/api/state"), 200},
      {get("/api/state", "localhost:" + std::to_string(port_)), 200},
      {get("/api/state", "[::1]:" + std::to_string(port_)), 200},
      {get("/api/state", "127.attacker.example"), 403},
      {get("/api/state", "127.0.0.1.attacker.example"), 403},
      {get("/api/state", "[::1]attacker.example"), 403},
      {get("/api/state", "localhost.evil"), 403},
      {get("/api/state", ""), 403},
      {"GET /api/state HTTP/1.1\r\nConnection: close\r\n\r\n", 403},
      {"GET /api/state HTTP/1.1\r\nHost: 127.0.0.1\r\nHost: evil.example\r\nConnection: close\r\n\r\n", 403},
      {"POST /api/control HTTP/1.1\r\nHost: 127.0.0.1.attacker.example\r\nContent-Type: application/json\r\n"
       "Content-Length: 14\r\nConnection: close\r\n\r\n{\"reset\":true}",
       403},
      {"POST /api/control HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/json\r\n"
       "Content-Length: 14\r\nConnection: close\r\n\r\n{\"reset\":true}",
       202},
  };
  for (const auto& [request, status] : cases) {
    SCOPED_TRACE(request.substr(0, 60));
    EXPECT_EQ(status_of(ask(request)), status);
  }
  // Only the one good control reached the exchange.
  EXPECT_EQ(exchange_.take().size(), 1u);
}

// A Range of thousands of parts would be answered with as many copies of
// the file; it is ignored, and every answer is the whole file.
TEST_F(ServerTest, RangesAreIgnored) {
  std::string_view js;
  for (const Asset& a : assets())
    if (a.path == "/app.js") js = a.body;
  ASSERT_FALSE(js.empty());
  std::string many = "Range: bytes=0-";
  while (many.size() < 7000) many += ",0-";
  for (const std::string& range : {many, std::string("Range: bytes=0-,5-9"), std::string("Range: bytes=0-9"),
                                    std::string("range: bytes=0-,0-"), std::string("RANGE: bytes=3-4")}) {
    SCOPED_TRACE(range.substr(0, 30));
    Client c(port_);
    c.send(get("/app.js", "127.0.0.1", range + "\r\n"));
    std::string reply = c.read(5s);
    EXPECT_EQ(status_of(reply), 200);
    EXPECT_EQ(reply.find("multipart"), std::string::npos);
    size_t body = reply.find("\r\n\r\n");
    ASSERT_NE(body, std::string::npos);
    EXPECT_EQ(reply.substr(body + 4), js);
  }
}

TEST_F(ServerTest, ConsoleInputWaitingIsBounded) {
  const size_t n = Exchange::kConsoleWaiting / 1024;
  for (size_t i = 0; i < n; ++i) ASSERT_EQ(status_of(ask(post_console(1024))), 202) << i;
  std::string full = ask(post_console(1));
  EXPECT_EQ(status_of(full), 429);
  EXPECT_NE(full.find("at most 16384 bytes"), std::string::npos) << full;
  // Taken by the board, the bytes still wait at the UART...
  EXPECT_EQ(exchange_.take().size(), n);
  EXPECT_EQ(status_of(ask(post_console(1))), 429);
  // ...until it has received some of them.
  exchange_.console_waiting(Exchange::kConsoleWaiting - 1024);
  EXPECT_EQ(status_of(ask(post_console(1024))), 202);
  EXPECT_EQ(status_of(ask(post_console(1))), 429);
  // Keys are not held back by a full console.
  EXPECT_EQ(status_of(ask("POST /api/input HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/json\r\n"
                          "Content-Length: 9\r\nConnection: close\r\n\r\n{\"key\":2}")),
            202);
}

// A download is made by the board's thread: the server's waits are
// bounded in number, the reply is the board's file, and the run's end
// answers a waiting one at once.
TEST_F(ServerTest, DownloadsWaitForTheBoardBoundedInNumber) {
  Client first(port_), second(port_);
  ASSERT_TRUE(first.ok() && second.ok());
  first.send(get("/api/state.ev40state"));
  second.send(get("/api/session.ev40rec"));
  // The board thread's side: the two commands, each with its reply.
  std::vector<Command> taken;
  for (auto end = Clock::now() + 5s; taken.size() < 2 && Clock::now() < end;) {
    for (auto& c : exchange_.take()) taken.push_back(std::move(c));
    std::this_thread::sleep_for(5ms);
  }
  ASSERT_EQ(taken.size(), 2u);
  // A third while both wait: refused at once.
  const std::string third = ask(get("/api/state.ev40state"));
  EXPECT_EQ(status_of(third), 429) << third;
  for (auto& c : taken) {
    ASSERT_TRUE(c.reply);
    if (c.kind == Command::Kind::SaveState) c.reply->give(std::string("EV40STAT\0\x01", 10));
    else EXPECT_EQ(c.kind, Command::Kind::SaveSession);
  }
  const std::string state = first.read(5s);
  EXPECT_EQ(status_of(state), 200) << state;
  EXPECT_NE(state.find("Content-Disposition: attachment; filename=\"ev40-0.000s.ev40state\""), std::string::npos) << state;
  EXPECT_EQ(state.substr(state.size() - 10), std::string("EV40STAT\0\x01", 10));
  // The session's reply never comes: the run ends, and it is told so.
  const auto t0 = Clock::now();
  exchange_.close();
  const std::string session = second.read(5s);
  EXPECT_EQ(status_of(session), 409) << session;
  EXPECT_LT(Clock::now() - t0, 1s);
}

TEST_F(ServerTest, StreamsAreCappedAndGiveTheirPlaceBack) {
  std::vector<std::unique_ptr<Client>> streams;
  for (size_t i = 0; i < kMaxStreams; ++i) {
    streams.push_back(std::make_unique<Client>(port_));
    streams.back()->send(get("/api/events"));
    ASSERT_EQ(status_of(streams.back()->read(5s, "event: view")), 200) << i;
  }
  std::string refused = ask(get("/api/events"));
  EXPECT_EQ(status_of(refused), 503);
  EXPECT_NE(refused.find("at most " + std::to_string(kMaxStreams)), std::string::npos) << refused;
  EXPECT_EQ(status_of(ask(get("/api/state"))), 200) << "requests still have threads";
  {
    // Refused, a client that would keep its connection does not keep a thread.
    Client kept(port_);
    kept.send("GET /api/events HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n");
    auto t0 = Clock::now();
    EXPECT_EQ(status_of(kept.read(3s)), 503);
    EXPECT_TRUE(kept.closed());
    EXPECT_LT(Clock::now() - t0, 1s);
  }
  streams.pop_back();
  // The closed stream's slot comes back once the server sees it gone (its
  // next write, at the latest the keep-alive comment 15 s on): a view makes
  // every stream write now.
  auto until = Clock::now() + 5s;
  int status = 0;
  while (status != 200 && Clock::now() < until) {
    exchange_.publish(View{}, "");
    std::this_thread::sleep_for(50ms);
    Client c(port_);
    c.send(get("/api/events"));
    status = status_of(c.read(2s, "\r\n\r\n"));
  }
  EXPECT_EQ(status, 200);
}

// Every thread held by a client that trickles its request and every place
// in the queue taken: the next connection is answered 503 at once. The
// clients come in a burst, faster than the threads they start are up: a
// thread still starting counts as one that will take a queued connection,
// so none of the burst is turned away (and the newcomer, accepted after
// them all, is).
TEST_F(ServerTest, ConnectionsAreCappedWithAQueue) {
  std::vector<std::unique_ptr<Client>> slow;
  for (size_t i = 0; i < kMaxThreads + kMaxWaiting; ++i) {
    slow.push_back(std::make_unique<Client>(port_));
    ASSERT_TRUE(slow.back()->ok());
    slow.back()->send("GET /api/state HTTP/1.1\r\n");
  }
  Client late(port_);
  late.send(get("/api/state"));
  auto asked = Clock::now();
  std::string reply = late.read(2s);
  EXPECT_EQ(status_of(reply), 503) << reply;
  EXPECT_NE(reply.find("too many connections"), std::string::npos) << reply;
  EXPECT_LT(Clock::now() - asked, 2s);
}

// Each header line is bounded by httplib, their number here: a request of
// many short headers is cut, and the server goes on.
TEST_F(ServerTest, ARequestIsBoundedAsAWhole) {
  std::string many;
  while (many.size() < 4 * kMaxRequest) many += "X-" + std::to_string(many.size()) + ": y\r\n";
  Client c(port_);
  c.send("GET /api/state HTTP/1.1\r\nHost: 127.0.0.1\r\n");
  c.send(many);
  c.send("Connection: close\r\n\r\n");
  std::string reply = c.read(5s);
  EXPECT_TRUE(c.closed());
  EXPECT_NE(status_of(reply), 200) << reply.substr(0, 200);
  std::string fits;
  while (fits.size() < kMaxRequest / 2) fits += "X-" + std::to_string(fits.size()) + ": y\r\n";
  EXPECT_EQ(status_of(ask(get("/api/state", "127.0.0.1", fits))), 200);
}

TEST_F(ServerTest, ARequestMustArriveWholeInTime) {
  Client c(port_);
  const std::string request = get("/api/state");
  auto t0 = Clock::now();
  size_t sent = 0;
  // One byte every 500 ms: each read is well within its timeout.
  while (sent < request.size() - 1 && Clock::now() - t0 < kRequestDeadline + 5s) {
    if (!c.send(request.substr(sent++, 1))) break;
    c.read(500ms);
    if (c.closed()) break;
  }
  auto took = Clock::now() - t0;
  EXPECT_TRUE(c.closed() || !c.send("x")) << "still open after " << sent << " bytes";
  EXPECT_GE(took, kRequestDeadline - 1s);
  EXPECT_LT(took, kRequestDeadline + 2s);
}

TEST(SameSecret, EqualOnlyWhenEveryByteAndTheLengthAre) {
  EXPECT_TRUE(same_secret("0123456789abcdef", "0123456789abcdef"));
  EXPECT_FALSE(same_secret("0123456789abcdef", "0123456789abcdeF"));
  EXPECT_FALSE(same_secret("0123456789abcdef", "0123456789abcde"));
  EXPECT_FALSE(same_secret("0123456789abcde", "0123456789abcdef"));
  EXPECT_FALSE(same_secret("", "0123456789abcdef"));
  EXPECT_FALSE(same_secret(std::string("0123456789abcdef\0", 17), "0123456789abcdef"));
}

// With a token, every request carries it (header or cookie); the first
// visit with ?token= sets the cookie. The Host check still comes first.
TEST(ServerToken, EveryRequestCarriesTheToken) {
  const std::string token = "s3cret-Token_0123.~";
  Exchange exchange;
  Server server(exchange, "127.0.0.1", 0, false, token);
  server.start();
  std::string url = server.url();
  const int port = std::stoi(url.substr(url.rfind(':') + 1));
  auto ask = [&](const std::string& request) {
    Client c(port);
    c.send(request);
    return c.read(5s);
  };
  const std::pair<std::string, int> cases[] = {
      {get("/api/state"), 401},
      {get("/"), 401},
      {get("/app.js"), 401},
      {get("/api/events"), 401},
      {get("/api/state", "127.0.0.1", "Authorization: Bearer " + token + "\r\n"), 200},
      {get("/api/state", "127.0.0.1", "Authorization: Bearer " + token + "x\r\n"), 401},
      {get("/api/state", "127.0.0.1", "Authorization: Bearer " + token.substr(1) + "\r\n"), 401},
      {get("/api/state", "127.0.0.1", "Authorization: Basic " + token + "\r\n"), 401},
      {get("/api/state", "127.0.0.1", "Cookie: a=b; ev40_token=" + token + "; c=d\r\n"), 200},
      {get("/api/state", "127.0.0.1", "Cookie: ev40_token=" + token + "0\r\n"), 401},
      {get("/api/state", "127.0.0.1", "Cookie: xev40_token=" + token + "\r\n"), 401},
      {get("/?token=" + token), 303},
      {get("/?token=" + token.substr(0, 10)), 401},
      {get("/api/state?token=" + token), 401},
      {get("/api/state", "evil.example", "Authorization: Bearer " + token + "\r\n"), 403},
      {"POST /api/control HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/json\r\n"
       "Content-Length: 14\r\nConnection: close\r\n\r\n{\"reset\":true}",
       401},
  };
  for (const auto& [request, status] : cases) {
    SCOPED_TRACE(request.substr(0, 90));
    std::string reply = ask(request);
    EXPECT_EQ(status_of(reply), status);
    if (status == 401) {
      EXPECT_EQ(reply.find(token), std::string::npos) << "the token is never told";
    }
  }
  std::string visit = ask(get("/?token=" + token));
  EXPECT_NE(visit.find("Set-Cookie: ev40_token=" + token + "; Path=/; HttpOnly; SameSite=Strict"), std::string::npos)
      << visit;
  EXPECT_NE(visit.find("Location: /\r\n"), std::string::npos) << visit;
  EXPECT_TRUE(exchange.take().empty());
  exchange.close();
  server.stop();
}

// Clients that trickle, streams that read nothing, connections that wait:
// a stop ends them all and returns within its deadline.
TEST_F(ServerTest, AStopComesWhateverTheClientsDo) {
  std::vector<std::unique_ptr<Client>> clients;
  for (int i = 0; i < 8; ++i) {
    clients.push_back(std::make_unique<Client>(port_));
    clients.back()->send("GET /api/state HTTP/1.1\r\nHost: 127.0.0.1\r\nX-Slow: ");
  }
  for (int i = 0; i < 8; ++i) {
    clients.push_back(std::make_unique<Client>(port_));
    clients.back()->send(get("/api/events"));
  }
  std::this_thread::sleep_for(300ms);
  auto t0 = Clock::now();
  stop();
  EXPECT_LT(Clock::now() - t0, kShutdownDeadline + 500ms);
  for (auto& c : clients) {
    c->read(2s);
    EXPECT_TRUE(c->closed());
  }
}

}  // namespace
}  // namespace ev40::ui
