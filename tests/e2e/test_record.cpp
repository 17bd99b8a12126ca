// Recorded sessions: --record journals every outside input with its cycle,
// --replay plays it again to the same UART bytes, LCD, cycles and RAM, on
// either engine; damaged journals are refused in one line; a debugger's
// writes are journaled like any other input.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "e2e/e2e_util.h"
#include "ev40_paths.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

const std::string kEv40 = EV40_BIN_DIR "/ev40";
const std::string kProbe = EV40_ARM_TESTS_DIR "/cli_probe.elf";
const std::string kWheel = EV40_ARM_TESTS_DIR "/wheel_probe.elf";
const std::string kFirmware = EV40_FIRMWARE_ELF;

using e2e::slurp;

using e2e::quote;

struct Result {
  int status;
  std::string out, err;
};

// What a run leaves to compare: UART0's bytes, the LCD, RAM, the cycle count.
struct Outcome {
  std::string uart, lcd, ram, cycles;
};

class Record : public ::testing::Test {
 protected:
  void SetUp() override {
    const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
    dir_ = fs::path(::testing::TempDir()) /
           ("ev40_record_" + std::string(info->name()) + "_" + std::to_string(::getpid()));
    fs::remove_all(dir_);
    fs::create_directories(dir_);
  }
  void TearDown() override {
    if (!HasFailure()) fs::remove_all(dir_);
  }
  fs::path file(const std::string& name) const { return dir_ / name; }

  Result ev40(const std::vector<std::string>& args) const {
    std::string cmd("cd ");
    cmd.append(quote(dir_.string())).append(" && ").append(quote(kEv40));
    for (const auto& a : args) cmd.append(" ").append(quote(a));
    cmd.append(" </dev/null >stdout.txt 2>stderr.txt");
    int rc = std::system(cmd.c_str());
    return {WIFEXITED(rc) ? WEXITSTATUS(rc) : -1, slurp(file("stdout.txt")), slurp(file("stderr.txt"))};
  }

  // Runs with the outputs compared, named by `tag`.
  Outcome run(std::vector<std::string> args, const std::string& tag) {
    for (const std::string& a : std::vector<std::string>{"--uart0", tag + ".uart", "--screenshot", tag + ".png", "--dump",
                                 "0x0c000000:0x800000:" + tag + ".ram", "--stats"})
      args.push_back(a);
    Result r = ev40(args);
    EXPECT_EQ(r.status, 0) << tag << ": " << r.err;
    std::smatch m;
    std::regex_search(r.err, m, std::regex("cycles: +([0-9]+)"));
    return {slurp(file(tag + ".uart")), slurp(file(tag + ".png")), slurp(file(tag + ".ram")), m[1]};
  }

  fs::path dir_;
};

void expect_same(const Outcome& a, const Outcome& b, const std::string& what) {
  EXPECT_FALSE(a.cycles.empty()) << what;
  EXPECT_EQ(a.cycles, b.cycles) << what;
  EXPECT_EQ(a.uart, b.uart) << what;
  EXPECT_TRUE(a.lcd == b.lcd) << what << ": the LCD differs";
  EXPECT_TRUE(a.ram == b.ram) << what << ": RAM differs";
}

// A scripted session with every scripted input kind, recorded on one engine
// and replayed on both, reaches the same end as the recorded run.
TEST_F(Record, AScriptedSessionReplaysExactlyOnBothEngines) {
  struct Case {
    const char* name;
    std::vector<std::string> args;  // the image and its options
    const char* script;
  };
  const std::vector<Case> cases = {
      // Keys and a held button through 5 ms of contact bounce.
      {"ride", {kFirmware, "--bounce", "5ms", "--for", "9s"},
       "at 1500ms key 2 press\nat 2000ms key 2 press\nat 6s button right press 2s\nat 8500ms key 0 press\n"},
      // UART input the guest echoes back upper-cased.
      {"echo", {kProbe, "echo", "--semihosting", "--for", "300ms"},
       "at 50ms uart0 \"hello\\n\"\nat 120ms uart0 \"again\"\nat 121ms uart0 \"!\"\n"},
  };
  for (const Case& c : cases) {
    std::ofstream(file(std::string(c.name) + ".txt")) << c.script;
    for (const char* rec_engine : {"interp", "fast"}) {
      const std::string journal = std::string(c.name) + "-" + rec_engine + ".ev40rec";
      std::vector<std::string> args = {"run"};
      args.insert(args.end(), c.args.begin(), c.args.end());
      for (const std::string& a : std::vector<std::string>{"--engine", std::string(rec_engine), "--script", std::string(c.name) + ".txt",
                                   "--record", journal})
        args.push_back(a);
      const Outcome recorded = run(args, journal + ".rec");
      if (std::string(c.name) == "echo") {
        EXPECT_EQ(recorded.uart, "ready\nHELLO\nAGAIN!");
      }
      for (const char* engine : {"interp", "fast"}) {
        const std::string what = std::string(c.name) + " recorded on " + rec_engine + ", replayed on " + engine;
        const Outcome replayed = run({"run", "--replay", journal, "--engine", engine}, journal + "." + engine);
        expect_same(recorded, replayed, what);
      }
    }
  }
}

