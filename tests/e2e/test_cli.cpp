// The ev40 program as a user runs it: exit statuses, messages, the guest's
// output and exit status, scripted input and checks, screenshots and dumps.

#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <memory>
#include <regex>
#include <thread>
#include <filesystem>
#include <functional>
#include <fstream>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "e2e/e2e_util.h"
#include "ev40_paths.h"
#include "vboard/board/board.h"
#include "vboard/cpu/arm7tdmi.h"

namespace {

namespace fs = std::filesystem;

const std::string kEv40 = EV40_BIN_DIR "/ev40";
const std::string kProbe = EV40_ARM_TESTS_DIR "/cli_probe.elf";
const std::string kProbeBin = EV40_ARM_TESTS_DIR "/cli_probe.bin";
const std::string kFirmware = EV40_FIRMWARE_ELF;

using e2e::slurp;

using e2e::quote;

struct Result {
  int status;
  std::string out, err;
};

class Cli : public ::testing::Test {
 protected:
  void SetUp() override {
    const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
    // The process id too: other test runs on the machine use the same names.
    dir_ = fs::path(::testing::TempDir()) /
           ("ev40_cli_" + std::string(info->name()) + "_" + std::to_string(::getpid()));
    fs::remove_all(dir_);
    fs::create_directories(dir_);
  }
  // Kept when the test failed, to look at.
  void TearDown() override {
    if (!HasFailure()) fs::remove_all(dir_);
  }

  fs::path file(const std::string& name) const { return dir_ / name; }

  fs::path write(const std::string& name, const std::string& text) const {
    std::ofstream(file(name), std::ios::binary) << text;
    return file(name);
  }

  // Runs ev40 in the test's directory, with no terminal on any stream.
  Result ev40(const std::vector<std::string>& args) const {
    std::string cmd("cd ");
    cmd.append(quote(dir_.string())).append(" && ").append(quote(kEv40));
    for (const auto& a : args) cmd.append(" ").append(quote(a));
    cmd.append(" </dev/null >stdout.txt 2>stderr.txt");
    int rc = std::system(cmd.c_str());
    Result r{WIFEXITED(rc) ? WEXITSTATUS(rc) : -1, slurp(file("stdout.txt")), slurp(file("stderr.txt"))};
    return r;
  }

  fs::path dir_;
};

std::string describe(const std::vector<std::string>& args) {
  std::string s("ev40");
  for (const auto& a : args) s.append(" ").append(a);
  return s;
}

TEST_F(Cli, UsageAndLoadErrorsAreOneLineAndTheirStatus) {
  struct Case {
    std::vector<std::string> args;
    int status;
    const char* message;
  } cases[] = {
      {{}, 2, "ev40: a subcommand is required: run, help"},
      {{"rn", kProbe}, 2, "ev40: unknown subcommand 'rn'; the subcommands are run, help"},
      {{"help", "rn"}, 2, "ev40: unknown subcommand 'rn'; the subcommands are run, help"},
      {{"--for", "1s", "run", kProbe}, 2, "ev40: unknown option '--for'; options go after a subcommand: run, help"},
      {{"run"}, 2, "ev40: run needs an image (or --load-state FILE, or --replay FILE)"},
      {{"run", kProbe, "--bogus"}, 2, "ev40: The following argument was not expected: --bogus (see ev40 run --help)"},
      // The option most likely meant: a typo, a single dash, a longer name.
      {{"run", kProbe, "--scirpt", "s.txt"}, 2, "--scirpt; did you mean --script? (see ev40 run --help)"},
      {{"run", kProbe, "--sats"}, 2, "--sats; did you mean --stats? (see ev40 run --help)"},
      {{"run", kProbe, "-for", "1s"}, 2, "-for; did you mean --for?"},
      {{"run", kProbe, "--junit-xml", "j.xml"}, 2, "--junit-xml; did you mean --junit?"},
      {{"run", kProbe, "--semi"}, 2, "--semi; did you mean --semihosting?"},
      {{"run", kProbe, "--screenshot=a.png", "--uart=x"}, 2, "--uart=x; did you mean --uart0?"},
      {{"run", kProbe, "--for", "soon"}, 2, "invalid duration 'soon'"},
      {{"run", kProbe, "--rtc", "2100-01-01 00:00:00"}, 2, "invalid date '2100-01-01 00:00:00'"},
      {{"run", kProbe, "--dump", "dump_probe:16"}, 2, "expected SYMBOL:LEN:FILE"},
      {{"run", kProbe, "--bounce", "x"}, 2, "--bounce"},
      {{"run", kProbe, "--bounce", "1001"}, 2, "invalid bounce '1001'"},
      {{"run", kProbe, "--bounce", "1.5s"}, 2, "invalid bounce '1.5s'"},
      {{"run", kProbe, "--for", "0.5ps"}, 2, "invalid duration '0.5ps': finer than a picosecond"},
      {{"run", kProbe, "--for", "6000h"}, 2, "invalid duration '6000h': too long"},
      {{"run", kProbe, "--screenshot", "end.jpg"}, 2, "'end.jpg' is not a .png file name"},
      {{"run", kProbe, "--screenshot", ".png"}, 2, "is not a .png file name"},
      {{"run", kProbe, "one", "two"}, 2, "arguments after the image ('one'...) are the guest's command line, which "
                                        "only --semihosting serves"},
      {{"run", ".", "--entry", "0x0C100000"}, 1, "ev40: . is a directory"},
      {{"run", kProbe, "--script", "."}, 2, "ev40: . is a directory"},
      {{"run", kFirmware, "--dump", "state::x.bin"}, 2,
       "ev40: --dump: symbol 'state' is ambiguous: state (lcd.cpp) at 0x0c"},
      {{"run", kProbe, "--entry", "0x0C100000"}, 2, "ev40: --entry is for raw binaries"},
      {{"run", kProbeBin}, 2, "is not an ELF file; a raw binary needs --entry ADDR"},
      {{"run", kProbe, "--dump", "no_such::x.bin"}, 2, "ev40: --dump: no symbol 'no_such'"},
      {{"run", kProbe, "--script", "missing.txt"}, 2, "ev40: cannot read missing.txt"},
      {{"run", "missing.elf"}, 1, "ev40: cannot open missing.elf"},
      {{"run", kProbe, "--ui", "web", "--token", "short"}, 2,
       "a token is 16 to 128 characters of A-Z, a-z, 0-9, '.', '_', '~' and '-'"},
      {{"run", kProbe, "--ui", "web", "--token", "0123456789abcdef;"}, 2, "a token is 16 to 128 characters"},
      {{"run", kProbe, "--token", "0123456789abcdef"}, 2, "ev40: --listen, --speed and --token go with --ui web"},
  };
  for (const auto& c : cases) {
    Result r = ev40(c.args);
    EXPECT_EQ(r.status, c.status) << describe(c.args) << "\n" << r.err;
    EXPECT_NE(r.err.find(c.message), std::string::npos) << describe(c.args) << "\n" << r.err;
    EXPECT_EQ(r.err.rfind("ev40: ", 0), 0u) << r.err;
    EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 1) << describe(c.args) << "\n" << r.err;
    EXPECT_EQ(r.out, "") << describe(c.args);
  }
}

