#include "ev40/ui/server.h"

#include <arpa/inet.h>
#include <httplib.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <nlohmann/json.hpp>

#include <atomic>
#include <cctype>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <list>
#include <mutex>
#include <set>
#include <stdexcept>
#include <thread>

#include "ev40/lcd_text.h"
#include "ev40/png_writer.h"
#include "ev40/ui/api.h"
#include "ev40/ui/assets.h"

namespace ev40::ui {
namespace {

using namespace std::chrono_literals;

constexpr int kWidth = 320, kHeight = 240;
// A new stream starts with this much of the console's history.
constexpr uint64_t kConsoleHistory = 16 * 1024;
// A stream's largest console event, and how often an idle stream speaks.
constexpr size_t kConsoleChunk = 16 * 1024;
constexpr auto kKeepAlive = 15s;
// A stream's trace: changes per event, and per wake-up of the stream (the
// rest follow at the next one).
constexpr size_t kTraceChunk = 4096;
constexpr size_t kTracePerWake = 16384;
// Ports tried after the one asked for, when that one is taken.
constexpr int kPortsTried = 20;

using Clock = std::chrono::steady_clock;

// The connection a server thread is serving, and whether the connection
// that thread is given is to be turned away (the pool is full).
class Connection;
thread_local Connection* t_connection = nullptr;
thread_local bool t_turn_away = false;

// Connection threads: up to kMaxThreads, started as they are needed;
// connections that find them all busy wait in a queue of kMaxWaiting, and
// one that finds the queue full too is answered 503 at once. A page's
// stream holds its thread for as long as the page is open, so streams are
// capped lower (kMaxStreams) and leave threads for the requests.
class Pool : public httplib::TaskQueue {
 public:
  explicit Pool(std::atomic<bool>& stuck) : stuck_(stuck) {}

  void enqueue(std::function<void()> fn) override {
    State& s = *st_;
    std::unique_lock lock(s.m);
    // Threads idle or still starting take queued connections first: the
    // queue holds kMaxWaiting beyond them (a burst that comes before the
    // threads it started are up is not turned away).
    const size_t waiting = s.queue.size(), takers = s.idle + s.starting;
    const bool spawn = takers <= waiting && s.threads.size() < kMaxThreads;
    if (!s.stopping && (spawn || waiting < takers + kMaxWaiting)) {
      s.queue.push_back(std::move(fn));
      if (spawn) {
        s.threads.emplace_back([st = st_] { work(*st); });
        ++s.starting;  // (the thread counts it down under the lock held here)
      }
      s.cv.notify_one();
      return;
    }
    lock.unlock();
    // On the accepting thread: it answers and closes, and does not wait.
    t_turn_away = true;
    fn();
    t_turn_away = false;
  }

  // Every connection has been cut by now (Server::stop), so the threads end
  // at once; any that has not within the deadline is left behind (with the
  // state it uses, and the server: `stuck`) rather than hold up the exit.
  void shutdown() override {
    State& s = *st_;
    std::unique_lock lock(s.m);
    s.stopping = true;
    s.cv.notify_all();
    bool done = s.done_cv.wait_for(lock, kShutdownDeadline, [&] { return s.running == 0; });
    auto threads = std::move(s.threads);
    lock.unlock();
    for (auto& t : threads) {
      if (done) t.join();
      else t.detach();
    }
    if (!done) stuck_ = true;
  }

 private:
  struct State {
    std::mutex m;
    std::condition_variable cv, done_cv;
    std::deque<std::function<void()>> queue;
    std::list<std::thread> threads;
    size_t idle = 0, running = 0, starting = 0;
    bool stopping = false;
  };

  // A connection still waiting at a stop is served too: the server turns
  // it away at once then.
  static void work(State& s) {
    std::unique_lock lock(s.m);
    --s.starting;
    ++s.running;
    for (;;) {
      ++s.idle;
      s.cv.wait(lock, [&] { return s.stopping || !s.queue.empty(); });
      --s.idle;
      if (s.queue.empty()) break;
      auto fn = std::move(s.queue.front());
      s.queue.pop_front();
      lock.unlock();
      fn();
      lock.lock();
    }
    --s.running;
    s.done_cv.notify_all();
  }

  std::shared_ptr<State> st_ = std::make_shared<State>();
  std::atomic<bool>& stuck_;
};

// One connection, as httplib reads and writes it: its own stream (the
// library's is not exported) so that a request has a deadline as a whole.
// httplib's read timeout starts again with every byte, and a client that
// trickled its headers would hold a thread for ever.
class Connection : public httplib::Stream {
 public:
  Connection(socket_t fd, int read_ms, int write_ms) : fd_(fd), read_ms_(read_ms), write_ms_(write_ms) {}