// --for counts from the recorded start and --until-cycle stops at the first
// instruction boundary at or after the cycle; both stop the same board a
// straight run stops.
TEST_F(Record, AReplayStopsAtATimeOrACycle) {
  std::ofstream(file("keys.txt")) << "at 1500ms key 2 press\nat 2000ms key 2 press\nat 3s key 1 press\n";
  Result r = ev40({"run", kFirmware, "--for", "4s", "--script", "keys.txt", "--record", "s.ev40rec"});
  ASSERT_EQ(r.status, 0) << r.err;
  const Outcome straight = run({"run", kFirmware, "--for", "2500ms", "--script", "keys.txt"}, "straight");
  const Outcome by_time = run({"run", "--replay", "s.ev40rec", "--for", "2500ms"}, "time");
  expect_same(straight, by_time, "--for 2500ms");
  EXPECT_NE(ev40({"run", "--replay", "s.ev40rec"}).err.find("6 of 6 inputs"), std::string::npos);

  const uint64_t want = std::stoull(straight.cycles);
  const Outcome by_cycle = run({"run", "--replay", "s.ev40rec", "--until-cycle", straight.cycles}, "cycle");
  const uint64_t got = std::stoull(by_cycle.cycles);
  EXPECT_GE(got, want);
  EXPECT_LT(got, want + 64) << "one instruction past at most";
  EXPECT_EQ(straight.uart, by_cycle.uart);
  r = ev40({"run", "--replay", "s.ev40rec", "--until-cycle", straight.cycles});
  EXPECT_NE(r.err.find("4 of 6 inputs"), std::string::npos) << r.err;
}

TEST_F(Record, OptionsAndDamagedJournalsAreRefusedInOneLine) {
  std::ofstream(file("keys.txt")) << "at 1500ms key 2 press\nat 2000ms key 2 press\n";
  Result r = ev40({"run", kFirmware, "--for", "2500ms", "--script", "keys.txt", "--record", "s.ev40rec"});
  ASSERT_EQ(r.status, 0) << r.err;
  const std::string good = slurp(file("s.ev40rec"));
  ASSERT_GT(good.size(), 200u);
  auto put = [&](const std::string& name, const std::string& bytes) {
    std::ofstream(file(name), std::ios::binary) << bytes;
  };
  std::string flipped = good;
  flipped[good.size() - 60] ^= 0x10;  // inside the last input records
  put("flipped.ev40rec", flipped);
  put("cut.ev40rec", good.substr(0, good.size() - 10));
  put("header.ev40rec", good.substr(0, 30));
  std::string v2 = good;
  v2[8] = 2;
  put("v2.ev40rec", v2);
  put("state.ev40rec", "EV40STAT" + good.substr(8));
  put("more.ev40rec", good + "x");
  std::string huge = good.substr(0, 12) + std::string("\xff\xff\xff\x7f", 4) + good.substr(16);
  put("huge.ev40rec", huge);

  struct Case {
    std::vector<std::string> args;
    int status;
    std::string message;
  };
  const std::vector<Case> cases = {
      {{"run", "--replay", "flipped.ev40rec"}, 1, "ev40: flipped.ev40rec: recording: checksum mismatch (damaged or truncated)"},
      {{"run", "--replay", "cut.ev40rec"}, 1, "ev40: cut.ev40rec: recording: truncated (no end record)"},
      {{"run", "--replay", "header.ev40rec"}, 1, "ev40: header.ev40rec: recording: truncated"},
      {{"run", "--replay", "v2.ev40rec"}, 1, "ev40: v2.ev40rec: recording: format version 2, this build reads version 1"},
      {{"run", "--replay", "state.ev40rec"}, 1, "ev40: state.ev40rec: recording: not a recorded session"},
      {{"run", "--replay", "more.ev40rec"}, 1, "ev40: more.ev40rec: recording: bytes after the end"},
      {{"run", "--replay", "huge.ev40rec"}, 1, "ev40: huge.ev40rec: recording: header too large"},
      {{"run", "--replay", "none.ev40rec"}, 1, "ev40: none.ev40rec: No such file or directory"},
      {{"run", "--replay", "s.ev40rec", "--script", "keys.txt"}, 2,
       "ev40: --replay plays the recorded inputs only: not with --script"},
      {{"run", "--replay", "s.ev40rec", "--record", "t.ev40rec"}, 2,
       "ev40: --replay plays the recorded inputs only: not with --record"},
      {{"run", kFirmware, "--until-cycle", "5"}, 2, "ev40: --until-cycle is for --replay"},
      {{"run", kFirmware, "--for", "1ms", "--record", "keys.txt", "--script", "keys.txt"}, 2,
       "ev40: --record keys.txt would overwrite keys.txt, an input of the run"},
      {{"run", kFirmware, "--for", "1ms", "--record", "no/such/dir.ev40rec"}, 1,
       "ev40: --record: cannot write no/such/dir.ev40rec: No such file or directory"},
      // Another image than the recorded one.
      {{"run", "--replay", "s.ev40rec", kProbe}, 1, "saved from another image than the one loaded"},
  };
  for (const Case& c : cases) {
    r = ev40(c.args);
    std::string what;
    for (const auto& a : c.args) what += " " + a;
    EXPECT_EQ(r.status, c.status) << what << ": " << r.err;
    EXPECT_EQ(r.err.rfind("ev40: ", 0), 0u) << what << ": " << r.err;
    EXPECT_NE(r.err.find(c.message), std::string::npos) << what << ": " << r.err;
    EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 1) << what << ": " << r.err;
  }
  EXPECT_EQ(slurp(file("keys.txt")), "at 1500ms key 2 press\nat 2000ms key 2 press\n");
}