TEST_F(Cli, SemihostingGuestGetsItsArgumentsAndGivesItsExitStatus) {
  Result r = ev40({"run", "--semihosting", "--for", "10s", kProbe, "--", "one", "two"});
  EXPECT_EQ(r.status, 7) << r.err;
  EXPECT_NE(r.out.find("arg 1: one\narg 2: two\nev40 dump probe\n"), std::string::npos) << r.out;

  // The same program as a raw binary at 0x0C100000, entered where the ELF
  // says.
  std::string elf = slurp(kProbe);
  ASSERT_GE(elf.size(), 28u);
  uint32_t entry = 0;
  for (int i = 3; i >= 0; --i) entry = entry << 8 | uint8_t(elf[24 + size_t(i)]);
  char hex[16];
  std::snprintf(hex, sizeof hex, "0x%08x", entry);
  r = ev40({"run", "--semihosting", "--for", "10s", "--entry", hex, kProbeBin});
  EXPECT_EQ(r.status, 7) << r.err;
  EXPECT_NE(r.out.find("ev40 dump probe\n"), std::string::npos) << r.out;
}

TEST_F(Cli, BadScriptLinesStopBeforeTheRun) {
  auto script = write("bad.txt",
                      "# a scenario\n"
                      "at 10ms uart0 \"x\"\n"
                      "at 20ms key 16 press\n"
                      "at 30ms dump no_such 4 out.bin\n"
                      "at 40ms expect lcd 0 0 \"A\"\n");
  // The first pass finds the syntax error; once it is fixed, the image's
  // symbols are checked (the probe has no font for expect lcd).
  Result r = ev40({"run", "--semihosting", "--for", "1s", "--script", "bad.txt", kProbe});
  EXPECT_EQ(r.status, 2);
  EXPECT_EQ(r.err, "bad.txt:3: invalid key '16' (0..15 or one hex digit)\n");
  EXPECT_EQ(r.out, "");

  write("bad.txt", "at 10ms uart0 \"x\"\nat 30ms dump no_such 4 out.bin\nat 40ms expect lcd 0 0 \"A\"\n");
  r = ev40({"run", "--semihosting", "--for", "1s", "--script", "bad.txt", kProbe});
  EXPECT_EQ(r.status, 2);
  EXPECT_EQ(r.err, "bad.txt:2: no symbol 'no_such' in " + kProbe +
                       "\n"
                       "bad.txt:3: expect lcd needs the image's 4096-byte 'font' symbol\n");
  EXPECT_EQ(r.out, "");
  EXPECT_FALSE(fs::exists(file("out.bin")));
}

TEST_F(Cli, ScriptDrivesTheUartAndChecksItsOutput) {
  write("echo.txt",
        "at 50ms uart0 \"hello\\n\"\n"
        "at 100ms expect uart0 \"ready\\nHELLO\\n\"\n"
        "at 100ms expect uart0 \"BYE\"   # fails\n"
        "at 150ms uart0 \"bye\"\n"
        "at 200ms expect uart0 \"BYE\"\n"
        "at 9s expect uart0 \"never\"  # after the run's end\n");
  Result r = ev40({"run", "--semihosting", "--for", "300ms", "--script", "echo.txt", "--uart0", "uart0.txt",
                   kProbe, "--", "echo"});
  EXPECT_EQ(r.status, 3) << r.err;
  EXPECT_EQ(slurp(file("uart0.txt")), "ready\nHELLO\nBYE");
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err,
            "echo.txt:3: expected uart0 \"BYE\", got \"ready\\nHELLO\\n\"\n"
            "echo.txt:6: expect not reached: the run ended at 0.300000 s\n"
            "ev40: echo.txt: 2 checks passed, 1 failed, 1 not reached\n");

  // Without the failing lines the run passes, and `stop` ends it early.
  write("echo.txt",
        "at 50ms uart0 \"hello\\n\"\n"
        "at 100ms expect uart0 \"HELLO\"\n"
        "at 120ms stop\n"
        "at 150ms uart0 \"bye\"\n");
  r = ev40({"run", "--semihosting", "--for", "10s", "--script", "echo.txt", kProbe, "--", "echo"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "ready\nHELLO\n");
  EXPECT_EQ(r.err, "ev40: echo.txt: 1 check passed, 0 failed, 0 not reached\n");
}