  // A request begins: it must be in by the deadline, and no larger than
  // kMaxRequest (httplib bounds each header line, but not their number).
  void begin() {
    deadline_ = Clock::now() + kRequestDeadline;
    request_bytes_ = 0;
    in_headers_ = true;
    line_pos_ = 0;
  }
  // It is in (a handler has it).
  void arrived() {
    deadline_.reset();
    request_bytes_ = 0;
  }
  // No more requests on this connection after the answer now being made.
  void last() { last_ = true; }
  bool is_last() const { return last_; }

  bool is_readable() const override { return wait(POLLIN, read_ms_, true); }
  bool is_writable() const override { return wait(POLLOUT, write_ms_, false); }

  ssize_t read(char* ptr, size_t size) override {
    if (off_ == len_) {
      if (!is_readable()) return -1;
      ssize_t n;
      do n = ::recv(fd_, buf_, sizeof buf_, 0);
      while (n < 0 && errno == EINTR);
      if (n <= 0) return n;
      off_ = 0;
      len_ = size_t(n);
    }
    size_t n = std::min(size, len_ - off_);
    if (deadline_ && (request_bytes_ += n) > kMaxRequest) return -1;
    for (size_t i = off_; in_headers_ && i < off_ + n; ++i) header_byte(buf_[i]);
    std::memcpy(ptr, buf_ + off_, n);
    off_ += n;
    return ssize_t(n);
  }

  ssize_t write(const char* ptr, size_t size) override {
    if (!is_writable()) return -1;
    ssize_t n;
    do n = ::send(fd_, ptr, size, MSG_NOSIGNAL | MSG_DONTWAIT);
    while (n < 0 && errno == EINTR);
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) n = 0;
    return n;
  }

  void get_remote_ip_and_port(std::string& ip, int& port) const override { address(false, ip, port); }
  void get_local_ip_and_port(std::string& ip, int& port) const override { address(true, ip, port); }
  socket_t socket() const override { return fd_; }

  // Bytes of the next request already here, or arriving within `ms`.
  bool ready(int ms) const { return off_ < len_ || wait(POLLIN, ms, false); }

 private:
  // Range is ignored, and must not even be parsed: httplib reads it with a
  // regular expression that takes megabytes for a header of thousands of
  // ranges. A header line that starts with "Range" becomes "Rangx..." on
  // its way in, before httplib has seen its fifth byte.
  void header_byte(char& c) {
    if (c == '\n') {
      if (line_pos_ == 0 || (line_pos_ == 1 && line_cr_)) in_headers_ = false;  // the empty line
      line_pos_ = 0;
      line_range_ = true;
      return;
    }
    line_cr_ = line_pos_ == 0 && c == '\r';
    if (line_range_ && line_pos_ < 5) {
      line_range_ = std::tolower(static_cast<unsigned char>(c)) == "range"[line_pos_];
      if (line_range_ && line_pos_ == 4) c = 'x';
    }
    if (line_pos_ < 5) ++line_pos_;
  }

  // Polls for `events` for up to `ms`, and, for a read, not past the
  // request's deadline.
  bool wait(short events, int ms, bool reading) const {
    auto until = Clock::now() + std::chrono::milliseconds(ms);
    if (reading && deadline_ && *deadline_ < until) until = *deadline_;
    for (;;) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - Clock::now()).count();
      if (left < 0) return false;
      pollfd p{fd_, events, 0};
      int r = ::poll(&p, 1, int(left));
      if (r > 0) return (p.revents & (events | POLLHUP | POLLERR)) != 0;
      if (r == 0 || errno != EINTR) return false;
    }
  }

  void address(bool local, std::string& ip, int& port) const {
    sockaddr_storage a{};
    socklen_t len = sizeof a;
    int r = local ? ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len)
                  : ::getpeername(fd_, reinterpret_cast<sockaddr*>(&a), &len);
    char text[INET6_ADDRSTRLEN] = "";
    port = 0;
    if (r == 0 && a.ss_family == AF_INET) {
      auto* v4 = reinterpret_cast<sockaddr_in*>(&a);
      inet_ntop(AF_INET, &v4->sin_addr, text, sizeof text);
      port = ntohs(v4->sin_port);
    } else if (r == 0 && a.ss_family == AF_INET6) {
      auto* v6 = reinterpret_cast<sockaddr_in6*>(&a);
      inet_ntop(AF_INET6, &v6->sin6_addr, text, sizeof text);
      port = ntohs(v6->sin6_port);
    }
    ip = text;
  }

  socket_t fd_;
  int read_ms_, write_ms_;
  std::optional<Clock::time_point> deadline_;
  size_t request_bytes_ = 0;
  bool last_ = false;
  bool in_headers_ = false, line_range_ = true, line_cr_ = false;
  size_t line_pos_ = 0;
  char buf_[4096];
  size_t off_ = 0, len_ = 0;
};

