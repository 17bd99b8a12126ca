#include "ev40/gdb/gdb_server.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <optional>
#include <stdexcept>

#include "ev40/report.h"
#include "ev40/text.h"
#include "vboard/cpu/arm7tdmi.h"
#include "vboard/cpu/bus.h"

namespace ev40 {
namespace {

using vboard::board::RunEnd;

// The largest packet the server takes or sends (payload bytes), as told in
// qSupported. A memory read answers at most half of it.
constexpr size_t kPacketSize = 0x4000;
// Virtual time between two looks at the socket while the board runs.
constexpr Picos kPollSlice = 10'000'000'000ull;  // 10 ms
constexpr unsigned kCpsrRegnum = 25;  // as in GDB's own ARM register numbering

// Registers r0..r15 and cpsr: GDB's org.gnu.gdb.arm.core feature.
const char kTargetXml[] = R"(<?xml version="1.0"?>
<!DOCTYPE target SYSTEM "gdb-target.dtd">
<target version="1.0">
  <architecture>arm</architecture>
  <feature name="org.gnu.gdb.arm.core">
    <reg name="r0" bitsize="32" type="uint32"/>
    <reg name="r1" bitsize="32" type="uint32"/>
    <reg name="r2" bitsize="32" type="uint32"/>
    <reg name="r3" bitsize="32" type="uint32"/>
    <reg name="r4" bitsize="32" type="uint32"/>
    <reg name="r5" bitsize="32" type="uint32"/>
    <reg name="r6" bitsize="32" type="uint32"/>
    <reg name="r7" bitsize="32" type="uint32"/>
    <reg name="r8" bitsize="32" type="uint32"/>
    <reg name="r9" bitsize="32" type="uint32"/>
    <reg name="r10" bitsize="32" type="uint32"/>
    <reg name="r11" bitsize="32" type="uint32"/>
    <reg name="r12" bitsize="32" type="uint32"/>
    <reg name="sp" bitsize="32" type="data_ptr"/>
    <reg name="lr" bitsize="32"/>
    <reg name="pc" bitsize="32" type="code_ptr"/>
    <reg name="cpsr" bitsize="32" regnum="25"/>
  </feature>
</target>
)";

int hex_digit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// A whole hex number of at most 8 digits.
std::optional<uint32_t> parse_hex(std::string_view s) {
  if (s.empty() || s.size() > 8) return std::nullopt;
  uint32_t v = 0;
  for (char c : s) {
    int d = hex_digit(c);
    if (d < 0) return std::nullopt;
    v = (v << 4) | uint32_t(d);
  }
  return v;
}

std::optional<std::vector<uint8_t>> parse_hex_bytes(std::string_view s) {
  if (s.size() % 2) return std::nullopt;
  std::vector<uint8_t> out;
  out.reserve(s.size() / 2);
  for (size_t i = 0; i < s.size(); i += 2) {
    int hi = hex_digit(s[i]), lo = hex_digit(s[i + 1]);
    if (hi < 0 || lo < 0) return std::nullopt;
    out.push_back(uint8_t(hi << 4 | lo));
  }
  return out;
}

void put_hex8(std::string& out, uint8_t b) {
  static const char kHex[] = "0123456789abcdef";
  out.push_back(kHex[b >> 4]);
  out.push_back(kHex[b & 15]);
}

// A register as GDB sends it: target byte order (little-endian).
void put_le32(std::string& out, uint32_t v) {
  for (int i = 0; i < 4; ++i) put_hex8(out, uint8_t(v >> (8 * i)));
}

std::optional<uint32_t> parse_le32(std::string_view s) {
  auto b = parse_hex_bytes(s);
  if (!b || b->size() != 4) return std::nullopt;
  return uint32_t((*b)[0]) | uint32_t((*b)[1]) << 8 | uint32_t((*b)[2]) << 16 | uint32_t((*b)[3]) << 24;
}

std::string hex_text(std::string_view text) {
  std::string out;
  for (char c : text) put_hex8(out, uint8_t(c));
  return out;
}

// "ADDR,LEN" with the rest after `end` (':' for M/X, nothing for m).
bool parse_addr_len(std::string_view s, uint32_t& addr, uint32_t& len) {
  size_t comma = s.find(',');
  if (comma == std::string_view::npos) return false;
  auto a = parse_hex(s.substr(0, comma));
  auto l = parse_hex(s.substr(comma + 1));
  if (!a || !l) return false;
  addr = *a;
  len = *l;
  return true;
}

constexpr const char* kError = "E01";

int64_t now_ms() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

// The interrupt controller's registers, read through the debug path.
constexpr uint32_t kIntcon = 0x01E00000, kIntmod = 0x01E00008, kIntmsk = 0x01E0000C;
constexpr uint32_t kIntSourceBits = 0x03ffffff, kIntGlobalMask = 1u << 26;
constexpr uint32_t kIntconFiqOff = 1u << 0, kIntconIrqOff = 1u << 1;

// Clients being told that another one is attached, at most this many.
constexpr size_t kMaxRefused = 4;

}  // namespace