uint32_t be32(const std::string& s, size_t at) {
  return uint32_t(uint8_t(s[at])) << 24 | uint32_t(uint8_t(s[at + 1])) << 16 | uint32_t(uint8_t(s[at + 2])) << 8 |
         uint8_t(s[at + 3]);
}

TEST_F(Cli, ScreenshotsAndDumpsAreWritten) {
  write("shots.txt",
        "at 10ms screenshot early.png\n"
        "at 10ms dump dump_probe 4 head.bin\n"
        "at 10ms dump dump_probe whole.bin\n");
  Result r = ev40({"run", "--semihosting", "--for", "50ms", "--script", "shots.txt", "--screenshot", "end.png",
                   "--dump", "dump_probe::opt.bin", "--dump", "dump_probe:8:opt8.bin", kProbe, "--", "echo"});
  ASSERT_EQ(r.status, 0) << r.err;
  for (const char* png : {"early.png", "end.png"}) {
    std::string p = slurp(file(png));
    ASSERT_GE(p.size(), 24u) << png;
    EXPECT_EQ(p.substr(0, 8), "\x89PNG\r\n\x1a\n") << png;
    EXPECT_EQ(be32(p, 16), 320u) << png;
    EXPECT_EQ(be32(p, 20), 240u) << png;
  }
  const std::string probe("ev40 dump probe\0", 16);
  EXPECT_EQ(slurp(file("head.bin")), probe.substr(0, 4));
  EXPECT_EQ(slurp(file("whole.bin")), probe);
  EXPECT_EQ(slurp(file("opt.bin")), probe);
  EXPECT_EQ(slurp(file("opt8.bin")), probe.substr(0, 8));
}

TEST_F(Cli, AWildReadEndsTheRunAsAnEmulatorError) {
  Result r = ev40({"run", "--semihosting", "--for", "1s", "--screenshot", "crash.png", kProbe, "--", "wild"});
  EXPECT_EQ(r.status, 1) << r.err;
  EXPECT_EQ(r.err.rfind("ev40: ", 0), 0u) << r.err;
  EXPECT_NE(r.err.find("0x20000000"), std::string::npos) << r.err;
  EXPECT_TRUE(fs::exists(file("crash.png")));  // end-of-run outputs still help to see why
}

TEST_F(Cli, StatsReportTheRun) {
  Result r = ev40({"run", "--semihosting", "--stats", "--for", "200ms", kProbe, "--", "echo"});
  EXPECT_EQ(r.status, 0) << r.err;
  for (const char* label : {"virtual time:      0.2", "cycles:", "instructions:", "host speed:", "real-time factor:",
                            "idle skipped:", "interrupts taken:"})
    EXPECT_NE(r.err.find(label), std::string::npos) << label << "\n" << r.err;
}

uint32_t le32(const std::string& s, size_t at) {
  return uint8_t(s[at]) | uint32_t(uint8_t(s[at + 1])) << 8 | uint32_t(uint8_t(s[at + 2])) << 16 |
         uint32_t(uint8_t(s[at + 3])) << 24;
}

// An ELF file with the size of symbol `name` in its symbol table set to
// `size`.
std::string with_symbol_size(std::string elf, const std::string& name, uint32_t size) {
  const uint32_t shoff = le32(elf, 32);
  const unsigned shnum = uint8_t(elf[48]) | uint8_t(elf[49]) << 8;
  for (unsigned i = 0; i < shnum; ++i) {
    const size_t sh = shoff + 40 * i;
    if (le32(elf, sh + 4) != 2) continue;  // SHT_SYMTAB
    const size_t strtab = le32(elf, shoff + 40 * le32(elf, sh + 24) + 16);
    for (size_t sym = le32(elf, sh + 16), end = sym + le32(elf, sh + 20); sym + 16 <= end; sym += 16) {
      if (elf.compare(strtab + le32(elf, sym), name.size() + 1, name.c_str(), name.size() + 1) != 0) continue;
      for (int k = 0; k < 4; ++k) elf[sym + 8 + size_t(k)] = char(size >> 8 * k);
      return elf;
    }
  }
  ADD_FAILURE() << "no symbol " << name;
  return elf;
}

TEST_F(Cli, InputsAndDumpsAreBoundedByTheBoard) {
  // A symbol whose ELF size is absurd is dumped by its size nowhere.
  write("huge.elf", with_symbol_size(slurp(kProbe), "dump_probe", 0xffffffff));
  write("dump.txt", "at 1ms dump dump_probe all.bin\n");
  struct Case {
    std::vector<std::string> args;
    int status;
    const char* message;
  } cases[] = {
      {{"run", kProbe, "--dump", "0x0:0xffffffff:all.bin"}, 2, "0x00000000..0xfffffffe is not mapped"},
      {{"run", kProbe, "--dump", "0x0C7FFFF0:32:edge.bin"}, 2, "0x0c7ffff0..0x0c80000f is not mapped"},
      {{"run", kProbe, "--dump", "0x01FFFFFF:2:regs.bin"}, 2, "0x01ffffff..0x02000000 is not mapped"},
      {{"run", kProbe, "--script", "/dev/zero"}, 2, "/dev/zero is too large for a script"},
      {{"run", "/dev/zero", "--entry", "0x0C100000"}, 1, "too large for RAM"},
      {{"run", kProbe, "--semihosting-root", "no-such-dir"}, 2, "--semihosting-root"},
      {{"run", "--semihosting", "huge.elf", "--dump", "dump_probe::all.bin"}, 2, "..0x10c"},
      {{"run", "--semihosting", "huge.elf", "--script", "dump.txt"}, 2, "dump.txt:1: 0x0c"},
  };
  for (const auto& c : cases) {
    Result r = ev40(c.args);
    EXPECT_EQ(r.status, c.status) << describe(c.args) << "\n" << r.err;
    EXPECT_NE(r.err.find(c.message), std::string::npos) << describe(c.args) << "\n" << r.err;
    EXPECT_FALSE(fs::exists(file("all.bin")));
  }
}