// httplib's server, with the loop over a connection's requests its own
// (httplib's is not exported): every connection is known, so that a stop
// can cut them all whatever their clients do.
class Http : public httplib::Server {
 public:
  // The request on this thread's connection has arrived whole.
  static void arrived() {
    if (t_connection) t_connection->arrived();
  }
  // The answer being made is this connection's last: a refused client
  // does not keep a thread waiting for its next request.
  static void last() {
    if (t_connection) t_connection->last();
  }

  // At a stop: every connection's socket is shut, so that no thread waits
  // on one; later connections are turned away.
  void cut_all() {
    std::lock_guard lock(m_);
    stopping_ = true;
    for (socket_t fd : live_) ::shutdown(fd, SHUT_RDWR);
  }

  std::atomic<bool> stuck{false};  // a connection thread outlived the stop

  // httplib listens with a backlog of 5: a burst of connections (a page
  // opening, a reconnect of many tabs) would see SYNs dropped and retried
  // a second later. Listening again on a bound socket only sets the backlog.
  void widen_backlog() {
    if (svr_sock_ != INVALID_SOCKET) ::listen(svr_sock_, kBacklog);
  }

 private:
  bool process_and_close_socket(socket_t sock) override {
    bool away = t_turn_away;
    {
      std::lock_guard lock(m_);
      away = away || stopping_;
      if (!away) live_.insert(sock);
    }
    if (away) {
      turn_away(sock);
      return false;
    }
    Connection conn(sock, int(read_timeout_sec_ * 1000 + read_timeout_usec_ / 1000),
                    int(write_timeout_sec_ * 1000 + write_timeout_usec_ / 1000));
    bool ok = false;
    t_connection = &conn;
    for (size_t left = keep_alive_max_count_; left > 0 && svr_sock_ != INVALID_SOCKET; --left) {
      if (!conn.ready(int(keep_alive_timeout_sec_ * 1000))) break;
      conn.begin();
      bool closed = false;
      ok = process_request(conn, left == 1, closed, nullptr);
      if (!ok || closed || conn.is_last()) break;
    }
    t_connection = nullptr;
    {
      // Forgotten before it is closed: a cut never meets a reused number.
      std::lock_guard lock(m_);
      live_.erase(sock);
    }
    ::shutdown(sock, SHUT_RDWR);
    ::close(sock);
    return ok;
  }

  // A 503 without waiting for anything: what fits in the socket's buffer
  // now is sent, the rest of the request is not read.
  static void turn_away(socket_t sock) {
    static const std::string kBusy = [] {
      std::string body = R"({"error":"too many connections"})";
      return "HTTP/1.1 503 Service Unavailable\r\nContent-Type: application/json\r\nContent-Length: " +
             std::to_string(body.size()) + "\r\nRetry-After: 1\r\nConnection: close\r\n\r\n" + body;
    }();
    [[maybe_unused]] ssize_t n = ::send(sock, kBusy.data(), kBusy.size(), MSG_DONTWAIT | MSG_NOSIGNAL);
    ::shutdown(sock, SHUT_WR);
    char sink[4096];
    while (::recv(sock, sink, sizeof sink, MSG_DONTWAIT) > 0) {
    }
    ::close(sock);
  }

  std::mutex m_;
  std::set<socket_t> live_;
  bool stopping_ = false;
};

void refuse(httplib::Response& res, int status, const std::string& why) {
  res.status = status;
  res.set_content(nlohmann::json{{"error", why}}.dump(), "application/json");
}

// Only a JSON body may change the board: a page of another site can send a
// form or plain text to 127.0.0.1 without asking, but not JSON.
bool json_body(const httplib::Request& req, httplib::Response& res) {
  std::string type = req.get_header_value("Content-Type");
  if (type.substr(0, type.find(';')) != "application/json") {
    refuse(res, 415, "send application/json");
    return false;
  }
  return true;
}

std::optional<uint64_t> parse_u64(const std::string& s) {
  if (s.empty() || s.size() > 19 || s.find_first_not_of("0123456789") != std::string::npos) return std::nullopt;
  return std::stoull(s);
}

// One stream's events from a view, after the ones it has sent.
struct Stream {
  uint64_t seq = 0;
  uint64_t lcd_seq = ~uint64_t(0);
  uint64_t console = 0;
  uint64_t trace = ~uint64_t(0);
  uint64_t resets = 0;
  uint64_t console_epoch = 0;
  bool started = false;
};

// A value in JSON: a number while a double holds it exactly, else a string.
void json_value(std::string& out, uint64_t v) {
  if (v <= (uint64_t(1) << 53)) out += std::to_string(v);
  else out += '"' + std::to_string(v) + '"';
}

