// The GDB server with a real gdb-multiarch in batch mode, and a raw client
// that sends it malformed packets.

#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cerrno>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <random>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "e2e/e2e_util.h"
#include "ev40_paths.h"
#include "vboard/board/board.h"
#include "vboard/cpu/arm7tdmi.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

const std::string kEv40 = EV40_BIN_DIR "/ev40";
const std::string kWheel = EV40_ARM_TESTS_DIR "/wheel_probe.elf";

using e2e::slurp;

using e2e::Child;

class Gdb : public ::testing::Test {
 protected:
  void SetUp() override {
    const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
    dir_ = fs::path(::testing::TempDir()) / (std::string("ev40_gdb_") + std::string(info->name()));
    fs::remove_all(dir_);
    fs::create_directories(dir_);
  }

  // Starts ev40 with --gdb 0 and returns the port it names.
  int start_board(std::vector<std::string> extra = {}, const std::string& image = kWheel) {
    std::vector<std::string> argv = {kEv40, "run", image, "--gdb", "0"};
    argv.insert(argv.end(), extra.begin(), extra.end());
    board_ = std::make_unique<Child>(argv, dir_, "ev40");
    std::regex re("waiting for a client on 127\\.0\\.0\\.1:([0-9]+)");
    for (int i = 0; i < 500; ++i) {
      std::smatch m;
      std::string err = slurp(board_->err);
      if (std::regex_search(err, m, re)) return std::stoi(m[1]);
      std::this_thread::sleep_for(10ms);
    }
    ADD_FAILURE() << "ev40 named no port: " << slurp(board_->err);
    return -1;
  }

  // Runs gdb-multiarch in batch mode on `commands` after connecting.
  std::unique_ptr<Child> start_gdb(int port, const std::string& commands, const std::string& image = kWheel) {
    std::ofstream(dir_ / "cmds.gdb") << "set pagination off\nset confirm off\ntarget remote 127.0.0.1:" << port
                                      << "\n"
                                      << commands;
    return std::make_unique<Child>(
        std::vector<std::string>{"gdb-multiarch", "-batch", "-nx", "-x", (dir_ / "cmds.gdb").string(), image}, dir_,
        "gdb");
  }

  // The port of the page that a board started with --ui web names.
  int page_port() const {
    std::regex url("page is at http://127\\.0\\.0\\.1:([0-9]+)/");
    for (int i = 0; i < 1000; ++i) {
      std::smatch m;
      std::string err = slurp(board_->err);
      if (std::regex_search(err, m, url)) return std::stoi(m[1]);
      std::this_thread::sleep_for(10ms);
    }
    return -1;
  }

  fs::path dir_;
  std::unique_ptr<Child> board_;
};

TEST_F(Gdb, BreakReadStepWatchDetach) {
  ASSERT_EQ(std::system("command -v gdb-multiarch >/dev/null"), 0) << "gdb-multiarch is needed (scripts/install-deps)";
  int port = start_board({"--for", "2s"});
  ASSERT_GT(port, 0);
  auto gdb = start_gdb(port,
                       "info registers pc\n"
                       "break on_revolution\n"
                       "continue\n"
                       "info registers r0 pc\n"
                       "print revs\n"
                       "monitor time\n"
                       "shell sleep 0.3\n"
                       "monitor time\n"
                       "stepi\n"
                       "info registers pc\n"
                       "delete\n"
                       "watch revs\n"
                       "continue\n"
                       "delete\n"
                       "print revs\n"
                       "print/x $cpsr\n"
                       "detach\n");
  ASSERT_EQ(gdb->wait_for(60s), 0) << slurp(gdb->err);
  // gdb writes a monitor command's output on stderr.
  const std::string out = slurp(gdb->out) + slurp(gdb->err);
  SCOPED_TRACE(out);
  // Stopped at main's entry when the client connects.
  EXPECT_NE(out.find("<main>"), std::string::npos);
  // The first revolution, with its argument in r0.
  EXPECT_NE(out.find("Breakpoint 1, on_revolution (n=1)"), std::string::npos);
  EXPECT_TRUE(std::regex_search(out, std::regex("r0 +0x1 ")));
  EXPECT_NE(out.find("$1 = 1"), std::string::npos);
  // Virtual time stood still while the client held the board for 0.3 s.
  std::smatch m;
  std::regex time_re("virtual time ([0-9.]+ s), cycle ([0-9]+)");
  std::vector<std::string> times;
  for (auto it = std::sregex_iterator(out.begin(), out.end(), time_re); it != std::sregex_iterator(); ++it)
    times.push_back((*it)[2]);
  ASSERT_EQ(times.size(), 2u);
  EXPECT_EQ(times[0], times[1]);
  // One instruction on from the breakpoint.
  std::regex pc_re("pc +0x([0-9a-f]+) ");
  std::vector<unsigned long> pcs;
  for (auto it = std::sregex_iterator(out.begin(), out.end(), pc_re); it != std::sregex_iterator(); ++it)
    pcs.push_back(std::stoul((*it)[1], nullptr, 16));
  ASSERT_EQ(pcs.size(), 3u);
  EXPECT_EQ(pcs[2], pcs[1] + 4);
  // The watchpoint saw the next revolution's write.
  EXPECT_NE(out.find("Old value = 1"), std::string::npos);
  EXPECT_NE(out.find("New value = 2"), std::string::npos);
  EXPECT_NE(out.find("$2 = 2"), std::string::npos);
  // In the interrupt handler: IRQ mode.
  EXPECT_TRUE(std::regex_search(out, std::regex("\\$3 = 0x[0-9a-f]*d2")));
  EXPECT_NE(out.find("detached"), std::string::npos);
  // Detached, the board runs its 2 s to the end: 40 revolutions (the
  // last one still being reported).
  EXPECT_EQ(board_->wait_for(60s), 0) << slurp(board_->err);
  EXPECT_NE(slurp(board_->out).find("rev 39\nrev 40"), std::string::npos);
}

// The ride computer itself: a script takes it through the menu while the
// client waits at the wheel's handler, then watches the ride clock. Stepping
// over the clock's store (as GDB does after a watchpoint) while interrupts
// are pending must leave the firmware running as before.
TEST_F(Gdb, TheRideComputerUnderTheDebugger) {
  std::ofstream(dir_ / "keys.txt") << "at 1500ms key 2 press\nat 2000ms key 2 press\n";
  int port = start_board({"--script", (dir_ / "keys.txt").string(), "--for", "8s"}, EV40_FIRMWARE_ELF);
  ASSERT_GT(port, 0);
  auto gdb = start_gdb(port,
                       "break wheelTickHandler\n"
                       "continue\n"
                       "bt\n"
                       "print speed\n"
                       "delete\n"
                       "watch sec\n"
                       "continue\n"
                       "continue\n"
                       "print sec\n"
                       "detach\n",
                       EV40_FIRMWARE_ELF);
  ASSERT_EQ(gdb->wait_for(60s), 0) << slurp(gdb->err);
  const std::string out = slurp(gdb->out);
  EXPECT_NE(out.find("Breakpoint 1, wheelTickHandler ()"), std::string::npos) << out;
  EXPECT_TRUE(std::regex_search(out, std::regex("#1 .* in main \\(\\)"))) << out;
  EXPECT_NE(out.find("Old value = 0\nNew value = 1\n"), std::string::npos) << out;
  EXPECT_NE(out.find("Old value = 1\nNew value = 2\n"), std::string::npos) << out;
  EXPECT_NE(out.find("$2 = 2"), std::string::npos) << out;
  EXPECT_EQ(board_->wait_for(60s), 0) << slurp(board_->err);
  EXPECT_EQ(slurp(board_->out).find("FATAL"), std::string::npos) << slurp(board_->out);
}

