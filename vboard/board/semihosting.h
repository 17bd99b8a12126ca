#pragma once
// ARM semihosting, as newlib's rdimon uses it: SWI 0x123456 in ARM state,
// 0xAB in Thumb, operation in r0, argument (or argument block) in r1, result
// in r0. Only the console (":tt") and the features file can be opened: an
// image never reaches host files.

#include <cstdint>
#include <deque>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "vboard/soc/scheduler.h"

namespace vboard::cpu { class Arm7tdmi; class Bus; }

namespace vboard::board {

class Semihosting {
 public:
  explicit Semihosting(cpu::Bus& bus) : bus_(bus) {}

  // Guest's stdout and stderr.
  std::function<void(std::string_view)> out;
  std::function<soc::Picos()> now;
  std::function<void(int status)> on_exit;
  std::function<void(const std::string&)> log;
  int64_t epoch_at_power_on = 0;  // Unix time of virtual time 0
  std::string cmdline;
  uint32_t heap_base = 0, heap_limit = 0, stack_base = 0, stack_limit = 0;

  // Bytes the guest reads from ":tt".
  void input(std::string_view bytes) { in_.insert(in_.end(), bytes.begin(), bytes.end()); }
  // True if the SWI was a semihosting call (and was served).
  bool handle(cpu::Arm7tdmi& cpu, uint32_t comment);
  void reset();

  enum Op : uint32_t {
    kOpen = 0x01, kClose = 0x02, kWriteC = 0x03, kWrite0 = 0x04, kWrite = 0x05, kRead = 0x06,
    kReadC = 0x07, kIsError = 0x08, kIsTty = 0x09, kSeek = 0x0a, kFlen = 0x0c, kTmpnam = 0x0d,
    kRemove = 0x0e, kRename = 0x0f, kClock = 0x10, kTime = 0x11, kSystem = 0x12, kErrno = 0x13,
    kGetCmdline = 0x15, kHeapInfo = 0x16, kExit = 0x18, kExitExtended = 0x20, kElapsed = 0x30,
    kTickFreq = 0x31,
  };
  static constexpr uint32_t kApplicationExit = 0x20026;  // ADP_Stopped_ApplicationExit

 private:
  enum class Kind : uint8_t { Closed, TtyIn, TtyOut, Features };
  struct Handle {
    Kind kind = Kind::Closed;
    uint32_t pos = 0;
  };
  uint32_t call(uint32_t op, uint32_t arg);
  uint32_t word(uint32_t addr) const;
  void set_word(uint32_t addr, uint32_t v);
  std::string string_at(uint32_t addr, uint32_t len) const;
  Handle* handle_of(uint32_t h);
  uint32_t fail(int err) {
    errno_ = err;
    return ~0u;
  }

  cpu::Bus& bus_;
  std::vector<Handle> handles_;
  std::deque<char> in_;
  int errno_ = 0;
};

}  // namespace vboard::board