// The trace's head and new changes as `trace_head` and `trace` events. Times
// are picoseconds in strings: a double cannot hold every one.
void trace_events(std::string& out, Stream& s, const Exchange& ex) {
  std::vector<TraceChange> changes;
  TraceHead head;
  for (size_t sent = 0; sent < kTracePerWake;) {
    const uint64_t from = s.trace;
    if (!ex.trace_since(s.trace, kTraceChunk, changes, &head)) return;
    if (head.signals_json) {
      out += "event: trace_head\ndata: {\"signals\":" + *head.signals_json + ",\"time\":\"" + std::to_string(head.time) +
             "\",\"first\":" + std::to_string(head.first) + ",\"values\":[";
      for (size_t i = 0; i < head.values.size(); ++i) {
        if (i) out += ',';
        json_value(out, head.values[i]);
      }
      out += "]}\n\n";
      head = {};
      continue;
    }
    if (changes.empty()) return;
    out += "event: trace\ndata: {\"from\":" + std::to_string(from) + ",\"changes\":[";
    for (size_t i = 0; i < changes.size(); ++i) {
      out += i ? ",[\"" : "[\"";
      out += std::to_string(changes[i].t) + "\"," + std::to_string(changes[i].id) + ',';
      json_value(out, changes[i].v);
      out += ']';
    }
    out += "]}\n\n";
    sent += changes.size();
  }
}

std::string events(Stream& s, const View& v, const Exchange& ex) {
  std::string out;
  if (!s.started) {
    s.started = true;
    s.console = v.console_end > kConsoleHistory ? v.console_end - kConsoleHistory : 0;
    s.resets = v.resets;  // the baseline: resets before the stream are not marked
    s.console_epoch = v.console_epoch;
    out += "retry: 1000\n\n";
  }
  if (v.lcd_base64 && v.lcd_seq != s.lcd_seq) {
    s.lcd_seq = v.lcd_seq;
    out += "event: lcd\ndata: {\"seq\":" + std::to_string(v.lcd_seq) + ",\"t\":" + std::to_string(v.published_ms) +
           ",\"lag\":" + std::to_string(v.lag_ms) + ",\"pixels\":\"" + *v.lcd_base64 + "\"}\n\n";
  }
  // A reset is marked where it falls among the console's bytes: those before
  // it, the mark, then those after (the new run's start-up report).
  auto console_to = [&](uint64_t end) {
    while (s.console < end) {
      std::string bytes = ex.console_since(s.console, std::min<uint64_t>(kConsoleChunk, end - s.console), v.console_epoch);
      if (bytes.empty()) break;
      out += "event: console\ndata: " + nlohmann::json(latin1_to_utf8(bytes)).dump() + "\n\n";
    }
  };
  if (v.console_epoch != s.console_epoch) {
    // The board moved in time: the console shows its output at the new moment.
    s.console_epoch = v.console_epoch;
    s.console = v.console_end > kConsoleHistory ? v.console_end - kConsoleHistory : 0;
    std::string text;
    for (std::string bytes; s.console < v.console_end; text += bytes) {
      bytes = ex.console_since(s.console, std::min<uint64_t>(kConsoleChunk, v.console_end - s.console), v.console_epoch);
      if (bytes.empty()) break;
    }
    s.console = v.console_end;
    s.resets = v.resets;
    out += "event: console_reset\ndata: " + nlohmann::json(latin1_to_utf8(text)).dump() + "\n\n";
  }
  if (v.resets > s.resets) {
    console_to(std::max(s.console, v.reset_console));
    s.resets = v.resets;
    out += "event: reset\ndata: {\"at\":" + nlohmann::json(double(v.reset_at) / 1e12).dump() + "}\n\n";
  }
  console_to(v.console_end);
  trace_events(out, s, ex);
  out += "event: view\ndata: " + view_json(v) + "\n\n";
  s.seq = v.seq;
  return out;
}

}  // namespace

namespace {

bool port_part(std::string_view rest) {
  if (rest.empty()) return true;
  rest.remove_prefix(1);
  return rest.size() >= 1 && rest.size() <= 5 && rest.find_first_not_of("0123456789") == std::string_view::npos &&
         std::stoul(std::string(rest)) <= 65535;
}

// An IP address literal: a dotted quad (inet_pton takes exactly four decimal
// octets 0..255) or an IPv6 address; the bytes and the family.
struct Ip {
  int family = 0;
  unsigned char bytes[16] = {};
  bool operator==(const Ip& o) const {
    return family == o.family && std::memcmp(bytes, o.bytes, family == AF_INET ? 4 : 16) == 0;
  }
};

std::optional<Ip> ip_literal(const std::string& text, int family) {
  Ip ip;
  ip.family = family;
  if (inet_pton(family, text.c_str(), ip.bytes) != 1) return std::nullopt;
  return ip;
}

bool is_loopback(const Ip& ip) {
  static const unsigned char kV6[16] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
  return ip.family == AF_INET ? ip.bytes[0] == 127 : std::memcmp(ip.bytes, kV6, 16) == 0;
}

bool is_any(const Ip& ip) {
  static const unsigned char kZero[16] = {};
  return std::memcmp(ip.bytes, kZero, ip.family == AF_INET ? 4 : 16) == 0;
}

}  // namespace