GdbServer::GdbServer(Board& board, uint16_t port) : board_(board) {
  listen_fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (listen_fd_ < 0) throw std::runtime_error(std::string("gdb: socket: ") + std::strerror(errno));
  int one = 1;
  ::setsockopt(listen_fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::bind(listen_fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(listen_fd_, 4) != 0) {
    std::string why = std::strerror(errno);
    ::close(listen_fd_);
    throw std::runtime_error("gdb: cannot listen on 127.0.0.1:" + std::to_string(port) + ": " + why);
  }
  socklen_t n = sizeof a;
  ::getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&a), &n);
  port_ = ntohs(a.sin_port);
}

GdbServer::~GdbServer() {
  if (history_) history_->debug_off = history_->debug_on = nullptr;
  if (fd_ >= 0) ::close(fd_);
  drain_refused(true);
  if (listen_fd_ >= 0) ::close(listen_fd_);
}

bool GdbServer::accept_client(const volatile int& cancel) {
  cancel_ = &cancel;
  while (!cancel && fd_ < 0) read_input(100);
  return fd_ >= 0;
}

void GdbServer::take_client(int fd) {
  int one = 1;
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  fd_ = fd;
  // The board stops where it is for the new client.
  state_ = State::Stopped;
  ack_ = true;
  in_.clear();
  last_sent_.clear();
  last_stop_ = "S05";
  interrupt_ = step_on_wake_ = extended_ = false;
  refusals_ = 0;
}

// One client at a time: a second one is told why and closed. The reason is
// the answer to its first packet (GDB prints an "E." reply as the remote's
// failure; a packet before its first request it would drop unread).
void GdbServer::refuse_client(int fd) {
  // Said a few times per attached client, not once per connection of a
  // client that keeps trying.
  if (refusals_ < 3)
    std::fprintf(stderr, "ev40: gdb: refused a second client on 127.0.0.1:%u: one is attached%s\n", unsigned(port_),
                 refusals_ == 2 ? " (further refusals go unsaid)" : "");
  ++refusals_;
  if (refused_.size() >= kMaxRefused) {
    ::close(refused_.front().fd);
    refused_.erase(refused_.begin());
  }
  refused_.push_back({fd, now_ms() + 1000, {}, false});
}