// An HTTP request to the page on 127.0.0.1:port: the reply's body.
std::string http(int port, const std::string& head, const std::string& body = "") {
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(uint16_t(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  std::string reply;
  if (connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0) {
    std::string req = head + "\r\nHost: 127.0.0.1\r\nConnection: close\r\n";
    if (!body.empty())
      req += "Content-Type: application/json\r\nContent-Length: " + std::to_string(body.size()) + "\r\n";
    req += "\r\n" + body;
    if (write(fd, req.data(), req.size()) == ssize_t(req.size())) {
      char buf[4096];
      ssize_t n;
      while ((n = read(fd, buf, sizeof buf)) > 0) reply.append(buf, size_t(n));
    }
  }
  close(fd);
  size_t at = reply.find("\r\n\r\n");
  return at == std::string::npos ? std::string() : reply.substr(at + 4);
}

std::string get_state(int port) { return http(port, "GET /api/state HTTP/1.1"); }

// With the page and the debugger together, a breakpoint pauses the page's
// board: its time stands still and it shows as not running; after the
// client detaches it runs on at real time, with no catch-up for the stop.
TEST_F(Gdb, ADebuggerStopPausesThePagesBoard) {
  int port = start_board({"--ui", "web", "--listen", "127.0.0.1:0", "--for", "30s"});
  ASSERT_GT(port, 0);
  const fs::path stopped = dir_ / "stopped", go = dir_ / "go";
  auto gdb = start_gdb(port,
                       "break on_revolution if revs == 10\n"
                       "continue\n"
                       "shell touch " + stopped.string() + "\n"
                       "shell while [ ! -e " + go.string() + " ]; do sleep 0.05; done\n"
                       "delete\n"
                       "detach\n");
  const int web = page_port();
  ASSERT_GT(web, 0) << slurp(board_->err);
  for (int i = 0; i < 3000 && !fs::exists(stopped); ++i) std::this_thread::sleep_for(10ms);
  ASSERT_TRUE(fs::exists(stopped)) << slurp(gdb->err);
  auto time_of = [](const std::string& state) {
    std::smatch m;
    return std::regex_search(state, m, std::regex("\"time\":([0-9.e+-]+)")) ? std::stod(m[1]) : -1.0;
  };
  // The page's last publication comes within its period, later on a busy host.
  std::string a = get_state(web);
  for (int i = 0; i < 50 && a.find("\"running\":false") == std::string::npos; ++i) {
    std::this_thread::sleep_for(100ms);
    a = get_state(web);
  }
  std::this_thread::sleep_for(500ms);
  const std::string b = get_state(web);
  EXPECT_NE(a.find("\"running\":false"), std::string::npos) << a;
  EXPECT_NE(a.find("\"debugger\":true"), std::string::npos) << a;
  EXPECT_GT(time_of(a), 9 * 0.04998);  // ten revolutions in
  EXPECT_LT(time_of(a), 11 * 0.04998);
  EXPECT_EQ(time_of(a), time_of(b)) << a << "\n" << b;
  std::ofstream(go) << "";
  ASSERT_EQ(gdb->wait_for(30s), 0) << slurp(gdb->err);
  std::this_thread::sleep_for(1000ms);
  const std::string c = get_state(web);
  EXPECT_NE(c.find("\"running\":true"), std::string::npos) << c;
  EXPECT_NE(c.find("\"debugger\":false"), std::string::npos) << c;
  // About a second later at 1x, not the second and a half since the stop.
  EXPECT_GT(time_of(c) - time_of(a), 0.5) << c;
  EXPECT_LT(time_of(c) - time_of(a), 1.4) << c;
}

TEST_F(Gdb, CtrlCStopsARunningBoardAndKillEndsTheRun) {
  int port = start_board();
  ASSERT_GT(port, 0);
  auto gdb = start_gdb(port, "continue\nprint revs > 0\nmonitor time\nkill\n");
  std::this_thread::sleep_for(1s);
  kill(gdb->pid, SIGINT);  // what Ctrl-C at gdb's prompt sends
  ASSERT_EQ(gdb->wait_for(60s), 0) << slurp(gdb->err);
  const std::string out = slurp(gdb->out);
  EXPECT_NE(out.find("received signal SIGINT"), std::string::npos) << out;
  EXPECT_NE(out.find("$1 = 1"), std::string::npos) << out;
  EXPECT_EQ(board_->wait_for(30s), 0);
  EXPECT_NE(slurp(board_->err).find("killed by the debugger"), std::string::npos) << slurp(board_->err);
}

// A raw client: sends bytes, reads what comes back.
class Raw {
 public:
  explicit Raw(int port) {
    fd_ = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(uint16_t(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ok_ = connect(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
  }
  ~Raw() { close(fd_); }
  bool ok() const { return ok_; }
  void send_raw(const std::string& s) { ::send(fd_, s.data(), s.size(), MSG_NOSIGNAL); }
  static std::string frame(const std::string& body) {
    unsigned sum = 0;
    for (unsigned char c : body) sum += c;
    char cs[4];
    std::snprintf(cs, sizeof cs, "%02x", sum & 0xff);
    return std::string("$") + body + std::string("#") + cs;
  }
  // The next whole packet's body (acks skipped), or "<timeout>".
  std::string reply(std::chrono::milliseconds limit = 5s) {
    auto end = std::chrono::steady_clock::now() + limit;
    for (;;) {
      size_t start = buf_.find('$');
      if (start != std::string::npos) {
        size_t hash = buf_.find('#', start);
        if (hash != std::string::npos && hash + 3 <= buf_.size()) {
          std::string body = buf_.substr(start + 1, hash - start - 1);
          buf_.erase(0, hash + 3);
          return body;
        }
      }
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
      if (left.count() <= 0) return "<timeout>";
      pollfd p{fd_, POLLIN, 0};
      if (poll(&p, 1, int(left.count())) != 1) return "<timeout>";
      char b[4096];
      ssize_t n = recv(fd_, b, sizeof b, 0);
      if (n <= 0) return "<closed>";
      buf_.append(b, size_t(n));
    }
  }
  std::string ask(const std::string& body) {
    send_raw(frame(body));
    return reply();
  }
  std::string& buffer() { return buf_; }
  int fd() const { return fd_; }

 private:
  int fd_ = -1;
  bool ok_ = false;
  std::string buf_;
};

TEST_F(Gdb, PacketsAnswerAsTheProtocolSays) {
  int port = start_board();
  ASSERT_GT(port, 0);
  Raw c(port);
  ASSERT_TRUE(c.ok());
  std::string sup = c.ask("qSupported:multiprocess+;swbreak+;hwbreak+");
  for (const char* f : {"PacketSize=", "qXfer:features:read+", "swbreak+", "hwbreak+", "QStartNoAckMode+"})
    EXPECT_NE(sup.find(f), std::string::npos) << f << " in " << sup;
  std::string xml = c.ask("qXfer:features:read:target.xml:0,3fff");
  EXPECT_EQ(xml[0], 'l');
  EXPECT_NE(xml.find("org.gnu.gdb.arm.core"), std::string::npos);
  EXPECT_NE(xml.find("name=\"cpsr\""), std::string::npos);
  EXPECT_EQ(c.ask("?"), "S05");
  std::string regs = c.ask("g");
  ASSERT_EQ(regs.size(), 17u * 8);
  // Write a register and read it back, one and all.
  EXPECT_EQ(c.ask("P3=efbeadde"), "OK");
  EXPECT_EQ(c.ask("p3"), "efbeadde");
  EXPECT_EQ(regs.substr(0, 3 * 8) + std::string("efbeadde") + regs.substr(4 * 8), c.ask("g"));
  // Memory: RAM written through M and X, read through m; nothing mapped: an error.
  EXPECT_EQ(c.ask("M0c700000,4:01020304"), "OK");
  EXPECT_EQ(c.ask("m0c700000,4"), "01020304");
  EXPECT_EQ(c.ask(std::string("X0c700000,2:") + "}]" + "}\x03"), "OK");  // '}' escapes: 0x7d, 0x23
  EXPECT_EQ(c.ask("m0c700000,4"), "7d230304");
  EXPECT_EQ(c.ask("m20000000,4"), "E14");
  // Breakpoints and watchpoints of every kind go in and out.
  for (const char* z : {"0,c100020,4", "1,c100020,4", "2,c700000,4", "3,c700000,4", "4,c700000,4"}) {
    EXPECT_EQ(c.ask(std::string("Z") + z), "OK") << z;
    EXPECT_EQ(c.ask(std::string("z") + z), "OK") << z;
  }
  EXPECT_EQ(c.ask("vCont?"), "vCont;c;C;s;S");
  EXPECT_EQ(c.ask("qUnknownThing"), "");
}

uint32_t symbol_address(const char* name) {
  vboard::board::Board b;
  b.load_elf(kWheel);
  return b.symbol(name)->addr & ~1u;
}

std::string hex32(uint32_t v, bool little_endian = false) {
  char b[16];
  if (little_endian) v = __builtin_bswap32(v);
  std::snprintf(b, sizeof b, "%08x", v);
  return b;
}

// Stops as the client sees them: each kind of watchpoint names itself and
// the address, each kind of breakpoint its kind; a step and Ctrl-C.
TEST_F(Gdb, StopRepliesNameWhatStoppedTheBoard) {
  int port = start_board();
  ASSERT_GT(port, 0);
  Raw c(port);
  ASSERT_TRUE(c.ok());
  const std::string revs = hex32(symbol_address("revs"));
  const std::string fn = hex32(symbol_address("on_revolution"));
  struct Case {
    std::string insert, reply;
    bool at_fn;  // stopped with the PC at on_revolution
  } cases[] = {
      {std::string("Z0,") + fn + ",4", "T05swbreak:;", true},
      {std::string("Z1,") + fn + ",4", "T05hwbreak:;", true},
      {std::string("Z2,") + revs + ",4", std::string("T05watch:") + revs + ";", false},   // the handler's increment
      {std::string("Z3,") + revs + ",4", std::string("T05rwatch:") + revs + ";", false},  // the main loop's poll
      {std::string("Z4,") + revs + ",4", std::string("T05awatch:") + revs + ";", false},
  };
  for (const auto& k : cases) {
    EXPECT_EQ(c.ask(k.insert), "OK");
    EXPECT_EQ(c.ask("c"), k.reply) << k.insert;
    EXPECT_EQ(c.ask("?"), k.reply);
    if (k.at_fn) {
      EXPECT_EQ(c.ask("p0f"), hex32(symbol_address("on_revolution"), true));
    }
    std::string remove = k.insert;
    remove[0] = 'z';
    EXPECT_EQ(c.ask(remove), "OK");
  }
  // A step: one instruction on, and the stop reply of a plain trap.
  std::string pc = c.ask("p0f");
  EXPECT_EQ(c.ask("s"), "T05");
  EXPECT_NE(c.ask("p0f"), pc);
  // Ctrl-C while the board runs.
  c.send_raw(Raw::frame("vCont;c"));
  EXPECT_EQ(c.reply(std::chrono::milliseconds(200)), "<timeout>");  // running
  c.send_raw("\x03");
  EXPECT_EQ(c.reply(), "T02");
  EXPECT_EQ(c.ask("?"), "T02");
  // Writing all registers back as read changes nothing.
  std::string regs = c.ask("g");
  EXPECT_EQ(c.ask(std::string("G") + regs), "OK");
  EXPECT_EQ(c.ask("g"), regs);
  EXPECT_EQ(c.ask("D"), "OK");
}

std::string to_hex(const std::string& text) {
  std::string out;
  char b[3];
  for (unsigned char ch : text) {
    std::snprintf(b, sizeof b, "%02x", ch);
    out += b;
  }
  return out;
}

std::string from_hex(const std::string& hex) {
  std::string out;
  for (size_t i = 0; i + 1 < hex.size(); i += 2) out.push_back(char(std::stoi(hex.substr(i, 2), nullptr, 16)));
  return out;
}

// monitor stats, time and reset; anything else lists them.
TEST_F(Gdb, MonitorCommandsReportAndResetTheBoard) {
  int port = start_board();
  ASSERT_GT(port, 0);
  Raw c(port);
  ASSERT_TRUE(c.ok());
  const std::string fn = hex32(symbol_address("on_revolution"));
  const std::string main_pc = c.ask("p0f");
  EXPECT_EQ(main_pc, hex32(symbol_address("main"), true));
  EXPECT_EQ(c.ask(std::string("Z0,") + fn + ",4"), "OK");
  EXPECT_EQ(c.ask("c"), "T05swbreak:;");
  const std::string stats = from_hex(c.ask("qRcmd," + to_hex("stats")));
  for (const char* line : {"virtual time:      0.050", "cycles:            ", "interrupts taken:", "TIMER4"})
    EXPECT_NE(stats.find(line), std::string::npos) << line << " in " << stats;
  const std::string revs = hex32(symbol_address("revs"));
  EXPECT_EQ(c.ask("m" + revs + ",4"), "01000000");
  const std::string time = from_hex(c.ask("qRcmd," + to_hex("time")));
  EXPECT_TRUE(std::regex_search(time, std::regex("^virtual time 0\\.0500[0-9]* s, cycle [0-9]+\n$"))) << time;

  // The image is loaded again and entered at main, its variables as linked.
  const std::string reset = from_hex(c.ask("qRcmd," + to_hex("reset")));
  EXPECT_EQ(reset, "board reset: the image is entered again at 0x" + hex32(symbol_address("main")) + "\n");
  EXPECT_EQ(c.ask("?"), "S05");
  EXPECT_EQ(c.ask("p0f"), main_pc);
  EXPECT_EQ(c.ask("m" + revs + ",4"), "00000000");
  // It runs again from there: the first revolution once more.
  EXPECT_EQ(c.ask("c"), "T05swbreak:;");
  EXPECT_EQ(c.ask("m" + revs + ",4"), "01000000");

  const std::string help = from_hex(c.ask("qRcmd," + to_hex("help")));
  for (const char* cmd : {"reset ", "reset halt", "reset run", "halt", "time", "stats", "quit", "help"})
    EXPECT_NE(help.find(std::string("  ") + cmd), std::string::npos) << help;
  // An unknown command: said on the console, then an error a script sees.
  const std::string unknown = c.ask("qRcmd," + to_hex("what"));
  ASSERT_EQ(unknown[0], 'O');
  EXPECT_EQ(from_hex(unknown.substr(1)), "unknown monitor command 'what'; `monitor help` lists them\n");
  EXPECT_EQ(c.reply(), "E01");
  EXPECT_EQ(c.ask("qRcmd,7"), "E01");  // not hex bytes

  // reset halt: held at the reset vector, in Supervisor mode with
  // interrupts off, no cycle run; a continue runs the boot monitor into the
  // image again.
  EXPECT_EQ(from_hex(c.ask("qRcmd," + to_hex("reset  halt"))), "board reset: stopped at the reset vector 0x00000000\n");
  EXPECT_EQ(c.ask("?"), "S05");
  EXPECT_EQ(c.ask("p0f"), "00000000");
  EXPECT_EQ(c.ask("p19").substr(0, 2), "d3");
  EXPECT_EQ(c.ask("m" + revs + ",4"), "00000000");
  EXPECT_EQ(c.ask("c"), "T05swbreak:;");
  EXPECT_EQ(c.ask("p0f"), hex32(symbol_address("on_revolution"), true));
  EXPECT_EQ(c.ask("m" + revs + ",4"), "01000000");
  EXPECT_EQ(c.ask(std::string("z0,") + fn + ",4"), "OK");

  // reset run: the board runs while the client sits at its prompt; halt
  // takes it back, and time stands still again.
  EXPECT_EQ(from_hex(c.ask("qRcmd," + to_hex("reset run"))), "board reset: running from the reset vector\n");
  std::this_thread::sleep_for(300ms);
  const std::string t1 = from_hex(c.ask("qRcmd," + to_hex("time")));
  std::this_thread::sleep_for(300ms);
  const std::string halted = from_hex(c.ask("qRcmd," + to_hex("halt")));
  EXPECT_EQ(halted.rfind("board halted at 0x", 0), 0u) << halted;
  const std::string t2 = from_hex(c.ask("qRcmd," + to_hex("time")));
  std::this_thread::sleep_for(300ms);
  const std::string t3 = from_hex(c.ask("qRcmd," + to_hex("time")));
  EXPECT_NE(t1, t2);
  EXPECT_EQ(t2, t3);
  EXPECT_NE(c.ask("m" + revs + ",4"), "00000000");  // it turned meanwhile
  EXPECT_EQ(from_hex(c.ask("qRcmd," + to_hex("halt"))).rfind("the board is stopped at 0x", 0), 0u);

  // quit: answered, then the run ends with status 0.
  EXPECT_EQ(from_hex(c.ask("qRcmd," + to_hex("quit"))), "ev40: the run ends\n");
  EXPECT_EQ(board_->wait_for(30s), 0);
  EXPECT_NE(slurp(board_->err).find("ev40: ended by the debugger (monitor quit) at "), std::string::npos)
      << slurp(board_->err);
}

// The page shows the board held while it waits for its client. The page's
// own pause runs nothing, yet the client is answered: Ctrl-C stops the
// board at once, and after a detach the page's pause still holds.
TEST_F(Gdb, CtrlCIsAnsweredWhileThePageHasTheBoardPaused) {
  int port = start_board({"--ui", "web", "--listen", "127.0.0.1:0", "--for", "30s"});
  ASSERT_GT(port, 0);
  const int web = page_port();
  ASSERT_GT(web, 0) << slurp(board_->err);
  // Waiting for its client, the board is held.
  const std::string waiting = get_state(web);
  EXPECT_NE(waiting.find("\"running\":false"), std::string::npos) << waiting;
  EXPECT_NE(waiting.find("\"debugger\":true"), std::string::npos) << waiting;
  Raw c(port);
  ASSERT_TRUE(c.ok());
  c.send_raw(Raw::frame("c"));
  std::this_thread::sleep_for(300ms);
  EXPECT_NE(get_state(web).find("\"running\":true"), std::string::npos);
  EXPECT_NE(http(web, "POST /api/control HTTP/1.1", R"({"run": false})").find("\"ok\":true"), std::string::npos);
  std::this_thread::sleep_for(300ms);
  EXPECT_NE(get_state(web).find("\"running\":false"), std::string::npos);
  c.send_raw("\x03");
  EXPECT_EQ(c.reply(2s), "T02");
  EXPECT_EQ(c.ask("?"), "T02");
  std::this_thread::sleep_for(300ms);
  EXPECT_NE(get_state(web).find("\"debugger\":true"), std::string::npos);
  EXPECT_FALSE(c.ask("qRcmd," + to_hex("time")).empty());
  EXPECT_EQ(c.ask("D"), "OK");
  std::this_thread::sleep_for(300ms);
  const std::string a = get_state(web);
  EXPECT_NE(a.find("\"running\":false"), std::string::npos) << a;
  EXPECT_NE(a.find("\"debugger\":false"), std::string::npos) << a;  // the page's own pause
  EXPECT_NE(http(web, "POST /api/control HTTP/1.1", R"({"run": true})").find("\"ok\":true"), std::string::npos);
  std::this_thread::sleep_for(500ms);
  EXPECT_NE(get_state(web).find("\"running\":true"), std::string::npos);
}

// A step of a sleeping core waits for its wake-up and stops at the
// interrupt's entry.
TEST_F(Gdb, AStepOfASleepingCoreStopsAtTheWakeUp) {
  int port = start_board();
  ASSERT_GT(port, 0);
  Raw c(port);
  ASSERT_TRUE(c.ok());
  EXPECT_EQ(c.ask(std::string("M") + hex32(symbol_address("sleepy")) + ",4:01000000"), "OK");
  const std::string sleep_fn = hex32(symbol_address("go_to_sleep"));
  EXPECT_EQ(c.ask(std::string("Z0,") + sleep_fn + ",4"), "OK");
  EXPECT_EQ(c.ask("c"), "T05swbreak:;");
  EXPECT_EQ(c.ask(std::string("z0,") + sleep_fn + ",4"), "OK");
  const std::string t0 = c.ask("qRcmd,74696d65");
  bool woke = false;
  for (int i = 0; i < 12 && !woke; ++i) {
    ASSERT_EQ(c.ask("s"), "T05");
    woke = c.ask("p0f") == hex32(0x18, true);  // the IRQ vector
  }
  EXPECT_TRUE(woke);
  EXPECT_EQ(c.ask("p19").substr(0, 2), "d2");  // the CPSR's low byte: IRQ mode, IRQ masked
  EXPECT_NE(c.ask("qRcmd,74696d65"), t0);  // the board ran up to the timer
  c.send_raw(Raw::frame("k"));
  EXPECT_EQ(board_->wait_for(30s), 0);
}

const std::string kSleepMasked = EV40_ARM_TESTS_DIR "/sleep_masked.elf";

// A core asleep with every interrupt masked: a step answers at once (it
// says why on the console) and changes nothing, and 40 000 steps sent at
// once are answered one after another, none inside another.
TEST_F(Gdb, StepsFloodedAtACoreThatCannotWakeAreEachAnswered) {
  int port = start_board({}, kSleepMasked);
  ASSERT_GT(port, 0);
  Raw c(port);
  ASSERT_TRUE(c.ok());
  EXPECT_EQ(c.ask("QStartNoAckMode"), "OK");
  c.send_raw("+");
  c.send_raw(Raw::frame("c"));
  std::this_thread::sleep_for(200ms);
  c.send_raw("\x03");
  ASSERT_EQ(c.reply(), "T02");
  const std::string pc = c.ask("p0f");
  const std::string time = c.ask("qRcmd," + to_hex("time"));
  const int kSteps = 40000;
  std::string flood;
  for (int i = 0; i < kSteps; ++i) flood += "$s#73";
  std::thread sender([&] { c.send_raw(flood); });
  int stops = 0, other = 0;
  for (;;) {
    std::string r = c.reply(10s);
    if (r == "T05") ++stops;
    else if (r.empty() || r[0] != 'O') ++other;
    if (stops == kSteps || r == "<timeout>" || r == "<closed>") break;
  }
  sender.join();
  EXPECT_EQ(board_->wait_for(0ms), -1) << "ev40 ended: " << slurp(board_->err);
  EXPECT_EQ(stops, kSteps);
  EXPECT_EQ(other, 0);
  // One step as GDB's stepi sends it: why on the console, then the stop.
  const std::string said = c.ask("s");
  ASSERT_EQ(said[0], 'O');
  EXPECT_NE(from_hex(said.substr(1)).find("every interrupt masked"), std::string::npos);
  EXPECT_EQ(c.reply(), "T05");
  EXPECT_EQ(c.ask("p0f"), pc);
  EXPECT_EQ(c.ask("qRcmd," + to_hex("time")), time);
  c.send_raw(Raw::frame("k"));
  EXPECT_EQ(board_->wait_for(30s), 0) << slurp(board_->err);
}

// A client that sends requests and reads no reply: SIGTERM still ends the
// run at once, with the status of an interrupted run (128 + 15).
TEST_F(Gdb, SigtermEndsTheRunWhileAClientReadsNoReply) {
  int port = start_board();
  ASSERT_GT(port, 0);
  Raw c(port);
  ASSERT_TRUE(c.ok());
  // 100 000 reads of 2 KiB: far more than the sockets' buffers hold.
  const std::string one = Raw::frame("m0c100000,800");
  std::atomic<bool> stop{false};
  std::thread sender([&] {
    for (int i = 0; i < 100000 && !stop; ++i) {
      const std::string& m = one;
      size_t off = 0;
      while (off < m.size() && !stop) {
        ssize_t n = ::send(c.fd(), m.data() + off, m.size() - off, MSG_NOSIGNAL | MSG_DONTWAIT);
        if (n > 0) off += size_t(n);
        else if (n < 0 && errno == EAGAIN) std::this_thread::sleep_for(1ms);
        else return;
      }
    }
  });
  std::this_thread::sleep_for(700ms);  // the server's replies back up by now
  const auto t0 = std::chrono::steady_clock::now();
  kill(board_->pid, SIGTERM);
  const int status = board_->wait_for(5s);
  const auto took = std::chrono::steady_clock::now() - t0;
  stop = true;
  sender.join();
  EXPECT_EQ(status, 128 + SIGTERM) << slurp(board_->err);
  EXPECT_LT(took, 1500ms);
  EXPECT_NE(slurp(board_->err).find("ev40: interrupted at "), std::string::npos) << slurp(board_->err);
}

// A client that reads no reply at all is dropped after a while; the board
// runs on and the next client gets in.
TEST_F(Gdb, AClientThatTakesNoReplyIsDroppedAndTheNextGetsIn) {
  int port = start_board();
  ASSERT_GT(port, 0);
  {
    Raw c(port);
    ASSERT_TRUE(c.ok());
    std::string many;
    for (int i = 0; i < 3000; ++i) many += Raw::frame("m0c100000,800");
    c.send_raw(many);
    for (int i = 0; i < 600 && slurp(board_->err).find("took no reply") == std::string::npos; ++i)
      std::this_thread::sleep_for(10ms);
    EXPECT_NE(slurp(board_->err).find("the client took no reply for 2 s and was dropped"), std::string::npos)
        << slurp(board_->err);
  }
  Raw next(port);
  ASSERT_TRUE(next.ok());
  EXPECT_EQ(next.ask("?"), "S05");
  EXPECT_EQ(next.ask("p0f").size(), 8u);
  next.send_raw(Raw::frame("k"));
  EXPECT_EQ(board_->wait_for(30s), 0);
}

// Clients one after another for the whole run, as with QEMU: after a
// detach, a dropped connection or GDB's exit the next one attaches, and
// finds the board stopped; a second client while one is attached is told
// why and closed.
TEST_F(Gdb, ClientsComeOneAfterAnotherAndASecondIsRefused) {
  int port = start_board();
  ASSERT_GT(port, 0);
  const std::string revs = hex32(symbol_address("revs"));
  auto revs_of = [&](Raw& c) {  // the word in target (little-endian) order
    return __builtin_bswap32(uint32_t(std::stoul(c.ask("m" + revs + ",4"), nullptr, 16)));
  };
  {
    Raw first(port);
    ASSERT_TRUE(first.ok());
    EXPECT_EQ(first.ask("?"), "S05");
    // A real GDB while the first is attached: refused with the reason.
    auto second = start_gdb(port, "print revs\n");
    EXPECT_NE(second->wait_for(30s), -1);
    const std::string said = slurp(second->out) + slurp(second->err);
    EXPECT_NE(said.find("another debugger is attached to this board; detach it first"), std::string::npos) << said;
    EXPECT_EQ(first.ask("p0f").size(), 8u);  // the first one is not disturbed
    // Raw ones, twenty times: each told, and closed.
    for (int i = 0; i < 20; ++i) {
      Raw again(port);
      ASSERT_TRUE(again.ok());
      EXPECT_EQ(again.ask("qSupported"), "E.ev40: another debugger is attached to this board; detach it first") << i;
      EXPECT_EQ(again.reply(2s), "<closed>") << i;
    }
    EXPECT_EQ(first.ask("p0f").size(), 8u);
    first.send_raw(Raw::frame("c"));
    std::this_thread::sleep_for(300ms);
    EXPECT_EQ(first.ask("D"), "OK");
  }
  std::this_thread::sleep_for(300ms);  // the board runs on, detached
  {
    // A connection that just goes away, with nothing said.
    Raw gone(port);
    ASSERT_TRUE(gone.ok());
    EXPECT_EQ(gone.ask("?"), "S05");
    EXPECT_GT(revs_of(gone), 4u);
    gone.send_raw(Raw::frame("c"));
  }
  std::this_thread::sleep_for(300ms);
  // GDB itself, twice: after its `detach`, and after it exits.
  auto a = start_gdb(port, "print revs > 10\ndetach\n");
  ASSERT_EQ(a->wait_for(60s), 0) << slurp(a->err);
  EXPECT_NE(slurp(a->out).find("$1 = 1"), std::string::npos) << slurp(a->out);
  auto b = start_gdb(port, "print revs > 10\n");
  ASSERT_EQ(b->wait_for(60s), 0) << slurp(b->err);
  EXPECT_NE(slurp(b->out).find("$1 = 1"), std::string::npos) << slurp(b->out);
  auto k = start_gdb(port, "kill\n");
  ASSERT_EQ(k->wait_for(60s), 0) << slurp(k->err);
  EXPECT_EQ(board_->wait_for(30s), 0) << slurp(board_->err);
}

// Headless with --gdb and no --for the board keeps a real board's pace
// (--speed sets another); detached, it runs on at that pace.
TEST_F(Gdb, AHeadlessBoardUnderTheDebuggerKeepsItsPace) {
  struct Case {
    std::vector<std::string> args;
    double low, high;  // virtual seconds per second of host time
  } cases[] = {
      {{}, 0.7, 1.3},
      {{"--speed", "10"}, 7, 13},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.args.empty() ? "1x" : k.args[1]);
    int port = start_board(k.args);
    ASSERT_GT(port, 0);
    auto seconds = [](const std::string& t) {
      std::smatch m;
      return std::regex_search(t, m, std::regex("virtual time ([0-9.]+) s")) ? std::stod(m[1]) : -1.0;
    };
    double v0, v1;
    std::chrono::steady_clock::time_point r0, r1;
    {
      Raw c(port);
      ASSERT_TRUE(c.ok());
      v0 = seconds(from_hex(c.ask("qRcmd," + to_hex("time"))));
      r0 = std::chrono::steady_clock::now();
      EXPECT_EQ(c.ask("D"), "OK");
    }
    std::this_thread::sleep_for(1500ms);
    Raw c(port);
    ASSERT_TRUE(c.ok());
    v1 = seconds(from_hex(c.ask("qRcmd," + to_hex("time"))));
    r1 = std::chrono::steady_clock::now();
    const double rate = (v1 - v0) / std::chrono::duration<double>(r1 - r0).count();
    EXPECT_GT(rate, k.low);
    EXPECT_LT(rate, k.high);
    c.send_raw(Raw::frame("k"));
    EXPECT_EQ(board_->wait_for(30s), 0);
  }
}

// Under `target extended-remote`, `run` and `start` restart the board from
// power-on and keep the session; `kill` keeps it too, `load` writes the
// image as under `target remote`, and `monitor quit` ends ev40.
TEST_F(Gdb, ExtendedRemoteRunAndStartRestartTheBoard) {
  int port = start_board();
  ASSERT_GT(port, 0);
  std::ofstream(dir_ / "cmds.gdb") << "set pagination off\nset confirm off\n"
                                      "target extended-remote 127.0.0.1:" << port << "\n"
                                      "break on_revolution\n"
                                      "run\n"
                                      "continue\n"
                                      "print revs\n"
                                      "run\n"
                                      "print revs\n"
                                      "start\n"
                                      "print revs\n"
                                      "info registers pc\n"
                                      "load\n"
                                      "run\n"
                                      "print revs\n"
                                      "kill\n"
                                      "run\n"
                                      "print revs\n"
                                      "detach\n"  // still connected; the board runs on
                                      "shell sleep 0.3\n"
                                      "run\n"
                                      "print revs\n"
                                      "monitor reset halt\n"
                                      "maintenance flush register-cache\n"
                                      "info registers pc\n"
                                      "monitor quit\n";
  Child gdb({"gdb-multiarch", "-batch", "-nx", "-x", (dir_ / "cmds.gdb").string(), kWheel}, dir_, "gdb");
  ASSERT_EQ(gdb.wait_for(60s), 0) << slurp(gdb.err);
  const std::string out = slurp(gdb.out) + slurp(gdb.err);
  SCOPED_TRACE(out);
  std::vector<std::string> seen;
  std::regex line_re("(Breakpoint 1, on_revolution \\(n=[0-9]+\\)|\\$[0-9]+ = [0-9]+|Temporary breakpoint 2, main|"
                     "pc +0x[0-9a-f]+|Loading section)");
  for (auto it = std::sregex_iterator(out.begin(), out.end(), line_re); it != std::sregex_iterator(); ++it)
    if (seen.empty() || (*it)[1] != "Loading section" || seen.back() != "Loading section") seen.push_back((*it)[1]);
  const std::vector<std::string> want = {
      "Breakpoint 1, on_revolution (n=1)", "Breakpoint 1, on_revolution (n=2)", "$1 = 2",
      "Breakpoint 1, on_revolution (n=1)", "$2 = 1",  // run again: from power-on
      "Temporary breakpoint 2, main", "$3 = 0",       // start: at main, nothing counted yet
      "pc +0x", "Loading section", "Breakpoint 1, on_revolution (n=1)", "$4 = 1",
      "Breakpoint 1, on_revolution (n=1)", "$5 = 1",  // after a kill, the session goes on
      "Breakpoint 1, on_revolution (n=1)", "$6 = 1",  // after a detach too
      "pc +0x"};  // at the reset vector
  ASSERT_EQ(seen.size(), want.size());
  for (size_t i = 0; i < want.size(); ++i) {
    if (want[i] != "pc +0x") {
      EXPECT_EQ(seen[i], want[i]) << i;
    }
  }
  EXPECT_TRUE(std::regex_search(seen[7], std::regex("pc +0x" + hex32(symbol_address("main")).substr(1)))) << seen[7];
  EXPECT_TRUE(std::regex_search(seen[15], std::regex("pc +0x0$"))) << seen[15];
  EXPECT_NE(out.find("board reset: stopped at the reset vector 0x00000000"), std::string::npos);
  EXPECT_EQ(board_->wait_for(30s), 0) << slurp(board_->err);
  EXPECT_NE(slurp(board_->err).find("ended by the debugger (monitor quit)"), std::string::npos) << slurp(board_->err);
}

// gdb-multiarch over MI, as an IDE drives it (VS Code's cppdbg, cortex-debug):
// commands in on a pipe, records out on another.
class Mi {
 public:
  explicit Mi(const std::string& image) {
    int in[2], out[2];
    if (pipe(in) != 0 || pipe(out) != 0) return;
    pid_ = fork();
    if (pid_ == 0) {
      dup2(in[0], 0);
      dup2(out[1], 1);
      dup2(out[1], 2);
      close(in[1]);
      close(out[0]);
      execlp("gdb-multiarch", "gdb-multiarch", "--interpreter=mi", "-nx", "-q", image.c_str(), nullptr);
      _exit(127);
    }
    close(in[0]);
    close(out[1]);
    to_ = in[1];
    from_ = out[0];
  }
  ~Mi() {
    if (to_ >= 0) close(to_);
    if (from_ >= 0) close(from_);
    if (pid_ > 0) {
      kill(pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
    }
  }
  // Sends a command; returns the output up to the first line that matches
  // `until` (or what came within `limit`, "<timeout>" appended).
  std::string run(const std::string& command, const std::string& until, std::chrono::milliseconds limit = 30s) {
    if (!command.empty()) {
      std::string line = command + "\n";
      if (write(to_, line.data(), line.size()) != ssize_t(line.size())) return "<write failed>";
    }
    return read_until(until, limit);
  }
  std::string read_until(const std::string& until, std::chrono::milliseconds limit) {
    const std::regex re(until);
    auto end = std::chrono::steady_clock::now() + limit;
    std::string got;
    for (;;) {
      size_t nl;
      while ((nl = buf_.find('\n')) != std::string::npos) {
        std::string line = buf_.substr(0, nl);
        buf_.erase(0, nl + 1);
        got += line + "\n";
        if (std::regex_search(line, re)) return got;
      }
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
      pollfd p{from_, POLLIN, 0};
      if (left.count() <= 0 || poll(&p, 1, int(left.count())) != 1) return got + "<timeout>";
      char b[4096];
      ssize_t n = read(from_, b, sizeof b);
      if (n <= 0) return got + "<closed>";
      buf_.append(b, size_t(n));
    }
  }
  int wait_for(std::chrono::milliseconds limit) {
    auto end = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < end) {
      int st = 0;
      if (waitpid(pid_, &st, WNOHANG) == pid_) {
        pid_ = -1;
        return WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
      }
      std::this_thread::sleep_for(10ms);
    }
    return -1;
  }

 private:
  pid_t pid_ = -1;
  int to_ = -1, from_ = -1;
  std::string buf_;
};

// The path an IDE takes through the ride computer: break, continue, the
// frame's variables, an expression, interrupt, disconnect and reconnect.
TEST_F(Gdb, AnIdeDrivesTheRideComputerOverMi) {
  std::ofstream(dir_ / "keys.txt") << "at 1500ms key 2 press\nat 2000ms key 2 press\n";
  int port = start_board({"--script", (dir_ / "keys.txt").string(), "--speed", "10"}, EV40_FIRMWARE_ELF);
  ASSERT_GT(port, 0);
  Mi mi(EV40_FIRMWARE_ELF);
  const std::string target = "-target-select remote 127.0.0.1:" + std::to_string(port);
  const std::string done = "^\\^(done|error|connected|running)";
  std::string r = mi.run("-gdb-set confirm off", done);
  ASSERT_NE(r.find("^done"), std::string::npos) << r;
  r = mi.run("-gdb-set mi-async on", done);  // as the IDEs set it: commands while the board runs
  ASSERT_NE(r.find("^done"), std::string::npos) << r;
  r = mi.run(target, done);
  ASSERT_NE(r.find("^connected"), std::string::npos) << r;
  r = mi.run("-break-insert wheelTickHandler", done);
  ASSERT_NE(r.find("^done,bkpt={number=\"1\""), std::string::npos) << r;
  r = mi.run("-exec-continue", done);
  ASSERT_NE(r.find("^running"), std::string::npos) << r;
  r = mi.read_until("^\\*stopped", 60s);
  ASSERT_NE(r.find("*stopped,reason=\"breakpoint-hit\""), std::string::npos) << r;
  EXPECT_NE(r.find("func=\"wheelTickHandler\""), std::string::npos) << r;
  r = mi.run("-stack-list-variables --simple-values", done);
  EXPECT_NE(r.find("^done,variables=[{name=\"t\""), std::string::npos) << r;
  r = mi.run("-stack-list-variables --thread 1 --frame 1 --simple-values", done);
  EXPECT_NE(r.find("^done,variables=["), std::string::npos) << r;
  r = mi.run("-data-evaluate-expression wheelTick", done);
  EXPECT_NE(r.find("^done,value=\"0"), std::string::npos) << r;  // set on the handler's way out
  r = mi.run("-data-evaluate-expression sizes[y]>0", done);
  EXPECT_NE(r.find("^done,value=\"true\""), std::string::npos) << r;
  r = mi.run("-break-delete 1", done);
  EXPECT_NE(r.find("^done"), std::string::npos) << r;
  r = mi.run("-exec-continue", done);
  ASSERT_NE(r.find("^running"), std::string::npos) << r;
  std::this_thread::sleep_for(300ms);
  r = mi.run("-exec-interrupt", "^\\*stopped");
  EXPECT_NE(r.find("*stopped,reason=\"signal-received\",signal-name=\"SIGINT\""), std::string::npos) << r;
  r = mi.run("-target-disconnect", done);
  EXPECT_NE(r.find("^done"), std::string::npos) << r;
  // The board runs on meanwhile; the IDE comes back.
  std::this_thread::sleep_for(300ms);
  r = mi.run(target, done);
  ASSERT_NE(r.find("^connected"), std::string::npos) << r;
  r = mi.run("-data-evaluate-expression sizes[y]>0", done);
  EXPECT_NE(r.find("^done,value=\"true\""), std::string::npos) << r;
  r = mi.run("-break-insert wheelTickHandler", done);
  r = mi.run("-exec-continue", done);
  r = mi.read_until("^\\*stopped", 60s);
  EXPECT_NE(r.find("*stopped,reason=\"breakpoint-hit\""), std::string::npos) << r;
  r = mi.run("-interpreter-exec console kill", done);
  EXPECT_NE(r.find("^done"), std::string::npos) << r;
  mi.run("-gdb-exit", "^\\^exit");
  EXPECT_EQ(mi.wait_for(30s), 0);
  EXPECT_EQ(board_->wait_for(30s), 0) << slurp(board_->err);
  EXPECT_EQ(slurp(board_->out).find("FATAL"), std::string::npos) << slurp(board_->out);
}

// What cortex-debug sends for an "external" server (the launch
// configuration in .vscode/launch.json): extended-remote, reset halt, load,
// reset halt, run to main; `monitor quit` ends ev40.
TEST_F(Gdb, ACortexDebugLaunchResetsLoadsAndRunsToMain) {
  int port = start_board({}, EV40_FIRMWARE_ELF);
  ASSERT_GT(port, 0);
  Mi mi(EV40_FIRMWARE_ELF);
  const std::string done = "^\\^(done|error|connected|running)";
  for (const char* c : {"-gdb-set confirm off", "-gdb-set mi-async on"})
    ASSERT_NE(mi.run(c, done).find("^done"), std::string::npos) << c;
  std::string r = mi.run("-target-select extended-remote 127.0.0.1:" + std::to_string(port), done);
  ASSERT_NE(r.find("^connected"), std::string::npos) << r;
  r = mi.run("-interpreter-exec console \"monitor reset halt\"", done);
  EXPECT_NE(r.find("stopped at the reset vector 0x00000000"), std::string::npos) << r;
  EXPECT_NE(r.find("^done"), std::string::npos) << r;
  r = mi.run("-target-download", done, 60s);
  EXPECT_NE(r.find("^done,address="), std::string::npos) << r;
  r = mi.run("-interpreter-exec console \"monitor reset halt\"", done);
  EXPECT_NE(r.find("^done"), std::string::npos) << r;
  r = mi.run("-break-insert -t main", done);
  ASSERT_NE(r.find("^done,bkpt="), std::string::npos) << r;
  r = mi.run("-exec-continue", done);
  ASSERT_NE(r.find("^running"), std::string::npos) << r;
  r = mi.read_until("^\\*stopped", 30s);
  EXPECT_NE(r.find("*stopped,reason=\"breakpoint-hit\",disp=\"del\""), std::string::npos) << r;
  EXPECT_NE(r.find("func=\"main\""), std::string::npos) << r;
  r = mi.run("-interpreter-exec console \"monitor quit\"", done);
  EXPECT_NE(r.find("^done"), std::string::npos) << r;
  EXPECT_EQ(board_->wait_for(30s), 0) << slurp(board_->err);
  mi.run("-gdb-exit", "^\\^exit");
  EXPECT_EQ(mi.wait_for(30s), 0);
}

TEST_F(Gdb, APortInUseIsAUsageError) {
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  ASSERT_EQ(listen(fd, 1), 0);
  socklen_t n = sizeof a;
  getsockname(fd, reinterpret_cast<sockaddr*>(&a), &n);
  const int port = ntohs(a.sin_port);
  Child ev40({kEv40, "run", kWheel, "--gdb", std::to_string(port)}, dir_, "ev40");
  EXPECT_EQ(ev40.wait_for(30s), 2);
  EXPECT_NE(slurp(ev40.err).find("ev40: gdb: cannot listen on 127.0.0.1:" + std::to_string(port)), std::string::npos)
      << slurp(ev40.err);
  close(fd);
}

TEST_F(Gdb, MalformedPacketsGetErrorsAndTheServerStillAnswers) {
  int port = start_board();
  ASSERT_GT(port, 0);
  Raw c(port);
  ASSERT_TRUE(c.ok());
  EXPECT_EQ(c.ask("QStartNoAckMode"), "OK");
  c.send_raw("+");
  // Each malformed request gets an error reply.
  const char* bad[] = {
      "m",          "mzz,4",          "m0c100000",     "m123456789,4", "M0c700000,4:0102", "M0c700000,2:zzzz",
      "X0c700000,2:}", "g1",          "G00",           "p",            "pzz",              "p99",
      "P3",         "P3=12",          "Z9,0,4",        "Z0,c100000,7", "Z0",               "Z2,c700000,0",
      "z0,,",       "qRcmd,zz",       "qXfer:features:read:target.xml:zz", "vCont;x",     "C",
      "cZZ",
  };
  for (const char* b : bad) {
    std::string r = c.ask(b);
    EXPECT_EQ(r[0], 'E') << b << " -> " << r;
  }
  // A bad checksum without acks: an error reply.
  c.send_raw("$g#00");
  EXPECT_EQ(c.reply()[0], 'E');
  // Random packets with good checksums, each answered (none resumes,
  // detaches or kills: their replies would come later or never).
  std::mt19937 rng(8);
  const int kPackets = 300;
  for (int i = 0; i < kPackets; ++i) {
    std::string body;
    size_t n = 1 + rng() % 40;
    const std::string first = "gGpPmMXZz?qQH";
    body.push_back(first[rng() % first.size()]);
    for (size_t j = 1; j < n; ++j) {
      char ch = char(rng() & 0x7f);
      if (ch == '$' || ch == '#' || ch == '\x03' || ch == '}') ch = ',';
      body.push_back(ch);
    }
    c.send_raw(Raw::frame(body));
  }
  for (int i = 0; i < kPackets; ++i) ASSERT_NE(c.reply(), "<timeout>") << "reply " << i;
  // Bytes outside any packet are ignored.
  std::string noise;
  for (int i = 0; i < 20000; ++i) {
    char ch = char(rng() & 0xff);
    if (ch == '$' || ch == '\x03') ch = 'x';
    noise.push_back(ch);
  }
  c.send_raw(noise);
  // A packet longer than the packet size, and one cut short by the next.
  c.send_raw(std::string("$") + std::string(0x5000, 'm') + "#00");
  EXPECT_EQ(c.reply()[0], 'E');
  c.send_raw("$m0c10");
  c.send_raw(Raw::frame("?"));
  EXPECT_EQ(c.reply()[0], 'E');
  EXPECT_EQ(c.reply(), "S05");
  EXPECT_EQ(c.ask("p0f").size(), 8u);
  EXPECT_NE(c.ask("qRcmd,74696d65"), "");  // monitor time
  c.send_raw(Raw::frame("k"));
  EXPECT_EQ(board_->wait_for(30s), 0) << slurp(board_->err);
}

// A board started from a state file is debugged where the state was saved;
// without its image a reset has nothing to enter again, and says so.
TEST_F(Gdb, AStateWithoutItsImageIsDebuggedButNotReset) {
  const std::string state = (dir_ / "wheel.ev40state").string();
  Child save({kEv40, "run", kWheel, "--for", "50ms", "--save-state", state}, dir_, "save");
  ASSERT_EQ(save.wait_for(30s), 0) << slurp(save.err);
  vboard::board::Board saved;
  saved.load_state_file(state);

  int port = start_board({}, "--load-state=" + state);
  ASSERT_GT(port, 0);
  Raw c(port);
  ASSERT_TRUE(c.ok());
  EXPECT_EQ(c.ask("p0f"), hex32(saved.cpu().pc(), true));
  const std::string reset = from_hex(c.ask("qRcmd," + to_hex("reset")));
  EXPECT_EQ(reset, "board not reset: no image loaded: a state loaded without its image cannot be powered on again\n");
  EXPECT_EQ(c.ask("p0f"), hex32(saved.cpu().pc(), true));
  c.send_raw(Raw::frame("k"));
  EXPECT_EQ(board_->wait_for(30s), 0) << slurp(board_->err);
}

}  // namespace

namespace {

// Every match of `re`'s first group in `text`, in order.
std::vector<std::string> all_of(const std::string& text, const std::string& re) {
  std::vector<std::string> out;
  std::regex r(re);
  for (auto it = std::sregex_iterator(text.begin(), text.end(), r); it != std::sregex_iterator(); ++it)
    out.push_back((*it)[1]);
  return out;
}

// The text between two marks gdb echoes (`echo <mark>\n`).
std::string between(const std::string& text, const std::string& from, const std::string& to) {
  size_t a = text.find(from), b = text.find(to);
  if (a == std::string::npos || b == std::string::npos || b < a) return "<missing " + from + ">";
  return text.substr(a + from.size(), b - a - from.size());
}

}  // namespace

// Running backwards on the wheel: each reverse command, watchpoints and
// breakpoints met again, and the start of the history.
TEST_F(Gdb, ReverseCommandsRunTheWheelBackwards) {
  int port = start_board({"--for", "10s"});
  ASSERT_GT(port, 0);
  auto gdb = start_gdb(port,
                       "break on_revolution\n"
                       "continue\n"
                       "continue\n"
                       "continue\n"
                       // A breakpoint hit earlier: the second revolution.
                       "reverse-continue\n"
                       "print revs\n"
                       "echo <regs-a>\\n\n"
                       "info registers\n"
                       "echo <regs-a-end>\\n\n"
                       // Back 40 instructions (into main, before the
                       // interrupt), and on again: the same registers.
                       "reverse-stepi 40\n"
                       "print/x $pc\n"
                       "stepi 40\n"
                       "echo <regs-b>\\n\n"
                       "info registers\n"
                       "echo <regs-b-end>\\n\n"
                       "delete\n"
                       // Lines and calls, backwards.
                       "next\n"
                       "next\n"
                       "echo <rnext>\\n\n"
                       "print/x $pc\n"
                       "reverse-next\n"
                       "print/x $pc\n"
                       "echo <rstep>\\n\n"
                       "reverse-step\n"
                       "print/x $pc\n"
                       "echo <rfinish>\\n\n"
                       "reverse-finish\n"
                       "echo <rnexti>\\n\n"
                       "print/x $pc\n"
                       "reverse-nexti\n"
                       "print/x $pc\n"
                       "echo <rwatch>\\n\n"
                       // The last store to revs, before it: the old value.
                       "watch revs\n"
                       "reverse-continue\n"
                       "print revs\n"
                       "delete\n"
                       "echo <begin>\\n\n"
                       "reverse-continue\n"
                       "reverse-stepi\n"
                       "print revs\n"
                       "detach\n");
  ASSERT_EQ(gdb->wait_for(60s), 0) << slurp(gdb->err);
  const std::string out = slurp(gdb->out) + slurp(gdb->err);
  SCOPED_TRACE(out);
  EXPECT_NE(out.find("Breakpoint 1, on_revolution (n=3)"), std::string::npos);
  // reverse-continue from the third revolution stops at the second.
  size_t third = out.find("Breakpoint 1, on_revolution (n=3)");
  EXPECT_NE(out.find("Breakpoint 1, on_revolution (n=2)", third), std::string::npos);
  EXPECT_NE(out.find("$1 = 2"), std::string::npos);
  // Stepping back and forth meets the same state.
  const std::string a = between(out, "<regs-a>", "<regs-a-end>"), b = between(out, "<regs-b>", "<regs-b-end>");
  EXPECT_NE(a.find("pc "), std::string::npos);
  EXPECT_EQ(a, b);
  // 40 instructions back is in main, outside the handler.
  EXPECT_TRUE(std::regex_search(out, std::regex("\\$2 = 0xc1001[0-9a-f]{2}"))) << "pc after reverse-stepi 40";
  // reverse-next from line 48 is back on 47 (gdb stops at the start of
  // any of its line-table entries: 47 has three), reverse-step further
  // back in on_revolution, and reverse-finish at the call in the handler.
  const std::string rn = between(out, "<rnext>", "<rstep>"), rs = between(out, "<rstep>", "<rfinish>");
  EXPECT_NE(rn.find("47\t  SEGS = digits[n % 10];"), std::string::npos);
  auto at = all_of(rn + rs, "\\$[0-9]+ = (0x[0-9a-f]+)");
  ASSERT_EQ(at.size(), 3u);
  const unsigned long fn = symbol_address("on_revolution");
  EXPECT_LT(std::stoul(at[1], nullptr, 16), std::stoul(at[0], nullptr, 16));
  EXPECT_LT(std::stoul(at[2], nullptr, 16), std::stoul(at[1], nullptr, 16));
  EXPECT_GE(std::stoul(at[2], nullptr, 16), fn);
  const std::string fin = between(out, "<rfinish>", "<rnexti>");
  EXPECT_NE(fin.find("on_timer4 ()"), std::string::npos);
  EXPECT_NE(fin.find("53\t  on_revolution(revs);"), std::string::npos);
  // reverse-nexti: one instruction back in the handler.
  auto pcs = all_of(between(out, "<rnexti>", "<rwatch>"), "\\$[0-9]+ = (0x[0-9a-f]+)");
  ASSERT_EQ(pcs.size(), 2u);
  EXPECT_EQ(std::stoul(pcs[1], nullptr, 16), std::stoul(pcs[0], nullptr, 16) - 4);
  // The handler's increment of revs, from 1 to 2, seen backwards.
  const std::string w = between(out, "<rwatch>", "<begin>");
  EXPECT_NE(w.find("Old value = 2\nNew value = 1"), std::string::npos) << w;
  EXPECT_NE(w.find("52\t  ++revs;"), std::string::npos) << w;
  EXPECT_NE(w.find(" = 1\n"), std::string::npos) << w;
  // Nothing before: the history's start, where the first continue began.
  const std::string begin = out.substr(out.find("<begin>"));
  EXPECT_EQ(all_of(begin, "(No more reverse-execution history.)").size(), 2u) << begin;
  EXPECT_NE(begin.find(" = 0\n"), std::string::npos) << begin;
}

// The client's writes are inputs the history keeps: going back crosses
// them exactly (before one the old value, at it the new), and a write in
// the past discards the future after it. --no-history offers no reverse.
TEST_F(Gdb, WritesAreCrossedExactlyAndAWriteInThePastDiscardsTheFuture) {
  int port = start_board({"--for", "10s"});
  ASSERT_GT(port, 0);
  {
    Raw c(port);
    ASSERT_TRUE(c.ok());
    EXPECT_NE(c.ask("qSupported:swbreak+").find(";ReverseStep+;ReverseContinue+"), std::string::npos);
    const std::string fn = hex32(symbol_address("on_revolution"));
    const std::string revs = hex32(symbol_address("revs"));
    auto le = [](uint32_t v) {
      char b[9];
      std::snprintf(b, sizeof b, "%02x%02x%02x%02x", v & 0xff, (v >> 8) & 0xff, (v >> 16) & 0xff, v >> 24);
      return std::string(b);
    };
    EXPECT_EQ(c.ask("Z0," + fn + ",4"), "OK");
    EXPECT_EQ(c.ask("c"), "T05swbreak:;");
    EXPECT_EQ(c.ask("m" + revs + ",4"), le(1));
    EXPECT_EQ(c.ask("M" + revs + ",4:" + le(100)), "OK");  // at the newest moment: kept
    EXPECT_EQ(c.ask("c"), "T05swbreak:;");
    EXPECT_EQ(c.ask("m" + revs + ",4"), le(101));
    EXPECT_EQ(c.ask("c"), "T05swbreak:;");
    EXPECT_EQ(c.ask("m" + revs + ",4"), le(102));
    // Back over the write: at its moment the new value, one instruction
    // before it the old, and forward again the new.
    EXPECT_EQ(c.ask("bc"), "T05swbreak:;");
    EXPECT_EQ(c.ask("m" + revs + ",4"), le(101));
    EXPECT_EQ(c.ask("bc"), "T05swbreak:;");
    EXPECT_EQ(c.ask("m" + revs + ",4"), le(100));
    const std::string pc = c.ask("p0f");
    EXPECT_EQ(c.ask("bs"), "T05");
    EXPECT_EQ(c.ask("m" + revs + ",4"), le(1));
    EXPECT_EQ(c.ask("s"), "T05");
    EXPECT_EQ(c.ask("p0f"), pc);
    EXPECT_EQ(c.ask("m" + revs + ",4"), le(100));
    EXPECT_EQ(c.ask("bc"), "T05replaylog:begin;");  // nothing before the first revolution
    // On again over the recorded run: the write is met where it was.
    EXPECT_EQ(c.ask("c"), "T05swbreak:;");
    EXPECT_EQ(c.ask("c"), "T05swbreak:;");
    EXPECT_EQ(c.ask("m" + revs + ",4"), le(101));
    // A write in the past: the third revolution as it was is gone.
    EXPECT_EQ(c.ask("M" + revs + ",4:" + le(500)), "OK");
    EXPECT_EQ(c.ask("c"), "T05swbreak:;");
    EXPECT_EQ(c.ask("m" + revs + ",4"), le(501));
    EXPECT_EQ(c.ask("bc"), "T05swbreak:;");
    EXPECT_EQ(c.ask("m" + revs + ",4"), le(500));
    EXPECT_EQ(c.ask("bc"), "T05swbreak:;");
    EXPECT_EQ(c.ask("m" + revs + ",4"), le(100));
    // A register written in the past keeps the history before it.
    const std::string r0 = c.ask("p0");
    EXPECT_EQ(c.ask("P0=" + r0), "OK");
    EXPECT_EQ(c.ask("bs"), "T05");
    EXPECT_EQ(c.ask("m" + revs + ",4"), le(1));
    EXPECT_EQ(c.ask("k"), "<closed>");
  }
  board_->wait_for(10s);
  port = start_board({"--for", "10s", "--no-history"});
  ASSERT_GT(port, 0);
  Raw c(port);
  ASSERT_TRUE(c.ok());
  EXPECT_EQ(c.ask("qSupported:swbreak+").find("Reverse"), std::string::npos);
  EXPECT_EQ(c.ask("bs"), "");
  EXPECT_EQ(c.ask("bc"), "");
}

// Back across a key press: stopped in the keypad's handler (the script
// pressed key 0, pausing the ride), reverse-continue to the clock's last
// store, which came before the press; on again, the press is met where it
// was, at the same virtual time.
TEST_F(Gdb, ReverseContinueCrossesAKeyPress) {
  std::ofstream(dir_ / "press.txt") << "at 1500ms key 2 press\nat 2000ms key 2 press\nat 4300ms key 0 press\n";
  int port = start_board({"--script", (dir_ / "press.txt").string(), "--for", "30s"}, EV40_FIRMWARE_DEBUG_ELF);
  ASSERT_GT(port, 0);
  auto gdb = start_gdb(port,
                       "break isr_keypad\n"
                       "continue\n"
                       "echo <press>\\n\n"
                       "monitor time\n"
                       "print start_stop\n"
                       "delete\n"
                       "watch sec\n"
                       "echo <back>\\n\n"
                       "reverse-continue\n"
                       "print start_stop\n"
                       "monitor time\n"
                       "delete\n"
                       "break isr_keypad\n"
                       "echo <again>\\n\n"
                       "continue\n"
                       "monitor time\n"
                       "print start_stop\n"
                       "detach\n",
                       EV40_FIRMWARE_DEBUG_ELF);
  ASSERT_EQ(gdb->wait_for(90s), 0) << slurp(gdb->err);
  const std::string out = slurp(gdb->out) + slurp(gdb->err);
  SCOPED_TRACE(out);
  const std::string press = between(out, "<press>", "<back>"), back = between(out, "<back>", "<again>");
  const std::string again = out.substr(std::min(out.find("<again>"), out.size()));
  // The first keypad interrupt is key 0's (the menu polls the keys).
  auto times = all_of(out, "virtual time [^,]*, cycle ([0-9]+)");
  EXPECT_NE(press.find("= 1 '\\001'"), std::string::npos) << press;  // the ride runs: not yet toggled
  // Backwards over the press to the clock's last tick: the old value, in its handler.
  EXPECT_NE(back.find("Old value = "), std::string::npos) << back;
  EXPECT_NE(back.find("in isr_tick ()"), std::string::npos) << back;
  EXPECT_EQ(back.find("No more reverse-execution history"), std::string::npos) << back;
  // Forwards: the key's interrupt again, at the same moment.
  EXPECT_NE(again.find("Breakpoint 3, isr_keypad ()"), std::string::npos) << again;
  ASSERT_EQ(times.size(), 3u);
  EXPECT_EQ(times[0], times[2]);
  EXPECT_LT(std::stoull(times[1]), std::stoull(times[0]));
}

// The distance jumped: who wrote it? On the ride computer at speed, a
// watch on distkm and reverse-continue from its second change find the
// store of the first, with the value before it.
TEST_F(Gdb, ReverseContinueFindsWhoWroteTheDistance) {
  int port = start_board({"--script", EV40_SOURCE_DIR "/docs/examples/fast-ride.txt", "--for", "300s"},
                         EV40_FIRMWARE_DEBUG_ELF);
  ASSERT_GT(port, 0);
  auto gdb = start_gdb(port,
                       "watch distkm\n"
                       "continue\n"
                       "continue\n"
                       "echo <back>\\n\n"
                       "reverse-continue\n"
                       "bt\n"
                       "print distkm\n"
                       "detach\n",
                       EV40_FIRMWARE_DEBUG_ELF);
  ASSERT_EQ(gdb->wait_for(90s), 0) << slurp(gdb->err);
  const std::string out = slurp(gdb->out);
  SCOPED_TRACE(out);
  EXPECT_NE(out.find("Old value = 1\nNew value = 2\n"), std::string::npos);
  const std::string back = out.substr(std::min(out.find("<back>"), out.size()));
  EXPECT_NE(back.find("Old value = 2\nNew value = 1\n"), std::string::npos);
  EXPECT_NE(back.find("in update_distance ()"), std::string::npos);
  EXPECT_TRUE(std::regex_search(back, std::regex("#1 .* in main \\(\\)")));
  EXPECT_NE(back.find("$1 = 1\n"), std::string::npos);
}