// In time that does not depend on where the two differ.
bool same_secret(std::string_view a, std::string_view b) {
  const size_t n = std::max(a.size(), b.size());
  unsigned diff = a.size() != b.size();
  for (size_t i = 0; i < n; ++i) {
    unsigned char x = i < a.size() ? static_cast<unsigned char>(a[i]) : 0;
    unsigned char y = i < b.size() ? static_cast<unsigned char>(b[i]) : 0;
    diff |= unsigned(x ^ y);
  }
  return diff == 0;
}

// The Host header names this machine's loopback (`localhost`, a dotted quad
// in 127.0.0.0/8, `[::1]`), or, on another listen address, that address
// (any address literal on 0.0.0.0 or ::), with an optional numeric port.
// A page of another site that has its name resolve to one of these
// addresses (DNS rebinding) sends its own name, and is refused.
bool host_allowed(std::string_view host, const std::string& listen) {
  std::optional<Ip> ip;
  std::string_view rest;
  if (host.starts_with('[')) {
    size_t close = host.find(']');
    if (close == std::string_view::npos) return false;
    ip = ip_literal(std::string(host.substr(1, close - 1)), AF_INET6);
    rest = host.substr(close + 1);
  } else {
    size_t colon = host.find(':');
    std::string name(host.substr(0, colon));
    rest = colon == std::string_view::npos ? std::string_view() : host.substr(colon);
    if (!port_part(rest)) return false;
    if (name.size() == 9 && strncasecmp(name.c_str(), "localhost", 9) == 0) return true;
    ip = ip_literal(name, AF_INET);
  }
  if (!ip || !port_part(rest)) return false;
  if (is_loopback(*ip)) return true;
  auto own = ip_literal(listen, AF_INET);
  if (!own) own = ip_literal(listen, AF_INET6);
  if (!own || loopback_address(listen)) return false;
  // On :: the board may be reached at any of the machine's addresses, of
  // either family; on 0.0.0.0 at any IPv4 one.
  if (is_any(*own)) return own->family == AF_INET6 || ip->family == AF_INET;
  return *ip == *own;
}

bool loopback_address(const std::string& addr) {
  auto ip = ip_literal(addr, AF_INET);
  if (!ip) ip = ip_literal(addr, AF_INET6);
  return ip && is_loopback(*ip);
}

struct Server::Impl {
  Exchange& ex;
  Http http;
  std::thread thread;
  std::string host;
  int port = 0;
  std::atomic<size_t> streams{0};
  std::atomic<size_t> files{0};  // file requests waiting for the board
  std::string token;  // empty: none asked

  explicit Impl(Exchange& e) : ex(e) {}
  bool carries_token(const httplib::Request& req) const;
  void routes();
};

// The token in an `Authorization: Bearer` header or the page's cookie.
bool Server::Impl::carries_token(const httplib::Request& req) const {
  bool ok = false;
  const std::string auth = req.get_header_value("Authorization");
  if (auth.starts_with("Bearer ")) ok = same_secret(std::string_view(auth).substr(7), token);
  for (size_t i = 0, n = req.get_header_value_count("Cookie"); i < n; ++i) {
    const std::string cookies = req.get_header_value("Cookie", i);
    std::string_view all = cookies;
    while (!all.empty()) {
      size_t end = std::min(all.find(';'), all.size());
      std::string_view pair = all.substr(0, end);
      while (pair.starts_with(' ')) pair.remove_prefix(1);
      if (pair.starts_with("ev40_token=")) ok = same_secret(pair.substr(11), token) || ok;
      all.remove_prefix(std::min(end + 1, all.size()));
    }
  }
  return ok;
}