// A guest stuck on the last word of RAM (b . there) still lets --for and
// SIGTERM end the run.
TEST_F(Cli, AGuestOnTheLastWordOfRamStillEnds) {
  // ldr r0, =0x0C7FFFFC; ldr r1, =(b .); str r1, [r0]; bx r0
  const uint32_t code[] = {0xE59F000C, 0xE59F100C, 0xE5801000, 0xE12FFF10, 0, 0x0C7FFFFC, 0xEAFFFFFE};
  std::ofstream(file("edge.bin"), std::ios::binary).write(reinterpret_cast<const char*>(code), sizeof code);
  Result r = ev40({"run", "--for", "100ms", "--entry", "0x0C100000", "edge.bin"});
  EXPECT_EQ(r.status, 0) << r.err;
  std::string cmd = "cd " + quote(dir_.string()) + " && (" + quote(kEv40) +
                    " run --entry 0x0C100000 edge.bin </dev/null >/dev/null 2>term.txt & pid=$!; sleep 0.5; "
                    "kill -TERM $pid; wait $pid)";
  int rc = std::system(cmd.c_str());
  EXPECT_EQ(WIFEXITED(rc) ? WEXITSTATUS(rc) : -1, 128 + 15) << slurp(file("term.txt"));
}

// The line of a --stats report that starts with `label`, after the label.
std::string stat(const std::string& err, const std::string& label) {
  size_t at = err.find(label);
  if (at == std::string::npos) return "";
  at += label.size();
  return err.substr(at, err.find('\n', at) - at);
}