// Answers a refused client's first packet and reads what else it sends
// until it closes (or its second is up): closing with unread bytes would
// reset the connection and lose the answer.
void GdbServer::drain_refused(bool all) {
  const int64_t now = now_ms();
  for (size_t i = 0; i < refused_.size();) {
    Refused& r = refused_[i];
    char buf[512];
    ssize_t n;
    while ((n = ::recv(r.fd, buf, sizeof buf, MSG_DONTWAIT)) > 0)
      if (!r.told && r.seen.size() < 1024) r.seen.append(buf, size_t(std::min<ssize_t>(n, 1024)));
    const bool gone = n == 0 || (n < 0 && errno != EAGAIN && errno != EINTR);
    size_t hash = r.seen.find('#', r.seen.find('$'));
    if (!r.told && !gone && r.seen.find('$') != std::string::npos && hash != std::string::npos &&
        hash + 3 <= r.seen.size()) {
      const std::string msg = "E.ev40: another debugger is attached to this board; detach it first";
      uint8_t sum = 0;
      for (char c : msg) sum = uint8_t(sum + uint8_t(c));
      std::string out = "+$" + msg + "#";
      put_hex8(out, sum);
      (void)!::send(r.fd, out.data(), out.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
      ::shutdown(r.fd, SHUT_WR);
      r.told = true;
      r.until_ms = now + 1000;
    }
    if (all || gone || now >= r.until_ms) {
      ::close(r.fd);
      refused_.erase(refused_.begin() + long(i));
    } else {
      ++i;
    }
  }
}

void GdbServer::drop_client(const char* why) {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
  in_.clear();
  // The board runs on as if the client had detached.
  board_.cpu().clear_debug();
  sw_breaks_.clear();
  hw_breaks_.clear();
  watches_.clear();
  step_on_wake_ = false;
  if (state_ == State::Killed) return;
  state_ = State::Detached;
  if (cancel_ && *cancel_) return;  // the run is ending anyway
  std::fprintf(stderr, "ev40: gdb: %s; the board runs on, and a client may attach again on 127.0.0.1:%u\n",
               why ? why : "the client left", unsigned(port_));
}

bool GdbServer::read_input(int timeout_ms) {
  pollfd p[2 + kMaxRefused];
  nfds_t n = 0;
  const int client = fd_;
  if (client >= 0) p[n++] = {client, POLLIN, 0};
  if (listen_fd_ >= 0) p[n++] = {listen_fd_, POLLIN, 0};
  for (const auto& r : refused_) p[n++] = {r.fd, POLLIN, 0};
  if (!refused_.empty()) timeout_ms = std::min(timeout_ms, 100);
  int ready = n ? ::poll(p, n, timeout_ms) : 0;
  if (!refused_.empty()) drain_refused(false);
  if (ready <= 0) return client >= 0;  // nothing, or a signal (EINTR): the caller looks at its flag
  if (listen_fd_ >= 0 && (p[client >= 0 ? 1 : 0].revents & POLLIN)) {
    int fd = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
    if (fd >= 0) {
      if (fd_ < 0) take_client(fd);
      else refuse_client(fd);
    }
  }
  if (client < 0 || !(p[0].revents & (POLLIN | POLLHUP | POLLERR))) return fd_ >= 0;
  char buf[4096];
  ssize_t got = ::recv(client, buf, sizeof buf, 0);
  if (got <= 0) {
    if (got < 0 && (errno == EINTR || errno == EAGAIN)) return true;
    drop_client();
    return false;
  }
  in_.append(buf, size_t(got));
  return true;
}

// Sends all of it, waiting at most kSendTimeoutMs for the client to take
// more; a client that does not, or the run ending meanwhile, drops it.
bool GdbServer::send_all(const char* data, size_t len) {
  int64_t deadline = now_ms() + kSendTimeoutMs;
  size_t off = 0;
  while (off < len) {
    if (fd_ < 0) return false;
    ssize_t n = ::send(fd_, data + off, len - off, MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n > 0) {
      off += size_t(n);
      deadline = now_ms() + kSendTimeoutMs;
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      if (cancel_ && *cancel_) {
        drop_client();
        return false;
      }
      if (now_ms() >= deadline) {
        drop_client("the client took no reply for 2 s and was dropped");
        return false;
      }
      pollfd p{fd_, POLLOUT, 0};
      ::poll(&p, 1, 100);
      continue;
    }
    drop_client();
    return false;
  }
  return true;
}

// Text for GDB's console, before the reply it goes with.
void GdbServer::console(const std::string& text) {
  std::string packet(1, 'O');
  packet += hex_text(text);
  send_packet(packet);
}

void GdbServer::send_packet(const std::string& payload) {
  if (fd_ < 0) return;
  std::string out = "$";
  uint8_t sum = 0;
  for (char c : payload) {
    // '#', '$' and '}' in a reply are escaped; '*' too (run-length marker).
    if (c == '#' || c == '$' || c == '}' || c == '*') {
      out.push_back('}');
      out.push_back(char(c ^ 0x20));
      sum = uint8_t(sum + '}' + (c ^ 0x20));
    } else {
      out.push_back(c);
      sum = uint8_t(sum + uint8_t(c));
    }
  }
  out.push_back('#');
  put_hex8(out, sum);
  last_sent_ = out;
  send_all(out.data(), out.size());
}

// Takes apart what arrived: acks, Ctrl-C and whole packets. A packet with a
// bad checksum is refused ('-', or E01 once acks are off); one longer than
// the packet size is dropped with E01; bytes between packets are ignored.
// Packets are handled one after another here and nowhere else: no request
// runs inside another.
void GdbServer::process_input() {
  for (;;) {
    if (fd_ < 0) {
      in_.clear();
      return;
    }
    size_t i = 0;
    while (i < in_.size() && in_[i] != '$') {
      char c = in_[i++];
      if (c == '\x03') {
        if (state_ == State::Running) interrupt_ = true;
        if (state_ == State::FreeRunning) {
          state_ = State::Stopped;
          last_stop_ = "T02";
        }
      } else if (c == '-' && ack_ && !last_sent_.empty()) {
        std::string again = last_sent_;
        send_all(again.data(), again.size());
      }
    }
    in_.erase(0, i);
    if (in_.empty() || fd_ < 0) return;
    size_t hash = in_.find('#');
    size_t next_start = in_.find('$', 1);
    if (next_start != std::string::npos && (hash == std::string::npos || next_start < hash)) {
      // A packet cut short by the start of another.
      in_.erase(0, next_start);
      send_packet(kError);
      continue;
    }
    if (hash == std::string::npos) {
      if (in_.size() > kPacketSize + 4) {
        in_.clear();
        send_packet(kError);
      }
      return;  // wait for the rest
    }
    if (hash + 3 > in_.size()) return;  // checksum still to come
    std::string body = in_.substr(1, hash - 1);
    int hi = hex_digit(in_[hash + 1]), lo = hex_digit(in_[hash + 2]);
    in_.erase(0, hash + 3);
    uint8_t sum = 0;
    for (char c : body) sum = uint8_t(sum + uint8_t(c));
    if (hi < 0 || lo < 0 || uint8_t(hi << 4 | lo) != sum) {
      if (ack_) send_all("-", 1);
      else send_packet(kError);
      continue;
    }
    if (ack_ && !send_all("+", 1)) return;
    if (body.size() > kPacketSize) {
      send_packet(kError);
      continue;
    }
    handle(body);
  }
}

void GdbServer::serve(int timeout_ms) {
  if (fd_ < 0) {
    if (state_ == State::Stopped) state_ = State::Detached;
    return;
  }
  process_input();  // what arrived while the board ran
  if (state_ != State::Stopped) return;
  if (read_input(timeout_ms)) process_input();
}

void GdbServer::idle(int timeout_ms) {
  if (read_input(timeout_ms)) process_input();
  if (state_ == State::Running && interrupt_) {
    interrupt_ = false;
    step_on_wake_ = false;
    state_ = State::Stopped;
    last_stop_ = "T02";
    send_packet(last_stop_);
  }
}

void GdbServer::poll() { idle(0); }

void GdbServer::handle(const std::string& packet) {
  bool reply = true;
  std::string r;
  try {
    r = dispatch(packet, reply);
  } catch (const std::exception&) {
    // Whatever a request made fail (a board error in a monitor command)
    // is the client's error reply, not the end of the run.
    r = kError;
    reply = true;
  }
  if (reply) send_packet(r);
  if (quit_ && state_ != State::Killed) {
    state_ = State::Killed;
    drop_client();
  }
}

std::string GdbServer::dispatch(const std::string& p, bool& reply) {
  if (p.empty()) return "";
  auto& cpu = board_.cpu();
  std::string_view args = std::string_view(p).substr(1);
  switch (p[0]) {
    case '?':
      return last_stop_;
    case 'g':
      return p.size() == 1 ? read_registers() : kError;
    case 'G': {
      if (args.size() != 17 * 8) return kError;
      uint32_t v[17];
      for (unsigned i = 0; i < 17; ++i) {
        auto x = parse_le32(args.substr(i * 8, 8));
        if (!x) return kError;
        v[i] = *x;
      }
      // Through the board, which journals them in a recorded session.
      board_.write_register(16, v[16]);  // first: its mode picks the banked r8..r14
      for (unsigned i = 0; i < 16; ++i) board_.write_register(i, v[i]);
      return "OK";
    }
    case 'p': {
      auto n = parse_hex(args);
      if (!n) return kError;
      std::string out;
      if (*n < 16) put_le32(out, cpu.reg(*n));
      else if (*n == kCpsrRegnum) put_le32(out, cpu.cpsr());
      else return kError;
      return out;
    }
    case 'P': {
      size_t eq = args.find('=');
      if (eq == std::string_view::npos) return kError;
      auto n = parse_hex(args.substr(0, eq));
      auto v = parse_le32(args.substr(eq + 1));
      if (!n || !v) return kError;
      if (*n < 16) board_.write_register(unsigned(*n), *v);
      else if (*n == kCpsrRegnum) board_.write_register(16, *v);
      else return kError;
      return "OK";
    }
    case 'm': {
      uint32_t addr, len;
      if (!parse_addr_len(args, addr, len)) return kError;
      return read_memory(addr, std::min<uint32_t>(len, kPacketSize / 2));
    }
    case 'M': {
      size_t colon = args.find(':');
      uint32_t addr, len;
      if (colon == std::string_view::npos || !parse_addr_len(args.substr(0, colon), addr, len)) return kError;
      auto bytes = parse_hex_bytes(args.substr(colon + 1));
      if (!bytes || bytes->size() != len) return kError;
      return write_memory(addr, *bytes) ? "OK" : "E14";
    }
    case 'X': {
      size_t colon = args.find(':');
      uint32_t addr, len;
      if (colon == std::string_view::npos || !parse_addr_len(args.substr(0, colon), addr, len)) return kError;
      std::vector<uint8_t> bytes;
      std::string_view data = args.substr(colon + 1);
      for (size_t i = 0; i < data.size(); ++i) {
        if (data[i] == '}') {
          if (++i == data.size()) return kError;
          bytes.push_back(uint8_t(data[i] ^ 0x20));
        } else {
          bytes.push_back(uint8_t(data[i]));
        }
      }
      if (bytes.size() != len) return kError;
      return write_memory(addr, bytes) ? "OK" : "E14";
    }
    case 'c':
    case 's':
      return resume(p[0], std::string(args), reply);
    case 'b':
      if (!history_ || (p != "bs" && p != "bc")) return "";
      return reverse(p[1]);
    case 'C':
    case 'S': {
      // Csig[;addr]: the signal means nothing to a bare board.
      size_t semi = args.find(';');
      if (!parse_hex(args.substr(0, semi))) return kError;
      return resume(char(p[0] - 'A' + 'a'), semi == std::string_view::npos ? "" : std::string(args.substr(semi + 1)),
                    reply);
    }
    case 'Z':
    case 'z':
      return breakpoint(p[0], std::string(args));
    case 'D':
      send_packet("OK");
      reply = false;
      if (extended_) {
        // GDB stays connected to an extended server: the board runs on by
        // itself until the client runs or attaches again.
        board_.cpu().clear_debug();
        sw_breaks_.clear();
        hw_breaks_.clear();
        watches_.clear();
        step_on_wake_ = false;
        state_ = State::Detached;
        return "";
      }
      drop_client();
      return "";
    case 'k':
      reply = false;
      if (extended_) {
        // The server outlives the program: the board is reset and held at
        // the reset vector for the next `run`.
        reset(true);
        return "";
      }
      state_ = State::Killed;
      drop_client();
      return "";
    case '!':
      extended_ = true;
      return "OK";
    case 'R':
      // Restart (extended mode): from power-on, held at the reset vector.
      reply = false;
      if (extended_) reset(true);
      return "";
    case 'H':
    case 'T':
      return "OK";  // one thread
    case 'v':
      if (p == "vMustReplyEmpty") return "";
      if (p == "vCont?") return "vCont;c;C;s;S";
      if (p.rfind("vCont;", 0) == 0) {
        // The first action is for our one thread: "vCont;s:1;c" steps.
        std::string_view a = std::string_view(p).substr(6);
        a = a.substr(0, a.find(';'));
        a = a.substr(0, a.find(':'));
        if (a == "c" || (a.size() == 3 && a[0] == 'C' && parse_hex(a.substr(1)))) return resume('c', "", reply);
        if (a == "s" || (a.size() == 3 && a[0] == 'S' && parse_hex(a.substr(1)))) return resume('s', "", reply);
        return kError;
      }
      if (p.rfind("vKill", 0) == 0) {
        if (extended_) {
          reset(true);
          return "OK";
        }
        send_packet("OK");
        reply = false;
        state_ = State::Killed;
        drop_client();
        return "";
      }
      if (p.rfind("vRun", 0) == 0) {
        // `run` and `start`: the board from power-on, stopped at the reset
        // vector so that every breakpoint on the way is met. The image is
        // the one ev40 loaded, whatever file name the client gives.
        if (!extended_) return "";
        if (!reset(true)) return kError;
        return last_stop_;
      }
      return "";
    case 'q':
      if (p.rfind("qSupported", 0) == 0) {
        char b[160];
        std::snprintf(b, sizeof b,
                      "PacketSize=%zx;qXfer:features:read+;swbreak+;hwbreak+;QStartNoAckMode+;vContSupported+%s",
                      kPacketSize, history_ ? ";ReverseStep+;ReverseContinue+" : "");
        return b;
      }
      if (p.rfind("qXfer:features:read:", 0) == 0) return features(p.substr(20));
      if (p.rfind("qRcmd,", 0) == 0) {
        auto cmd = parse_hex_bytes(std::string_view(p).substr(6));
        if (!cmd) return kError;
        return monitor(std::string(cmd->begin(), cmd->end()));
      }
      if (p == "qAttached") return "1";
      if (p == "qC") return "QC1";
      if (p == "qfThreadInfo") return "m1";
      if (p == "qsThreadInfo") return "l";
      if (p.rfind("qSymbol", 0) == 0) return "OK";
      return "";
    case 'Q':
      if (p == "QStartNoAckMode") {
        send_packet("OK");  // still acknowledged: the client's '+' follows
        ack_ = false;
        reply = false;
        return "";
      }
      return "";
    default:
      return "";  // not supported
  }
}

std::string GdbServer::read_registers() const {
  auto& cpu = const_cast<Board&>(board_).cpu();
  std::string out;
  for (unsigned i = 0; i < 16; ++i) put_le32(out, cpu.reg(i));
  put_le32(out, cpu.cpsr());
  return out;
}

std::string GdbServer::read_memory(uint32_t addr, uint32_t len) const {
  auto& bus = const_cast<Board&>(board_).bus();
  std::string out;
  for (uint32_t i = 0; i < len; ++i) {
    uint32_t v = 0;
    if (!bus.peek(addr + i, vboard::cpu::Width::Byte, v)) break;
    put_hex8(out, uint8_t(v));
  }
  // Nothing readable at addr: an error; a part: what could be read.
  return out.empty() && len ? "E14" : out;
}

bool GdbServer::write_memory(uint32_t addr, const std::vector<uint8_t>& bytes) {
  // Through the board, which journals it in a recorded session.
  return board_.apply({vboard::board::Input::Kind::Memory, addr, 1, std::string(bytes.begin(), bytes.end())});
}

std::string GdbServer::breakpoint(char op, const std::string& args) {
  // TYPE,ADDR,KIND (breakpoints: KIND is the instruction size; watchpoints:
  // the length). Conditions after ';' are not supported.
  if (args.size() < 2 || args[1] != ',' || args[0] < '0' || args[0] > '4') return kError;
  int type = args[0] - '0';
  uint32_t addr, kind;
  if (args.find(';') != std::string::npos || !parse_addr_len(std::string_view(args).substr(2), addr, kind))
    return kError;
  auto& cpu = board_.cpu();
  const bool insert = op == 'Z';
  if (type <= 1) {
    if (kind != 2 && kind != 3 && kind != 4) return kError;
    addr &= ~1u;
    auto& mine = type == 0 ? sw_breaks_ : hw_breaks_;
    auto& other = type == 0 ? hw_breaks_ : sw_breaks_;
    auto at = std::find(mine.begin(), mine.end(), addr);
    if (insert) {
      if (at == mine.end()) mine.push_back(addr);
      cpu.add_breakpoint(addr);
    } else {
      if (at != mine.end()) mine.erase(at);
      if (std::find(other.begin(), other.end(), addr) == other.end()) cpu.remove_breakpoint(addr);
    }
    return "OK";
  }
  if (kind == 0 || kind > 0x10000) return kError;
  using vboard::cpu::WatchKind;
  const WatchKind wk = type == 2 ? vboard::cpu::kWatchWrite : type == 3 ? vboard::cpu::kWatchRead
                                                                       : vboard::cpu::kWatchAccess;
  auto at = std::find_if(watches_.begin(), watches_.end(),
                         [&](const Watch& w) { return w.addr == addr && w.len == kind && w.type == type; });
  if (insert) {
    if (at == watches_.end()) {
      watches_.push_back({addr, kind, type});
      cpu.add_watchpoint(addr, kind, wk);
    }
  } else if (at != watches_.end()) {
    watches_.erase(at);
    cpu.remove_watchpoint(addr, kind, wk);
  }
  return "OK";
}

std::string GdbServer::features(const std::string& args) const {
  // target.xml:OFFSET,LENGTH
  size_t colon = args.find(':');
  if (colon == std::string::npos || args.substr(0, colon) != "target.xml") return "E00";
  uint32_t off, len;
  if (!parse_addr_len(std::string_view(args).substr(colon + 1), off, len)) return kError;
  const std::string_view xml(kTargetXml);
  if (off >= xml.size()) return "l";
  len = std::min<uint32_t>(len, kPacketSize - 1);
  std::string_view part = xml.substr(off, len);
  std::string out(1, off + part.size() >= xml.size() ? 'l' : 'm');
  out.append(part);
  return out;
}

bool GdbServer::reset(bool halt) {
  // A board started from a state without its image has nothing to enter
  // again: it goes on as it was.
  try {
    board_.power_on(!halt);
  } catch (const vboard::board::BoardError& e) {
    reset_refused_ = e.what();
    return false;
  }
  state_ = State::Stopped;
  interrupt_ = step_on_wake_ = false;
  last_stop_ = "S05";
  return true;
}

namespace {
const char kMonitorHelp[] =
    "monitor commands:\n"
    "  reset        power-on reset; the boot monitor runs and the image is entered again (held there)\n"
    "  reset halt   power-on reset, held at the reset vector (0x00000000)\n"
    "  reset run    power-on reset, and the board runs while GDB waits at its prompt\n"
    "               (a breakpoint still stops it; `monitor halt` or `continue` take it back)\n"
    "  halt         stop a board that `reset run` let go\n"
    "  time         virtual time and cycle\n"
    "  stats        run statistics (as --stats)\n"
    "  quit         end ev40's run (status 0)\n"
    "  help         this list\n";
}  // namespace

std::string GdbServer::monitor(const std::string& command) {
  // Words as typed, spaces collapsed.
  std::string c;
  for (char ch : command) {
    if (ch == ' ' || ch == '\t' || ch == '\n' || ch == '\r') {
      if (!c.empty() && c.back() != ' ') c.push_back(' ');
    } else {
      c.push_back(ch);
    }
  }
  while (!c.empty() && c.back() == ' ') c.pop_back();
  char b[160];
  std::string out;
  if ((c == "reset" || c == "reset init" || c == "reset halt" || c == "reset run") && !reset(c != "reset" && c != "reset init")) {
    out = "board not reset: " + reset_refused_ + "\n";
  } else if (c == "reset" || c == "reset init") {
    std::snprintf(b, sizeof b, "board reset: the image is entered again at 0x%08x\n", board_.cpu().pc());
    out = b;
  } else if (c == "reset halt") {
    std::snprintf(b, sizeof b, "board reset: stopped at the reset vector 0x%08x\n", board_.cpu().pc());
    out = b;
  } else if (c == "reset run") {
    state_ = State::FreeRunning;
    out = "board reset: running from the reset vector\n";
  } else if (c == "halt") {
    const bool was_running = state_ == State::FreeRunning;
    if (was_running) {
      state_ = State::Stopped;
      last_stop_ = "T02";
    }
    std::snprintf(b, sizeof b, "%s at 0x%08x\n", was_running ? "board halted" : "the board is stopped",
                  board_.cpu().pc());
    out = b;
  } else if (c == "time") {
    std::snprintf(b, sizeof b, "virtual time %s, cycle %llu\n", format_seconds(board_.now()).c_str(),
                  static_cast<unsigned long long>(board_.cpu().cycles()));
    out = b;
  } else if (c == "stats") {
    out = format_stats(board_.stats());
  } else if (c == "help") {
    out = kMonitorHelp;
  } else if (c == "quit") {
    quit_ = true;  // once this is answered
    out = "ev40: the run ends\n";
  } else {
    // Said on the console ('O'), then an error reply: a script can tell.
    console("unknown monitor command '" + c + "'; `monitor help` lists them\n");
    return kError;
  }
  return hex_text(out);
}

std::string GdbServer::resume(char action, const std::string& addr, bool& reply) {
  if (!addr.empty()) {
    auto a = parse_hex(addr);
    if (!a) return kError;
    board_.write_register(15, uint32_t(*a));
  }
  step_on_wake_ = false;
  if (action == 's') return step_once(reply);
  state_ = State::Running;
  interrupt_ = false;
  reply = false;  // the stop reply comes when the board stops
  return "";
}

// Whether an interrupt can still reach the core: some source unmasked whose
// line (IRQ or FIQ, as INTMOD puts it) INTCON lets through.
bool GdbServer::can_wake() const {
  auto& bus = const_cast<Board&>(board_).bus();
  uint32_t con = 0, mod = 0, msk = 0;
  bus.peek(kIntcon, vboard::cpu::Width::Word, con);
  bus.peek(kIntmod, vboard::cpu::Width::Word, mod);
  bus.peek(kIntmsk, vboard::cpu::Width::Word, msk);
  if (msk & kIntGlobalMask) return false;
  const uint32_t open = ~msk & kIntSourceBits;
  return (!(con & kIntconIrqOff) && (open & ~mod)) || (!(con & kIntconFiqOff) && (open & mod));
}

std::string GdbServer::step_once(bool& reply) {
  auto& cpu = board_.cpu();
  if (history_ && history_->behind(cpu.cycles())) {
    // A known future: the step follows the recorded run, interrupts and
    // all, so that stepping back and forth meets the same states.
    const uint64_t here = cpu.cycles();
    if (auto next = history_->next_instruction(here)) {
      history_->seek(*next);
      state_ = State::Stopped;
      return last_stop_ = "T05";
    }
    history_->seek(here);
  }
  if (!cpu.halted()) {
    std::string stop = stopped_because(board_.step(false), false);
    if (history_) history_->reached(cpu.cycles());
    return stop;
  }
  // A sleeping core has nothing to step but its wake-up.
  if (!can_wake()) {
    // Nothing can wake it: the step does nothing, and says why.
    console("ev40: the core sleeps (CPU idle) with every interrupt masked: nothing wakes it\n");
    state_ = State::Stopped;
    return last_stop_ = "T05";
  }
  // The board runs, as for a continue, until an interrupt wakes the core
  // (or the client's Ctrl-C); run_for() then steps into the interrupt's
  // entry and answers.
  state_ = State::Running;
  interrupt_ = false;
  step_on_wake_ = true;
  reply = false;
  return "";
}

std::string GdbServer::watch_reply() const {
  const uint32_t a = board_.cpu().watch_address();
  const bool write = const_cast<Board&>(board_).cpu().watch_was_write();
  // The watchpoint whose range holds the access and whose type it matches.
  const char* name = "awatch";
  uint32_t at = a;
  for (const auto& w : watches_) {
    if (a - w.addr >= w.len) continue;
    if (w.type == 2 && !write) continue;
    if (w.type == 3 && write) continue;
    name = w.type == 2 ? "watch" : w.type == 3 ? "rwatch" : "awatch";
    at = a;
    break;
  }
  char b[48];
  std::snprintf(b, sizeof b, "T05%s:%08x;", name, at);
  return b;
}

std::string GdbServer::stopped_because(const RunResult& r, bool breakpoint_stop) {
  state_ = State::Stopped;
  std::string reply;
  switch (r.end) {
    case RunEnd::Exit:
      reply.push_back('W');
      put_hex8(reply, uint8_t(board_.exit_status()));
      break;
    case RunEnd::Halted:
    case RunEnd::Error:
      reply = "T0b";  // SIGSEGV: the board stopped; `monitor reset` starts it again
      break;
    case RunEnd::Watchpoint:
      reply = watch_reply();
      break;
    case RunEnd::Breakpoint: {
      uint32_t pc = board_.cpu().pc();
      bool sw = std::find(sw_breaks_.begin(), sw_breaks_.end(), pc) != sw_breaks_.end();
      reply = breakpoint_stop && sw ? "T05swbreak:;" : breakpoint_stop ? "T05hwbreak:;" : "T05";
      break;
    }
    default:
      reply = "T05";
      break;
  }
  last_stop_ = reply;
  return reply;
}

RunResult GdbServer::run_for(Picos duration, const std::function<bool()>* cond) {
  auto run = [&](Picos d, const std::function<bool()>* c) {
    // Over known history the run meets the kept inputs at their cycles.
    if (history_)
      if (const uint64_t next = history_->replay_due(); next != ~uint64_t(0)) return board_.run_to_cycle(next, d);
    return c ? board_.run_until(*c, d) : board_.run_for(d);
  };
  if (state_ == State::Stopped) return {};
  if (state_ == State::Detached || state_ == State::Killed) {
    // Nobody holds the board: it runs as without a client, and a new client
    // may attach (or an extended one run) between slices.
    RunResult r = run(duration, cond);
    if (history_) {
      history_->reached(board_.cpu().cycles());
      if (r.end == RunEnd::Duration) history_->tick();
    }
    if (read_input(0)) process_input();
    return r;
  }
  // The chip's lines, not the core's state: the core wakes only when it
  // runs, and then it would run on into the handler.
  std::function<bool()> awake = [&] {
    auto g = board_.signals();
    return g.irq || g.fiq;
  };
  std::function<bool()> awake_or_cond = [&] { return awake() || (cond && (*cond)()); };
  if (history_) history_->tick();  // the history starts where the client first lets the board go
  const Picos end = board_.now() + duration;
  while (board_.now() < end) {
    const bool free = state_ == State::FreeRunning;
    RunResult r = run(std::min(end - board_.now(), kPollSlice), step_on_wake_ ? &awake_or_cond : cond);
    if (history_) {
      history_->reached(board_.cpu().cycles());
      if (r.end == RunEnd::Duration) history_->tick();
    }
    if (step_on_wake_ && (r.end == RunEnd::Duration || r.end == RunEnd::Condition) && awake()) {
      // The step of a sleeping core: its wake-up, the interrupt's entry.
      step_on_wake_ = false;
      send_packet(stopped_because(board_.step(true), false));
      return {};
    }
    if (r.end == RunEnd::Condition) return r;
    if (read_input(0)) process_input();
    if (fd_ < 0 || state_ == State::Detached || state_ == State::Killed) {
      // The client went away (or detached) while the board ran: it runs on.
      if (r.end == RunEnd::Breakpoint || r.end == RunEnd::Watchpoint) r = {};
      return r.end == RunEnd::Halted || r.end == RunEnd::Error || r.end == RunEnd::Exit ? r : RunResult{};
    }
    if (state_ == State::Stopped) return {};  // the client stopped it meanwhile (or reset it)
    if (r.end == RunEnd::Breakpoint || r.end == RunEnd::Watchpoint || r.end == RunEnd::Halted ||
        r.end == RunEnd::Error) {
      // The client gets to look; after a halt `monitor reset` or `kill` go
      // on from there. A free run stops there silently: the client thinks
      // the board stopped all along, and `?` tells why.
      std::string stop = stopped_because(r, r.end == RunEnd::Breakpoint || r.end == RunEnd::Watchpoint);
      if (!free) send_packet(stop);
      return {};
    }
    if (r.end != RunEnd::Duration) {
      // An exit ends the run for the front end as it would without a
      // client; the client is told first.
      std::string stop = stopped_because(r, false);
      if (!free) send_packet(stop);
      return r;
    }
    if (interrupt_) {
      interrupt_ = false;
      step_on_wake_ = false;
      state_ = State::Stopped;
      last_stop_ = "T02";
      send_packet(last_stop_);
      return {};
    }
  }
  return {};
}

void GdbServer::use_history(vboard::state::History* history) {
  history_ = history;
  history_->debug_off = [this] { debug_off(); };
  history_->debug_on = [this] { debug_on(); };
}

void GdbServer::debug_off() { board_.cpu().clear_debug(); }

void GdbServer::debug_on() {
  auto& cpu = board_.cpu();
  for (uint32_t a : sw_breaks_) cpu.add_breakpoint(a);
  for (uint32_t a : hw_breaks_) cpu.add_breakpoint(a);
  using vboard::cpu::WatchKind;
  for (const auto& w : watches_)
    cpu.add_watchpoint(w.addr, w.len,
                       w.type == 2 ? vboard::cpu::kWatchWrite : w.type == 3 ? vboard::cpu::kWatchRead
                                                                           : vboard::cpu::kWatchAccess);
}

std::string GdbServer::reverse(char action) {
  // Where the history begins gdb says "No more reverse-execution history".
  static const char kBegin[] = "T05replaylog:begin;";
  auto& h = *history_;
  const uint64_t now = board_.cpu().cycles();
  h.reached(now);
  state_ = State::Stopped;
  step_on_wake_ = false;
  std::string reply;
  if (action == 's') {
    auto prev = h.previous_instruction(now);
    if (!prev) {
      h.seek(h.start_cycle());
      reply = kBegin;
    } else {
      h.seek(*prev);
      reply = "T05";
    }
  } else {
    auto hit = h.last_hit_before(now);
    if (!hit) {
      h.seek(h.start_cycle());
      reply = kBegin;
    } else if (hit->end == RunEnd::Watchpoint) {
      // Backwards, a watchpoint stops before the access: the old value.
      auto prev = h.previous_instruction(hit->cycle);
      h.seek(prev ? *prev : hit->cycle);
      const char* name = "awatch";
      for (const auto& w : watches_)
        if (hit->watch_addr - w.addr < w.len && !(w.type == 2 && !hit->watch_write) && !(w.type == 3 && hit->watch_write)) {
          name = w.type == 2 ? "watch" : w.type == 3 ? "rwatch" : "awatch";
          break;
        }
      char b[48];
      std::snprintf(b, sizeof b, "T05%s:%08x;", name, hit->watch_addr);
      reply = b;
    } else {
      h.seek(hit->cycle);
      const bool sw = std::find(sw_breaks_.begin(), sw_breaks_.end(), hit->pc) != sw_breaks_.end();
      reply = sw ? "T05swbreak:;" : "T05hwbreak:;";
    }
  }
  last_stop_ = reply;
  return reply;
}

void GdbServer::run_ended(int status) {
  if (fd_ < 0) return;
  std::string s = "W";
  put_hex8(s, uint8_t(status));
  send_packet(s);
  drop_client();
}

}  // namespace ev40
