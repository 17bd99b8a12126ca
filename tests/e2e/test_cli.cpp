// The ev40 program as a user runs it: exit statuses, messages, the guest's
// output and exit status, scripted input and checks, screenshots and dumps.

#include <gtest/gtest.h>
#include <sys/wait.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "ev40_paths.h"

namespace {

namespace fs = std::filesystem;

const std::string kEv40 = EV40_BIN_DIR "/ev40";
const std::string kProbe = EV40_ARM_TESTS_DIR "/cli_probe.elf";
const std::string kProbeBin = EV40_ARM_TESTS_DIR "/cli_probe.bin";

std::string slurp(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::ostringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

std::string quote(const std::string& s) {
  std::string out(1, '\'');
  for (char c : s) {
    if (c == '\'')
      out.append("'\\''");
    else
      out.push_back(c);
  }
  out.push_back('\'');
  return out;
}

struct Result {
  int status;
  std::string out, err;
};

class Cli : public ::testing::Test {
 protected:
  void SetUp() override {
    const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
    dir_ = fs::path(::testing::TempDir()) / ("ev40_cli_" + std::string(info->name()));
    fs::remove_all(dir_);
    fs::create_directories(dir_);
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
      {{}, 2, "ev40: A subcommand is required"},
      {{"run"}, 2, "ev40: image is required"},
      {{"run", kProbe, "--bogus"}, 2, "ev40: The following argument was not expected: --bogus"},
      {{"run", kProbe, "--for", "soon"}, 2, "invalid duration 'soon'"},
      {{"run", kProbe, "--rtc", "2100-01-01 00:00:00"}, 2, "invalid date '2100-01-01 00:00:00'"},
      {{"run", kProbe, "--dump", "dump_probe:16"}, 2, "expected SYMBOL:LEN:FILE"},
      {{"run", kProbe, "--bounce", "x"}, 2, "--bounce"},
      {{"run", kProbe, "--entry", "0x0C100000"}, 2, "ev40: --entry is for raw binaries"},
      {{"run", kProbeBin}, 2, "is not an ELF file; a raw binary needs --entry ADDR"},
      {{"run", kProbe, "--dump", "no_such::x.bin"}, 2, "ev40: --dump: no symbol 'no_such'"},
      {{"run", kProbe, "--script", "missing.txt"}, 2, "ev40: cannot read missing.txt"},
      {{"run", "missing.elf"}, 1, "ev40: cannot open missing.elf"},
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
            "echo.txt:6: expect not reached: the run ended at 0.300000 s\n");

  // Without the failing lines the run passes, and `stop` ends it early.
  write("echo.txt",
        "at 50ms uart0 \"hello\\n\"\n"
        "at 100ms expect uart0 \"HELLO\"\n"
        "at 120ms stop\n"
        "at 150ms uart0 \"bye\"\n");
  r = ev40({"run", "--semihosting", "--for", "10s", "--script", "echo.txt", kProbe, "--", "echo"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "ready\nHELLO\n");
  EXPECT_EQ(r.err, "");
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

TEST_F(Cli, InputsAndDumpsAreBoundedByTheBoard) {
  struct Case {
    std::vector<std::string> args;
    int status;
    const char* message;
  } cases[] = {
      {{"run", kProbe, "--dump", "0x0:0xffffffff:all.bin"}, 2, "is not in the board's memory"},
      {{"run", kProbe, "--dump", "0x0C7FFFF0:32:edge.bin"}, 2, "0x0c7ffff0..0x0c80000f is not in the board's memory"},
      {{"run", kProbe, "--script", "/dev/zero"}, 2, "/dev/zero is too large for a script"},
      {{"run", "/dev/zero", "--entry", "0x0C100000"}, 1, "too large for RAM"},
      {{"run", kProbe, "--semihosting-root", "no-such-dir"}, 2, "--semihosting-root"},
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

}  // namespace