void Server::Impl::routes() {
  http.new_task_queue = [this] { return new Pool(http.stuck); };
  // SO_REUSEADDR alone: a port another program listens on stays taken.
  http.set_socket_options([](socket_t sock) {
    int yes = 1;
    ::setsockopt(sock, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
  });
  http.set_payload_max_length(kMaxBody);
  http.set_read_timeout(5s);
  http.set_write_timeout(5s);
  // A page posts every key edge: one connection serves many of them.
  http.set_keep_alive_max_count(1000);
  http.set_keep_alive_timeout(5);
  http.set_default_headers({
      {"Cache-Control", "no-store"},
      {"Accept-Ranges", "none"},
      {"X-Content-Type-Options", "nosniff"},
      {"Content-Security-Policy",
       "default-src 'none'; script-src 'self'; style-src 'self'; img-src 'self' data:; connect-src 'self'"},
  });
  http.set_error_handler([](const httplib::Request&, httplib::Response& res) {
    if (res.body.empty())
      res.set_content(nlohmann::json{{"error", "HTTP " + std::to_string(res.status)}}.dump(), "application/json");
  });
  http.set_pre_routing_handler([this](const httplib::Request& req, httplib::Response& res) {
    // Range is ignored: the files are small, and httplib would build one
    // multipart answer of the whole file for each range asked for. The
    // header does not reach httplib by its name (Connection::header_byte);
    // and should ranges be parsed all the same, the request is httplib's own
    // non-const object, and this is the one place to drop them before an
    // answer is built from them.
    const_cast<httplib::Request&>(req).ranges.clear();
    if (req.get_header_value_count("Host") != 1 || !host_allowed(req.get_header_value("Host"), host)) {
      refuse(res, 403, loopback_address(host) ? "use 127.0.0.1 or localhost" : "use " + host + " or 127.0.0.1");
      return httplib::Server::HandlerResponse::Handled;
    }
    if (token.empty() || carries_token(req)) return httplib::Server::HandlerResponse::Unhandled;
    // The first visit, /?token=TOKEN: the browser keeps it as a cookie that
    // goes only to this server, and the address bar loses it.
    if (req.path == "/" && req.params.size() == 1 && req.has_param("token") &&
        same_secret(req.get_param_value("token"), token)) {
      res.status = 303;
      res.set_header("Location", "/");
      res.set_header("Set-Cookie", "ev40_token=" + token + "; Path=/; HttpOnly; SameSite=Strict");
      return httplib::Server::HandlerResponse::Handled;
    }
    refuse(res, 401, "this board asks for its token: open /?token=TOKEN once, or send Authorization: Bearer TOKEN");
    return httplib::Server::HandlerResponse::Handled;
  });
  http.set_exception_handler([](const httplib::Request&, httplib::Response& res, std::exception_ptr) {
    refuse(res, 500, "internal error");
  });

  http.Get("/api/state", [this](const httplib::Request& req, httplib::Response& res) {
    Http::arrived();
    View v = ex.view();
    uint64_t from = v.console_end > 4096 ? v.console_end - 4096 : 0;
    if (req.has_param("console_from")) {
      auto f = parse_u64(req.get_param_value("console_from"));
      if (!f || req.params.size() != 1) return refuse(res, 400, "console_from must be a byte count");
      from = *f;
    } else if (!req.params.empty()) {
      return refuse(res, 400, "unknown parameter");
    }
    std::string text = ex.console_since(from, kConsoleChunk);
    uint64_t start = from - text.size();
    res.set_content(state_json(v, start, text, from), "application/json");
  });

  http.Get("/api/lcd\\.png", [this](const httplib::Request& req, httplib::Response& res) {
    Http::arrived();
    if (!req.params.empty()) return refuse(res, 400, "unknown parameter");
    View v = ex.view();
    std::vector<uint8_t> blank;
    const auto& frame = v.lcd ? *v.lcd : (blank.assign(size_t(kWidth) * kHeight, 0), blank);
    res.set_header("X-Lcd-Seq", std::to_string(v.lcd_seq));
    res.set_content(encode_lcd_png(frame, kWidth, kHeight), "image/png");
  });

  // The text the character cells from (x, y) on show, read against the
  // image's own font as `expect lcd` reads it.
  http.Get("/api/lcd/text", [this](const httplib::Request& req, httplib::Response& res) {
    Http::arrived();
    uint64_t f[4] = {0, 0, 1, 0};
    const char* names[4] = {"x", "y", "n", "x2"};
    size_t known = 0;
    for (int i = 0; i < 4; ++i) {
      if (!req.has_param(names[i])) continue;
      auto n = parse_u64(req.get_param_value(names[i]));
      if (!n || req.get_param_value_count(names[i]) != 1) return refuse(res, 400, std::string(names[i]) + " must be a number");
      f[i] = *n;
      ++known;
    }
    if (known != req.params.size() || !req.has_param("x") || !req.has_param("y"))
      return refuse(res, 400, "give x, y and optionally n (cells) and x2=1");
    const uint64_t cw = f[3] ? 16 : 8, ch = f[3] ? 32 : 16;
    if (f[3] > 1 || f[2] < 1 || f[0] >= kWidth || f[1] + ch > kHeight || f[2] > (kWidth - f[0]) / cw)
      return refuse(res, 400, "the cells must lie on the 320x240 screen");
    View v = ex.view();
    if (!v.font) return refuse(res, 409, "the image has no 4096-byte font symbol");
    std::vector<uint8_t> blank(size_t(kWidth) * kHeight, 0);
    LcdText text(v.lcd ? *v.lcd : blank, *v.font);
    std::string read = text.read(int(f[0]), int(f[1]), size_t(f[2]), f[3] == 1);
    res.set_content(nlohmann::json{{"text", latin1_to_utf8(read)}, {"lcd_seq", v.lcd_seq}}.dump(), "application/json");
  });

  // The image's keypad legend, as checked when the run started.
  http.Get("/api/legend", [this](const httplib::Request& req, httplib::Response& res) {
    if (!req.params.empty()) return refuse(res, 400, "unknown parameter");
    res.set_content(ex.legend(), "application/json");
  });

  http.Get("/api/events", [this](const httplib::Request&, httplib::Response& res) {
    Http::arrived();
    if (streams.fetch_add(1) >= kMaxStreams) {
      --streams;
      Http::last();
      res.set_header("Connection", "close");
      res.set_header("Retry-After", "5");
      return refuse(res, 503, "too many streams: at most " + std::to_string(kMaxStreams));
    }
    // Its slot is given back when the provider goes, however the stream ends.
    struct Slot {
      explicit Slot(std::atomic<size_t>& count) : n(count) {}
      ~Slot() { --n; }
      std::atomic<size_t>& n;
    };
    auto stream = std::make_shared<Stream>();
    auto slot = std::make_shared<Slot>(streams);
    res.set_chunked_content_provider("text/event-stream", [this, stream, slot](size_t, httplib::DataSink& sink) {
      std::optional<View> v = stream->started ? ex.wait_view(stream->seq, kKeepAlive) : std::optional(ex.view());
      if (!v) {
        sink.done();
        return true;
      }
      std::string out = v->seq == stream->seq && stream->started ? ": still here\n\n" : events(*stream, *v, ex);
      return sink.write(out.data(), out.size());
    });
  });

  auto post = [this](Parsed (*parse)(std::string_view)) {
    return [this, parse](const httplib::Request& req, httplib::Response& res) {
      Http::arrived();
      if (!json_body(req, res)) return;
      if (!req.params.empty()) return refuse(res, 400, "unknown parameter");
      Parsed p = parse(req.body);
      if (auto* why = std::get_if<std::string>(&p)) return refuse(res, 400, *why);
      switch (ex.post_all(std::get<std::vector<Command>>(std::move(p)))) {
        case Exchange::Posted::Ok: break;
        case Exchange::Posted::Closed: return refuse(res, 409, "the run has ended");
        case Exchange::Posted::Full: return refuse(res, 429, "too many inputs waiting");
        case Exchange::Posted::ConsoleFull:
          return refuse(res, 429, "the console's input is full: at most " + std::to_string(Exchange::kConsoleWaiting) +
                                      " bytes wait for the board");
      }
      res.status = 202;
      res.set_content("{\"ok\":true}", "application/json");
    };
  };
  http.Post("/api/input", post(parse_input));
  http.Post("/api/control", post(parse_control));
  http.Post("/api/timeline", [this, post](const httplib::Request& req, httplib::Response& res) {
    // The board cannot move in time under the debugger's feet.
    if (ex.view().debugger) {
      Http::arrived();
      return refuse(res, 409, "a debugger holds the board: its history is the debugger's (reverse-continue)");
    }
    post(parse_timeline)(req, res);
  });

  // Files the board thread makes: the moment's state, the session so far.
  auto file = [this](Command::Kind kind, const char* type, const char* ext) {
    return [this, kind, type, ext](const httplib::Request& req, httplib::Response& res) {
      Http::arrived();
      if (!req.params.empty()) return refuse(res, 400, "unknown parameter");
      if (files.fetch_add(1) >= kMaxFiles) {
        --files;
        return refuse(res, 429, "a file is being made: at most " + std::to_string(kMaxFiles) + " at once");
      }
      struct Slot {
        std::atomic<size_t>& n;
        ~Slot() { --n; }
      } slot{files};
      Command c;
      c.kind = kind;
      c.reply = std::make_shared<FileReply>();
      auto reply = c.reply;
      switch (ex.post(std::move(c))) {
        case Exchange::Posted::Ok: break;
        case Exchange::Posted::Closed: return refuse(res, 409, "the run has ended");
        default: return refuse(res, 429, "too many inputs waiting");
      }
      // In short waits, so that the end of the run is seen at once.
      const auto deadline = Clock::now() + kFileDeadline;
      std::unique_lock lock(reply->m);
      while (!reply->done && Clock::now() < deadline && !ex.closed()) reply->cv.wait_for(lock, 100ms);
      if (!reply->done)
        return refuse(res, ex.closed() ? 409 : 503,
                      ex.closed() ? "the run has ended" : "the board did not answer in time (a debugger may hold it)");
      if (!reply->error.empty()) return refuse(res, 409, reply->error);
      const View v = ex.view();
      char name[64];
      std::snprintf(name, sizeof name, "ev40-%.3fs.%s", double(v.time) / 1e12, ext);
      res.set_header("Content-Disposition", std::string("attachment; filename=\"") + name + "\"");
      res.set_content(std::move(reply->body), type);
    };
  };
  http.Get("/api/state\\.ev40state", file(Command::Kind::SaveState, "application/octet-stream", "ev40state"));
  http.Get("/api/session\\.ev40rec", file(Command::Kind::SaveSession, "application/octet-stream", "ev40rec"));

  // Everything else: a compiled-in asset, the wrong method, or nothing.
  auto is_api = [](const std::string& path) {
    return path == "/api/state" || path == "/api/events" || path == "/api/lcd.png" || path == "/api/lcd/text" || path == "/api/legend" ||
           path == "/api/input" || path == "/api/control" || path == "/api/timeline" || path == "/api/state.ev40state" ||
           path == "/api/session.ev40rec";
  };
  http.Get(".*", [is_api](const httplib::Request& req, httplib::Response& res) {
    Http::arrived();
    for (const Asset& a : assets()) {
      if (req.path == a.path) {
        if (!req.params.empty()) return refuse(res, 400, "unknown parameter");
        res.set_content(a.body.data(), a.body.size(), std::string(a.type).c_str());
        return;
      }
    }
    if (is_api(req.path)) {
      res.set_header("Allow", "POST");
      return refuse(res, 405, "use POST");
    }
    refuse(res, 404, "no such page");
  });
  http.Post(".*", [is_api](const httplib::Request& req, httplib::Response& res) {
    Http::arrived();
    bool known = is_api(req.path);
    for (const Asset& a : assets()) known = known || req.path == a.path;
    if (!known) return refuse(res, 404, "no such page");
    res.set_header("Allow", "GET");
    refuse(res, 405, "use GET");
  });
}

Server::Server(Exchange& exchange, const std::string& host, uint16_t port, bool exact, std::string token)
    : impl_(std::make_unique<Impl>(exchange)) {
  impl_->routes();
  impl_->host = host;
  impl_->token = std::move(token);
  auto& http = impl_->http;
  if (port == 0) {
    impl_->port = http.bind_to_any_port(host);
    if (impl_->port <= 0) impl_->port = 0;
  } else {
    int last = exact ? port : std::min(65535, port + kPortsTried - 1);
    for (int p = port; p <= last && !impl_->port; ++p)
      if (http.bind_to_port(host, p)) impl_->port = p;
  }
  if (impl_->port) http.widen_backlog();
  if (!impl_->port) {
    std::string where = host.find(':') != std::string::npos ? "[" + host + "]" : host;
    throw std::runtime_error("cannot listen on " + where + ":" + std::to_string(port) +
                             (exact || port == 0 ? "" : " (nor on the next " + std::to_string(kPortsTried - 1) + " ports)"));
  }
}

Server::~Server() {
  stop();
  // A connection thread that outlived the stop still uses the server: it
  // is left to the process's exit.
  if (impl_->http.stuck) static_cast<void>(impl_.release());
}

void Server::start() {
  impl_->thread = std::thread([this] { impl_->http.listen_after_bind(); });
}

void Server::stop() {
  if (!impl_->thread.joinable()) return;
  // A stop before the thread is listening would be lost.
  for (int i = 0; i < 1000 && !impl_->http.is_running(); ++i) std::this_thread::sleep_for(1ms);
  // The exchange is closed: each stream sends its last view (the one that
  // says the run ended) and ends, unless its client does not read.
  for (auto t0 = Clock::now(); impl_->streams > 0 && Clock::now() - t0 < kStreamsGrace;)
    std::this_thread::sleep_for(5ms);
  // Every connection is cut, whatever its client does, so that no thread
  // waits on one; the pool waits for its threads kShutdownDeadline at most.
  impl_->http.cut_all();
  impl_->http.stop();
  impl_->thread.join();
}

std::string Server::url() const {
  const std::string& h = impl_->host;
  std::string shown = h == "0.0.0.0" ? "127.0.0.1" : h == "::" ? "[::1]" : h.find(':') != std::string::npos ? "[" + h + "]" : h;
  return "http://" + shown + ":" + std::to_string(impl_->port) + "/";
}

}  // namespace ev40::ui