using e2e::Child;

// A session under gdb-multiarch: the ride computer stopped at breakpoints,
// then run on. The replay, with no debugger, reaches the same board, and
// would not without the debugger's inputs.
TEST_F(Record, ADebuggersWritesAndResetsAreJournaledAndReplay) {
  struct Case {
    const char* name;
    const char* commands;
    int inputs;  // at least: the script's four key edges and the debugger's
  };
  const std::vector<Case> cases = {
      // The wheel emulator's start gets another initial speed index (r1, its
      // second argument), and the seconds count is written over.
      {"writes",
       "break startWheelEmulator\ncontinue\nset $r1 = 30\ndelete\n"
       "break wheelTickHandler\ncontinue\ndelete\nset var sec = 40\nprint sec\n",
       6},
      // A reset on the ride screen: the menu comes back.
      {"reset", "break wheelTickHandler\ncontinue\ndelete\nmonitor reset\n", 5},
      // Back in time over a write, and another write there: the first one
      // goes with the future it was in, from the recording too.
      {"past",
       "break wheelTickHandler\ncontinue\ncontinue\nset var sec = 40\ncontinue\n"
       "reverse-continue\nreverse-continue\nset var sec = 7\ndelete\nprint sec\n",
       5},
  };
  std::ofstream(file("keys.txt")) << "at 1500ms key 2 press\nat 2000ms key 2 press\n";
  const Outcome plain = run({"run", kFirmware, "--for", "6s", "--script", "keys.txt"}, "plain");
  for (const Case& c : cases) {
    const std::string n = c.name;
    Child board({kEv40, "run", kFirmware, "--gdb", "0", "--for", "6s", "--script", "keys.txt", "--record",
                 n + ".ev40rec", "--uart0", n + ".uart", "--screenshot", n + ".png", "--dump",
                 "0x0c000000:0x800000:" + n + ".ram", "--stats"},
                dir_, "ev40-" + n);
    int port = -1;
    for (int i = 0; i < 500 && port < 0; ++i) {
      std::smatch m;
      std::string err = slurp(board.err);
      if (std::regex_search(err, m, std::regex("waiting for a client on 127\\.0\\.0\\.1:([0-9]+)")))
        port = std::stoi(m[1]);
      else
        std::this_thread::sleep_for(10ms);
    }
    ASSERT_GT(port, 0) << slurp(board.err);
    std::ofstream(file(n + ".gdb")) << "set pagination off\nset confirm off\ntarget remote 127.0.0.1:" << port
                                    << "\n" << c.commands << "detach\n";
    Child gdb({"gdb-multiarch", "-batch", "-nx", "-x", file(n + ".gdb").string(), kFirmware}, dir_, "gdb-" + n);
    ASSERT_EQ(gdb.wait_for(60s), 0) << n << ": " << slurp(gdb.err);
    if (n == "writes") {
      EXPECT_NE(slurp(gdb.out).find("$1 = 40"), std::string::npos) << slurp(gdb.out);
    }
    if (n == "past") {
      EXPECT_NE(slurp(gdb.out).find("$1 = 7"), std::string::npos) << slurp(gdb.out);
    }
    ASSERT_EQ(board.wait_for(60s), 0) << n << ": " << slurp(board.err);
    std::smatch m;
    const std::string err = slurp(board.err);
    std::regex_search(err, m, std::regex("cycles: +([0-9]+)"));
    const Outcome recorded{slurp(file(n + ".uart")), slurp(file(n + ".png")), slurp(file(n + ".ram")), m[1]};

    const Outcome replayed = run({"run", "--replay", n + ".ev40rec"}, n + "-replay");
    expect_same(recorded, replayed, n + ": the debugger's session replayed");
    Result r = ev40({"run", "--replay", n + ".ev40rec"});
    ASSERT_TRUE(std::regex_search(r.err, m, std::regex("([0-9]+) of ([0-9]+) inputs"))) << r.err;
    EXPECT_EQ(m[1], m[2]) << r.err;
    EXPECT_GE(std::stoi(m[1]), c.inputs) << n << ": " << r.err;
    // Without the debugger the same keys make another board.
    EXPECT_FALSE(plain.ram == replayed.ram) << n << ": the debugger changed nothing: the test shows nothing";
    EXPECT_FALSE(plain.lcd == replayed.lcd) << n << ": the debugger changed nothing on the screen";
  }
}

}  // namespace