// Either engine runs the same guest the same way; --stats says which ran.
TEST_F(Cli, EngineChoiceKeepsTheRunAndIsReported) {
  std::string cycles, instructions;
  for (const char* engine : {"interp", "fast"}) {
    Result r = ev40({"run", "--semihosting", "--stats", "--engine", engine, "--for", "200ms", kProbe, "--", "echo"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(stat(r.err, "engine:            "), engine) << r.err;
    if (cycles.empty()) {
      cycles = stat(r.err, "cycles:            ");
      instructions = stat(r.err, "instructions:      ");
    } else {
      EXPECT_EQ(stat(r.err, "cycles:            "), cycles);
      EXPECT_EQ(stat(r.err, "instructions:      "), instructions);
    }
  }
  Result r = ev40({"run", "--engine", "jit", "--for", "1ms", kProbe});
  EXPECT_EQ(r.status, 2) << r.err;
  EXPECT_NE(r.err.find("--engine"), std::string::npos) << r.err;
}

TEST_F(Cli, HelpVersionAndTheManual) {
  Result r = ev40({"--version"});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out.rfind("ev40 ", 0), 0u) << r.out;
  EXPECT_EQ(r.out.find_first_of("0123456789", 4), 5u) << r.out;

  r = ev40({"help"});
  EXPECT_EQ(r.status, 0) << r.err;
  for (const char* want : {"Usage: ev40 [OPTIONS] SUBCOMMAND", "\n  run ", "\n  help ", "docs/ev40.md"})
    EXPECT_NE(r.out.find(want), std::string::npos) << want << "\n" << r.out;

  for (const std::vector<std::string>& args : {std::vector<std::string>{"help", "run"}, {"run", "--help"}}) {
    r = ev40(args);
    EXPECT_EQ(r.status, 0) << describe(args) << r.err;
    EXPECT_EQ(r.err, "");
    // Headless or with the page: not only "as fast as the host allows".
    EXPECT_NE(r.out.find("Run a firmware image on the virtual board, headless or with its page (--ui web)"),
              std::string::npos)
        << r.out;
    EXPECT_EQ(r.out.find("headless, as fast as the host allows"), std::string::npos) << r.out;
    for (const char* want : {"Usage: ev40 run [OPTIONS] [image]", "--bounce DURATION", "--semihosting-root DIR ",
                             "--junit FILE.xml ", "--save-state FILE ", "--load-state FILE ",
                             "--uart0 FILE|- ", "Exit status: 0 ",
                             "1 an emulator or loader error", "2 a usage or script error", "3 an expect failed",
                             "128+N ended by signal N (Ctrl-C: 130)", "docs/ev40.md"})
      EXPECT_NE(r.out.find(want), std::string::npos) << describe(args) << ": " << want << "\n" << r.out;
  }
}

TEST_F(Cli, BenchHelpSaysWhatItMeasures) {
  const std::string bench = quote(EV40_BIN_DIR "/ev40-bench");
  std::string cmd = "cd " + quote(dir_.string()) + " && " + bench + " --help >out.txt 2>err.txt";
  int rc = std::system(cmd.c_str());
  EXPECT_TRUE(WIFEXITED(rc) && WEXITSTATUS(rc) == 0);
  const std::string out = slurp(file("out.txt"));
  for (const char* want : {"Usage: ev40-bench", "core (fast): N MIPS  N s  speed to qemu: N  to unicorn: N",
                           "core (interp): N MIPS  N s  speed to qemu: N  to unicorn: N", "qemu tcg: N MIPS",
                           "unicorn: N MIPS  N s", "thumb workload", "idle: Nx real time"})
    EXPECT_NE(out.find(want), std::string::npos) << want << "\n" << out;
  cmd = "cd " + quote(dir_.string()) + " && " + bench + " --fast >out.txt 2>err.txt";
  rc = std::system(cmd.c_str());
  EXPECT_TRUE(WIFEXITED(rc) && WEXITSTATUS(rc) == 2);
  EXPECT_NE(slurp(file("err.txt")).find("ev40-bench: unexpected argument '--fast'"), std::string::npos);
  EXPECT_EQ(slurp(file("out.txt")), "") << "no benchmark ran";
}

// Fractions of a unit are exact in --for and in a script's times.
TEST_F(Cli, DurationsWithFractionsRunExactly) {
  Result r = ev40({"run", "--semihosting", "--stats", "--for", "0.00005125h", kProbe, "--", "echo"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(stat(r.err, "virtual time:      "), "0.184500 s");
  write("stop.txt", "at 0.0000125h stop\n");
  r = ev40({"run", "--semihosting", "--stats", "--script", "stop.txt", kProbe, "--", "echo"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(stat(r.err, "virtual time:      "), "0.045000 s");
  for (const char* bounce : {"5", "5ms", "0.5ms", "1s"}) {
    r = ev40({"run", "--semihosting", "--bounce", bounce, "--for", "10ms", kProbe, "--", "echo"});
    EXPECT_EQ(r.status, 0) << bounce << ": " << r.err;
  }
}

// --for 0s runs the boot monitor up to the entry point and nothing of the
// image; the end-of-run outputs are written.
TEST_F(Cli, ForZeroRunsOnlyTheBootMonitor) {
  Result r = ev40({"run", "--semihosting", "--stats", "--for", "0s", "--screenshot", "zero.png", kProbe, "--", "echo"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(stat(r.err, "instructions:      "), "180") << "the boot monitor's";
  EXPECT_TRUE(fs::exists(file("zero.png")));
}

// An output that cannot be written is reported; the run goes on and every
// other output is still written; ev40 exits 1.
TEST_F(Cli, AFailedOutputLosesNoOther) {
  write("s.txt",
        "at 10ms screenshot \"nodir/\\x1bearly.png\"\n"
        "at 20ms dump dump_probe nodir/d.bin\n"
        "at 30ms expect uart0 \"ready\"\n"
        "at 40ms expect uart0 \"HELLO\"\n"
        "at 9s expect uart0 \"never\"\n");
  Result r = ev40({"run", "--semihosting", "--for", "50ms", "--script", "s.txt", "--screenshot", "end.png", "--dump",
                   "dump_probe::opt.bin", "--stats", kProbe, "--", "echo"});
  EXPECT_EQ(r.status, 1) << r.err;
  for (const char* want : {"ev40: s.txt:1: cannot write nodir/\\x1bearly.png: No such file or directory\n",
                           "ev40: s.txt:2: cannot write nodir/d.bin: No such file or directory\n",
                           "s.txt:4: expected uart0 \"HELLO\", got \"ready\\n\"\n",
                           "s.txt:5: expect not reached: the run ended at 0.050000 s\n", "virtual time:      0.05",
                           "ev40: s.txt: 1 check passed, 1 failed, 1 not reached\n"})
    EXPECT_NE(r.err.find(want), std::string::npos) << want << "\n" << r.err;
  EXPECT_EQ(slurp(file("end.png")).substr(0, 4), "\x89PNG");
  EXPECT_EQ(slurp(file("opt.bin")), std::string("ev40 dump probe\0", 16));

  r = ev40({"run", "--semihosting", "--for", "50ms", "--screenshot", "nodir/end.png", "--dump", "dump_probe::opt2.bin",
            "--stats", kProbe, "--", "echo"});
  EXPECT_EQ(r.status, 1) << r.err;
  EXPECT_NE(r.err.find("ev40: --screenshot: cannot write nodir/end.png"), std::string::npos) << r.err;
  EXPECT_NE(r.err.find("virtual time:      0.05"), std::string::npos) << r.err;
  EXPECT_EQ(slurp(file("opt2.bin")), std::string("ev40 dump probe\0", 16));
}

TEST_F(Cli, AUartOutputNeverOverwritesAnInput) {
  fs::copy_file(kProbe, file("probe.elf"));
  write("s.txt", "at 1ms stop\n");
  const std::string image = slurp(file("probe.elf"));
  for (const auto& [opt, target] : {std::pair{"--uart0", "probe.elf"}, std::pair{"--uart1", "./s.txt"}}) {
    Result r = ev40({"run", "--semihosting", "--script", "s.txt", opt, target, "probe.elf"});
    EXPECT_EQ(r.status, 2) << opt;
    EXPECT_EQ(r.err, std::string("ev40: ") + opt + " " + target + " would overwrite " +
                         (std::string(target) == "probe.elf" ? "probe.elf" : "s.txt") + ", an input of the run\n");
  }
  EXPECT_EQ(slurp(file("probe.elf")), image);
  EXPECT_EQ(slurp(file("s.txt")), "at 1ms stop\n");
}

// Cycles are MCLK cycles: the firmware runs at 64 MHz once it has set the
// PLL, and the boot before that at the reset PLLCON's 51.2 MHz.
TEST_F(Cli, StatsCyclesFollowMclk) {
  Result r = ev40({"run", "--stats", "--for", "1s", "--uart0", "/dev/null", kFirmware});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(stat(r.err, "MCLK at the end:   "), "64.000 MHz");
  const long long cycles = std::stoll(stat(r.err, "cycles:            "));
  // 12.8 MHz fewer for as long as the boot ran at 51.2 MHz: under 100 us.
  EXPECT_GT(cycles, 64'000'000 - 1280) << r.err;
  EXPECT_LT(cycles, 64'000'000) << r.err;
}

TEST_F(Cli, CtrlCAndSigtermEndTheRunWithItsOutputs) {
  for (const auto& [sig, status] : {std::pair{"INT", 130}, std::pair{"TERM", 143}}) {
    const std::string shot = std::string("sig") + sig + ".png";
    std::string cmd = "cd " + quote(dir_.string()) + " && { " + quote(kEv40) + " run " + quote(kFirmware) +
                      " --stats --uart0 /dev/null --screenshot " + shot +
                      " 2>err.txt </dev/null & pid=$!; sleep 0.5; kill -" + sig + " $pid; wait $pid; }";
    int rc = std::system(cmd.c_str());
    ASSERT_TRUE(WIFEXITED(rc));
    EXPECT_EQ(WEXITSTATUS(rc), status) << sig;
    const std::string err = slurp(file("err.txt"));
    EXPECT_EQ(err.rfind("ev40: interrupted at ", 0), 0u) << err;
    EXPECT_NE(err.find("virtual time:"), std::string::npos) << err;
    EXPECT_TRUE(fs::exists(file(shot))) << sig;
  }
}

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

// ev40 with its stdout on `out` and its stderr in `err`, stdin from /dev/null.
pid_t spawn_ev40(const std::vector<std::string>& args, int out, const fs::path& err, const fs::path& dir) {
  pid_t pid = ::fork();
  if (pid == 0) {
    int in = ::open("/dev/null", O_RDONLY);
    int e = ::open(err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    if (in < 0 || e < 0 || ::chdir(dir.c_str()) != 0) ::_exit(127);
    ::dup2(in, 0);
    ::dup2(out, 1);
    ::dup2(e, 2);
    std::vector<char*> argv{const_cast<char*>(kEv40.c_str())};
    for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    ::execv(kEv40.c_str(), argv.data());
    ::_exit(127);
  }
  return pid;
}

// The exit status, or -1 (and the process killed) if it has not exited
// within `limit`; `took` is how long it took.
int wait_exit(pid_t pid, Clock::duration limit, Clock::duration& took, const std::function<void()>& meanwhile = {}) {
  auto t0 = Clock::now();
  int st = 0;
  while (::waitpid(pid, &st, WNOHANG) == 0) {
    if (Clock::now() - t0 > limit) {
      ::kill(pid, SIGKILL);
      ::waitpid(pid, &st, 0);
      took = Clock::now() - t0;
      return -1;
    }
    if (meanwhile) meanwhile();
    std::this_thread::sleep_for(10ms);
  }
  took = Clock::now() - t0;
  return WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
}

double seconds(Clock::duration d) { return std::chrono::duration<double>(d).count(); }

// A guest that floods UART0 with its stdout on a pipe nobody reads: the
// pipe fills, and SIGTERM still ends the run at once, with its outputs and
// the interrupted status, and says what it dropped.
TEST_F(Cli, SigtermEndsARunWhoseStdoutNobodyReads) {
  int pipe_fds[2];
  ASSERT_EQ(::pipe2(pipe_fds, O_CLOEXEC), 0);
  pid_t pid = spawn_ev40({"run", kProbe, "--semihosting", "flood", "--screenshot", "shot.png", "--stats"}, pipe_fds[1],
                         file("err.txt"), dir_);
  ::close(pipe_fds[1]);
  // Until the pipe is full: what it holds has stopped growing for a second
  // (a pipe's slots take whole writes, so full is not always its size).
  int queued = 0, before = -1;
  auto still = Clock::now();
  for (auto t0 = Clock::now(); Clock::now() - t0 < 30s && Clock::now() - still < 1s;
       std::this_thread::sleep_for(50ms)) {
    ::ioctl(pipe_fds[0], FIONREAD, &queued);
    if (queued != before || queued == 0) still = Clock::now();
    before = queued;
  }
  EXPECT_GT(queued, 32 * 1024) << "the flood did not fill the pipe";
  ::kill(pid, SIGTERM);
  Clock::duration took{};
  int status = wait_exit(pid, 5s, took);
  ::close(pipe_fds[0]);
  EXPECT_EQ(status, 143) << "after " << seconds(took) << " s";
  EXPECT_LT(took, 2s);
  const std::string err = slurp(file("err.txt"));
  EXPECT_EQ(err.rfind("ev40: interrupted at ", 0), 0u) << err;
  EXPECT_NE(err.find("virtual time:"), std::string::npos) << err;
  EXPECT_NE(err.find("ev40: stdout was not read: "), std::string::npos) << err;
  EXPECT_TRUE(fs::exists(file("shot.png")));
}

// Clients of the page that trickle their requests a byte at a time, and
// one that opened the stream and reads nothing: SIGTERM ends the run
// within a second or two all the same.
TEST_F(Cli, SigtermEndsAWebRunWhateverItsClientsDo) {
  int out = ::open("/dev/null", O_WRONLY);
  pid_t pid = spawn_ev40({"run", kFirmware, "--ui", "web", "--listen", "127.0.0.1:0", "--screenshot", "shot.png"}, out,
                         file("err.txt"), dir_);
  ::close(out);
  int port = 0;
  for (auto t0 = Clock::now(); !port && Clock::now() - t0 < 20s; std::this_thread::sleep_for(50ms)) {
    std::smatch m;
    std::string err = slurp(file("err.txt"));
    if (std::regex_search(err, m, std::regex("page is at http://127\\.0\\.0\\.1:(\\d+)/"))) port = std::stoi(m[1]);
  }
  ASSERT_NE(port, 0) << slurp(file("err.txt"));
  std::vector<int> clients;
  auto connect = [&](const std::string& first) {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(uint16_t(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    EXPECT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    ::send(fd, first.data(), first.size(), MSG_NOSIGNAL);
    clients.push_back(fd);
  };
  for (int i = 0; i < 4; ++i) connect("G");
  connect("GET /api/events HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n");
  int shrink = 1;
  ::setsockopt(clients.back(), SOL_SOCKET, SO_RCVBUF, &shrink, sizeof shrink);
  // One byte a client every 400 ms: never long enough for a read timeout.
  auto trickle = [&, next = Clock::now()]() mutable {
    if (Clock::now() < next) return;
    next = Clock::now() + 400ms;
    for (size_t i = 0; i + 1 < clients.size(); ++i) ::send(clients[i], "E", 1, MSG_NOSIGNAL);
  };
  for (auto t0 = Clock::now(); Clock::now() - t0 < 2s; std::this_thread::sleep_for(10ms)) trickle();
  ::kill(pid, SIGTERM);
  Clock::duration took{};
  int status = wait_exit(pid, 15s, took, trickle);
  for (int fd : clients) ::close(fd);
  EXPECT_EQ(status, 143) << "after " << seconds(took) << " s";
  EXPECT_LT(took, 2s) << slurp(file("err.txt"));
  EXPECT_NE(slurp(file("err.txt")).find("ev40: interrupted at "), std::string::npos) << slurp(file("err.txt"));
  EXPECT_TRUE(fs::exists(file("shot.png")));
}

// make run: EV40_RUN_ARGS is split as the shell splits words.
TEST_F(Cli, RunDemoKeepsQuotedArguments) {
  fs::create_directories(file("build/firmware"));
  fs::create_directory_symlink(EV40_BIN_DIR, file("build/bin"));
  fs::create_symlink(kFirmware, file("build/firmware/proyecto.elf"));
  std::string cmd = "cd " + quote(dir_.string()) +
                    " && EV40_UI=none EV40_RUN_FOR=10ms EV40_RUN_ARGS='--uart0 /dev/null --rtc \"2026-12-22 10:00:00\" "
                    "--dump \"0x01D70088:1:the year.bin\"' " +
                    quote(EV40_SOURCE_DIR "/scripts/run-demo") + " build >out.txt 2>err.txt";
  int rc = std::system(cmd.c_str());
  EXPECT_TRUE(WIFEXITED(rc) && WEXITSTATUS(rc) == 0) << slurp(file("err.txt"));
  EXPECT_EQ(slurp(file("the year.bin")), "\x26") << "BCDYEAR of 2026";
  EXPECT_TRUE(fs::exists(file("build/run-demo.png")));
  cmd = "cd " + quote(dir_.string()) + " && EV40_RUN_ARGS='--rtc \"2026' " +
        quote(EV40_SOURCE_DIR "/scripts/run-demo") + " build >out.txt 2>err.txt";
  rc = std::system(cmd.c_str());
  EXPECT_TRUE(WIFEXITED(rc) && WEXITSTATUS(rc) == 2);
  EXPECT_NE(slurp(file("err.txt")).find("cannot split EV40_RUN_ARGS"), std::string::npos) << slurp(file("err.txt"));
}

// By default `make run` serves the board's page, paced to real time, and
// says where; its options go through as well.
TEST_F(Cli, RunDemoServesThePage) {
  fs::create_directories(file("build/firmware"));
  fs::create_directory_symlink(EV40_BIN_DIR, file("build/bin"));
  fs::create_symlink(kFirmware, file("build/firmware/proyecto.elf"));
  std::string cmd = "cd " + quote(dir_.string()) +
                    " && EV40_RUN_FOR=200ms EV40_RUN_ARGS='--listen 127.0.0.1:0 --speed 10 --screenshot \"end shot.png\"' " +
                    quote(EV40_SOURCE_DIR "/scripts/run-demo") + " build >out.txt 2>err.txt";
  int rc = std::system(cmd.c_str());
  std::string err = slurp(file("err.txt"));
  EXPECT_TRUE(WIFEXITED(rc) && WEXITSTATUS(rc) == 0) << err;
  EXPECT_NE(err.find("ev40: the board's page is at http://127.0.0.1:"), std::string::npos) << err;
  EXPECT_NE(slurp(file("out.txt")).find("Firmware"), std::string::npos) << "the console on stdout";
  EXPECT_TRUE(fs::exists(file("end shot.png")));
  EXPECT_FALSE(fs::exists(file("build/run-demo.png"))) << "no headless screenshot with the page";
}

}  // namespace

namespace {

constexpr uint64_t kMsPs = 1'000'000'000;

// The ride of docs/examples/ride.txt cut in two by a state file: saved 3 ms
// after the right button's release, while its bounce, the wheel timer and
// the RTC tick are in flight; loaded, it runs on to the same screen, UART
// bytes, cycles and instructions as the run that never stopped.
TEST_F(Cli, StateSavedMidRideRunsOnAsTheStraightRun) {
  write("ride.txt",
        "at 1500ms key 2 press\n"
        "at 2000ms key 2 press\n"
        "at 4s button right press 2s\n"
        "at 6003ms save-state mid.ev40state\n"
        "at 8s expect lcd 190 100 \"KM/h\" x2\n");
  Result straight = ev40({"run", kFirmware, "--bounce", "5ms", "--for", "9s", "--script", "ride.txt", "--stats",
                          "--screenshot", "straight.png", "--uart0", "straight.txt"});
  ASSERT_EQ(straight.status, 0) << straight.err;
  ASSERT_TRUE(fs::exists(file("mid.ev40state")));
  EXPECT_LT(fs::file_size(file("mid.ev40state")), 2u << 20);

  // The save falls on the first instruction boundary at or after 6003 ms:
  // --for counts from there, so the rest to 9 s is a little less.
  vboard::board::BoardConfig cfg;
  cfg.bounce_ms = 5;
  vboard::board::Board at_save(cfg);
  at_save.load_state_file(file("mid.ev40state").string());
  ASSERT_GE(at_save.now(), 6003 * kMsPs);
  const std::string rest_for = std::to_string(9000 * kMsPs - at_save.now()) + "ps";
  write("rest.txt", "at 1990ms expect lcd 190 100 \"KM/h\" x2\n");
  Result restored = ev40({"run", "--load-state", "mid.ev40state", kFirmware, "--bounce", "5ms", "--for", rest_for,
                          "--script", "rest.txt", "--stats", "--screenshot", "restored.png", "--uart0",
                          "restored.txt", "--save-state", "end.ev40state"});
  ASSERT_EQ(restored.status, 0) << restored.err;
  for (const char* label : {"virtual time:      ", "cycles:            ", "instructions:      "})
    EXPECT_EQ(stat(restored.err, label), stat(straight.err, label)) << label << restored.err;
  EXPECT_EQ(slurp(file("restored.png")), slurp(file("straight.png")));
  // The restored run sends what the straight one sent after the save.
  const std::string all = slurp(file("straight.txt")), rest = slurp(file("restored.txt"));
  ASSERT_LE(rest.size(), all.size());
  EXPECT_EQ(all.substr(all.size() - rest.size()), rest);

  // Without the image the state runs the same (no symbols: no lcd expects).
  Result bare = ev40({"run", "--load-state", "mid.ev40state", "--bounce", "5ms", "--for", rest_for, "--stats"});
  ASSERT_EQ(bare.status, 0) << bare.err;
  EXPECT_EQ(stat(bare.err, "cycles:            "), stat(straight.err, "cycles:            "));
}

TEST_F(Cli, AStateFileThatDoesNotFitIsRefusedInOneLine) {
  Result saved = ev40({"run", kFirmware, "--for", "100ms", "--save-state", "s.ev40state"});
  ASSERT_EQ(saved.status, 0) << saved.err;
  const std::string good = slurp(file("s.ev40state"));
  write("cut.ev40state", good.substr(0, good.size() / 2));
  write("none.ev40state", "not a state");
  struct Case {
    std::vector<std::string> args;
    int status;
    const char* says;
  };
  const std::vector<Case> cases = {
      {{"run", "--load-state", "cut.ev40state", "--for", "1ms"}, 1, "cut.ev40state: state file: checksum mismatch"},
      {{"run", "--load-state", "none.ev40state", "--for", "1ms"}, 1, "too short to be a state file"},
      {{"run", "--load-state", "missing.ev40state", "--for", "1ms"}, 1, "missing.ev40state: cannot open"},
      {{"run", "--load-state", "s.ev40state", kProbe, "--for", "1ms"}, 1, "saved from another image"},
      {{"run", "--load-state", "s.ev40state", "--bounce", "5ms", "--for", "1ms"}, 1,
       "another board configuration: bounce"},
      {{"run", "--for", "1ms"}, 2, "needs an image (or --load-state FILE, or --replay FILE)"},
      {{"run", kFirmware, "--for", "1ms", "--save-state", kFirmware}, 2, "would overwrite"},
  };
  for (const Case& c : cases) {
    Result r = ev40(c.args);
    EXPECT_EQ(r.status, c.status) << describe(c.args) << "\n" << r.err;
    EXPECT_NE(r.err.find(c.says), std::string::npos) << describe(c.args) << "\n" << r.err;
    EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 1) << describe(c.args) << "\n" << r.err;
  }
  // A state that cannot be written is an output failure: the others still come.
  Result r = ev40({"run", kFirmware, "--for", "10ms", "--save-state", "no/such/dir.ev40state", "--screenshot",
                   "end.png"});
  EXPECT_EQ(r.status, 1) << r.err;
  EXPECT_NE(r.err.find("--save-state: no/such/dir.ev40state: cannot write"), std::string::npos) << r.err;
  EXPECT_TRUE(fs::exists(file("end.png")));
}

// perf names JIT code from /tmp/perf-PID.map: each block's straight line
// and its out-of-line part by the guest address, never overlapping (a wrong
// size gives one block's samples to another).
TEST_F(Cli, PerfMapNamesBothPartsOfEachBlockApart) {
  if (!vboard::cpu::fast_engine_available()) GTEST_SKIP() << "no fast engine on this host";
  ::setenv("EV40_PERF_MAP", "1", 1);
  e2e::Child c({kEv40, "run", kFirmware, "--for", "2s", "--engine", "fast"}, dir_, "perf");
  ::unsetenv("EV40_PERF_MAP");
  const fs::path map = "/tmp/perf-" + std::to_string(c.pid) + ".map";
  ASSERT_EQ(c.wait_for(std::chrono::seconds(60)), 0) << slurp(c.err);
  std::ifstream in(map);
  ASSERT_TRUE(in) << map;
  struct Range {
    uint64_t from, to;
    std::string name;
  };
  std::vector<Range> ranges;
  std::set<std::string> hot, cold;
  const std::regex form("([0-9a-f]+) ([0-9a-f]+) ((arm|thumb)_([0-9a-f]{8}))(_cold)?");
  for (std::string line; std::getline(in, line);) {
    std::smatch m;
    ASSERT_TRUE(std::regex_match(line, m, form)) << line;
    const uint64_t from = std::stoull(m[1], nullptr, 16), size = std::stoull(m[2], nullptr, 16);
    ranges.push_back({from, from + size, line});
    (m[6].matched ? cold : hot).insert(m[3]);
  }
  fs::remove(map);
  EXPECT_GT(hot.size(), 100u);
  EXPECT_TRUE(std::any_of(hot.begin(), hot.end(), [](const std::string& h) { return h.rfind("arm_0c1", 0) == 0; }))
      << "no block of the image's code";
  for (const std::string& n : cold) EXPECT_TRUE(hot.count(n)) << n << " has no straight line";
  std::sort(ranges.begin(), ranges.end(), [](const Range& a, const Range& b) { return a.from < b.from; });
  for (size_t i = 1; i < ranges.size(); ++i)
    EXPECT_LE(ranges[i - 1].to, ranges[i].from) << ranges[i - 1].name << " overlaps " << ranges[i].name;
}

}  // namespace
