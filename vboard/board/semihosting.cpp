#include "vboard/board/semihosting.h"

#include <cstdio>

#include "vboard/cpu/arm7tdmi.h"

namespace vboard::board {

namespace {
// The features file: magic "SHFB", then one byte of feature bits: bit 0
// SYS_EXIT_EXTENDED (which carries the guest's exit status), bit 1 stdout
// and stderr as separate ":tt" opens (newlib's rdimon opens no stdout
// without it).
constexpr uint8_t kFeatures[] = {'S', 'H', 'F', 'B', 0x03};
constexpr int kEnoent = 2, kEbadf = 9, kEacces = 13, kEinval = 22, kEspipe = 29, kEnosys = 88;
}  // namespace

void Semihosting::reset() {
  handles_.clear();
  errno_ = 0;
}

uint32_t Semihosting::word(uint32_t addr) const {
  uint32_t v = 0;
  bus_.peek(addr, cpu::Width::Word, v);
  return v;
}
void Semihosting::set_word(uint32_t addr, uint32_t v) { bus_.poke(addr, cpu::Width::Word, v); }

std::string Semihosting::string_at(uint32_t addr, uint32_t len) const {
  std::string s;
  s.reserve(len);
  for (uint32_t i = 0; i < len; ++i) {
    uint32_t b = 0;
    if (!bus_.peek(addr + i, cpu::Width::Byte, b)) break;
    s.push_back(static_cast<char>(b));
  }
  return s;
}

Semihosting::Handle* Semihosting::handle_of(uint32_t h) {
  if (h == 0 || h > handles_.size() || handles_[h - 1].kind == Kind::Closed) return nullptr;
  return &handles_[h - 1];
}

bool Semihosting::handle(cpu::Arm7tdmi& cpu, uint32_t comment) {
  if (comment != (cpu.thumb() ? 0xabu : 0x123456u)) return false;
  cpu.set_reg(0, call(cpu.reg(0), cpu.reg(1)));
  return true;
}

uint32_t Semihosting::call(uint32_t op, uint32_t arg) {
  switch (op) {
    case kOpen: {
      std::string name = string_at(word(arg), word(arg + 8));
      uint32_t mode = word(arg + 4);
      Kind k;
      if (name == ":tt") k = mode < 4 ? Kind::TtyIn : Kind::TtyOut;
      else if (name == ":semihosting-features") {
        if (mode >= 4) return fail(kEacces);
        k = Kind::Features;
      } else {
        return fail(kEnoent);
      }
      handles_.push_back({k, 0});
      return static_cast<uint32_t>(handles_.size());
    }
    case kClose: {
      Handle* h = handle_of(word(arg));
      if (!h) return fail(kEbadf);
      h->kind = Kind::Closed;
      return 0;
    }
    case kWriteC:
      if (out) out(string_at(arg, 1));
      return 0;
    case kWrite0: {
      std::string s;
      for (uint32_t a = arg;; ++a) {
        uint32_t b = 0;
        if (!bus_.peek(a, cpu::Width::Byte, b) || b == 0) break;
        s.push_back(static_cast<char>(b));
      }
      if (out) out(s);
      return 0;
    }
    case kWrite: {
      Handle* h = handle_of(word(arg));
      uint32_t len = word(arg + 8);
      if (!h || h->kind != Kind::TtyOut) {
        fail(kEbadf);
        return len;
      }
      if (out) out(string_at(word(arg + 4), len));
      return 0;  // bytes not written
    }
    case kRead: {
      Handle* h = handle_of(word(arg));
      uint32_t buf = word(arg + 4), len = word(arg + 8);
      if (!h || h->kind == Kind::TtyOut) {
        fail(kEbadf);
        return len;
      }
      uint32_t n = 0;
      if (h->kind == Kind::TtyIn) {
        for (; n < len && !in_.empty(); ++n) {
          bus_.poke(buf + n, cpu::Width::Byte, static_cast<uint8_t>(in_.front()));
          in_.pop_front();
        }
      } else {
        for (; n < len && h->pos < sizeof kFeatures; ++n) bus_.poke(buf + n, cpu::Width::Byte, kFeatures[h->pos++]);
      }
      return len - n;  // bytes not read
    }
    case kReadC: {
      if (in_.empty()) return ~0u;
      uint8_t c = static_cast<uint8_t>(in_.front());
      in_.pop_front();
      return c;
    }
    case kIsError: return static_cast<int32_t>(word(arg)) < 0 ? 1 : 0;
    case kIsTty: {
      Handle* h = handle_of(word(arg));
      if (!h) return fail(kEbadf);
      return h->kind == Kind::Features ? 0 : 1;
    }
    case kSeek: {
      Handle* h = handle_of(word(arg));
      if (!h) return fail(kEbadf);
      if (h->kind != Kind::Features) return fail(kEspipe);
      uint32_t pos = word(arg + 4);
      if (pos > sizeof kFeatures) return fail(kEinval);
      h->pos = pos;
      return 0;
    }
    case kFlen: {
      Handle* h = handle_of(word(arg));
      if (!h) return fail(kEbadf);
      return h->kind == Kind::Features ? sizeof kFeatures : 0;
    }
    case kClock: return static_cast<uint32_t>((now ? now() : 0) / (soc::kPicosPerSecond / 100));
    case kTime: return static_cast<uint32_t>(epoch_at_power_on + int64_t((now ? now() : 0) / soc::kPicosPerSecond));
    case kErrno: return static_cast<uint32_t>(errno_);
    case kGetCmdline: {
      uint32_t buf = word(arg), len = word(arg + 4);
      if (len == 0) return fail(kEinval);
      std::string s = cmdline.substr(0, len - 1);
      for (size_t i = 0; i < s.size(); ++i) bus_.poke(buf + uint32_t(i), cpu::Width::Byte, uint8_t(s[i]));
      bus_.poke(buf + uint32_t(s.size()), cpu::Width::Byte, 0);
      set_word(arg + 4, static_cast<uint32_t>(s.size()));
      return 0;
    }
    case kHeapInfo: {
      uint32_t block = word(arg);
      set_word(block, heap_base);
      set_word(block + 4, heap_limit);
      set_word(block + 8, stack_base);
      set_word(block + 12, stack_limit);
      return 0;
    }
    case kExit:
      if (on_exit) on_exit(arg == kApplicationExit ? 0 : 1);
      return 0;
    case kExitExtended:
      if (on_exit) on_exit(word(arg) == kApplicationExit ? static_cast<int>(word(arg + 4)) : 1);
      return 0;
    case kElapsed: {
      // Ticks of 1 us (SYS_TICKFREQ).
      uint64_t us = (now ? now() : 0) / 1'000'000;
      set_word(arg, static_cast<uint32_t>(us));
      set_word(arg + 4, static_cast<uint32_t>(us >> 32));
      return 0;
    }
    case kTickFreq: return 1'000'000;
    case kTmpnam:
    case kRemove:
    case kRename:
    case kSystem: return fail(kEnosys);
    default:
      if (log) log("semihosting: unsupported operation 0x" + [op] {
        char b[16];
        std::snprintf(b, sizeof b, "%x", op);
        return std::string(b);
      }());
      return fail(kEnosys);
  }
}

}  // namespace vboard::board
