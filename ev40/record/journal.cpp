#include "ev40/record/journal.h"

#include "vboard/cpu/arm7tdmi.h"

#include <zlib.h>

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

namespace ev40::record {
namespace {

// File layout (little-endian):
//   "EV40JRNL", u32 version, u32 header length, header, u32 CRC-32 of all before
//   header: u16 option count, each (u16 length, key, u16 length, value);
//           u32 state length, state file
//   records: u8 kind, u64 cycle, u64 time (ps), u32 pc, u32 a, u32 b, u32 length,
//            bytes, u32 CRC-32 chained from the previous record's (the
//            header's for the first), so a record lost or moved is seen
//   the end record: kind 0xFF with the moment the recording ended
constexpr char kMagic[8] = {'E', 'V', '4', '0', 'J', 'R', 'N', 'L'};
constexpr uint8_t kEnd = 0xFF;
constexpr size_t kRecordFixed = 1 + 8 + 8 + 4 + 4 + 4 + 4;

void put_le(std::string& s, uint64_t v, unsigned n) {
  for (unsigned i = 0; i < n; ++i) s.push_back(char(v >> (8 * i)));
}
uint64_t get_le(const uint8_t* p, unsigned n) {
  uint64_t v = 0;
  for (unsigned i = 0; i < n; ++i) v |= uint64_t(p[i]) << (8 * i);
  return v;
}
uint32_t crc(uint32_t seed, const void* p, size_t n) {
  return uint32_t(crc32(seed, static_cast<const Bytef*>(p), uInt(n)));
}

}  // namespace

const char* kind_name(Input::Kind k) {
  switch (k) {
    case Input::Kind::Key: return "key";
    case Input::Kind::Button: return "button";
    case Input::Kind::Uart: return "uart";
    case Input::Kind::Console: return "console";
    case Input::Kind::Reset: return "reset";
    case Input::Kind::Memory: return "memory";
    case Input::Kind::Register: return "register";
  }
  return "?";
}

const std::string* Header::option(const std::string& key) const {
  for (const auto& [k, v] : options)
    if (k == key) return &v;
  return nullptr;
}

// ---- writing

namespace {

// The file's start: magic, version, header (options, start state) and its
// checksum, which the first record's chains from.
std::string header_bytes(const std::vector<std::pair<std::string, std::string>>& options,
                         const std::vector<uint8_t>& state, uint32_t& chain, const char* who) {
  if (options.size() > kMaxOptions) throw JournalError(std::string(who) + ": too many options");
  if (state.size() > kMaxState) throw JournalError(std::string(who) + ": the board's state is too large");
  std::string h;
  put_le(h, options.size(), 2);
  for (const auto& [k, v] : options) {
    if (k.size() > kMaxOptionText || v.size() > kMaxOptionText) throw JournalError(std::string(who) + ": option too long");
    put_le(h, k.size(), 2);
    h += k;
    put_le(h, v.size(), 2);
    h += v;
  }
  put_le(h, state.size(), 4);
  h.append(state.begin(), state.end());
  std::string head(kMagic, sizeof kMagic);
  put_le(head, kVersion, 4);
  put_le(head, h.size(), 4);
  head += h;
  chain = crc(0, head.data(), head.size());
  put_le(head, chain, 4);
  return head;
}

std::string record_bytes(uint8_t kind, uint64_t cycle, Picos time, uint32_t pc, uint32_t a, uint32_t b,
                         const std::string& bytes, uint32_t& chain) {
  std::string r;
  r.reserve(kRecordFixed + bytes.size() + 4);
  r.push_back(char(kind));
  put_le(r, cycle, 8);
  put_le(r, time, 8);
  put_le(r, pc, 4);
  put_le(r, a, 4);
  put_le(r, b, 4);
  put_le(r, bytes.size(), 4);
  r += bytes;
  chain = crc(chain, r.data(), r.size());
  put_le(r, chain, 4);
  return r;
}

// An input as records: a debug write larger than one record's data goes in parts.
template <typename Put>
bool input_records(const Input& in, Put&& put) {
  if (in.bytes.size() > kMaxInputBytes && in.kind == Input::Kind::Memory && in.b == 1) {
    for (size_t off = 0; off < in.bytes.size(); off += kMaxInputBytes) {
      Input part = in;
      part.a = in.a + uint32_t(off);
      part.bytes = in.bytes.substr(off, kMaxInputBytes);
      put(part);
    }
    return true;
  }
  if (in.bytes.size() > kMaxInputBytes) return false;
  put(in);
  return true;
}

}  // namespace

std::string session_bytes(const std::vector<std::pair<std::string, std::string>>& options,
                          const std::vector<uint8_t>& state, const std::vector<Entry>& inputs, uint64_t end_cycle,
                          Picos end_time, uint32_t end_pc) {
  uint32_t chain = 0;
  std::string out = header_bytes(options, state, chain, "session");
  for (const Entry& e : inputs) {
    const bool ok = input_records(e.input, [&](const Input& part) {
      out += record_bytes(uint8_t(part.kind), e.cycle, e.time, e.pc, part.a, part.b, part.bytes, chain);
    });
    if (!ok) throw JournalError(std::string("session: a ") + kind_name(e.input.kind) + " input too large to journal");
    if (out.size() > kMaxFile) throw JournalError("session: larger than a recording may be (1 GiB)");
  }
  out += record_bytes(kEnd, end_cycle, end_time, end_pc, 0, 0, {}, chain);
  return out;
}

Recorder::Recorder(const std::string& path, vboard::board::Board& board,
                   std::vector<std::pair<std::string, std::string>> options)
    : board_(board), path_(path) {
  const std::string head = header_bytes(options, board.save_state(), crc_, "--record");
  f_ = std::fopen(path.c_str(), "wb");
  if (!f_) throw JournalError("--record: cannot write " + path + ": " + std::strerror(errno));
  if (std::fwrite(head.data(), 1, head.size(), f_) != head.size()) {
    std::fclose(f_);
    f_ = nullptr;
    throw JournalError("--record: cannot write " + path + ": " + std::strerror(errno));
  }
  size_ = head.size();
  board_.set_input_observer(this);
}

Recorder::~Recorder() {
  if (!done_) finish();
}

void Recorder::put(uint8_t kind, uint64_t cycle, Picos time, uint32_t pc, uint32_t a, uint32_t b,
                   const std::string& bytes) {
  const std::string r = record_bytes(kind, cycle, time, pc, a, b, bytes, crc_);
  if (f_ && std::fwrite(r.data(), 1, r.size(), f_) != r.size() && error_.empty())
    error_ = "--record: cannot write " + path_ + ": " + std::strerror(errno);
  size_ += r.size();
}

bool Recorder::admit(const Input&) {
  at_cycle_ = board_.cycles();
  at_time_ = board_.now();
  at_pc_ = board_.cpu().reg(15);
  return true;
}

void Recorder::applied(const Input& in) {
  if (done_ || full_) return;
  marks_.push_back({board_.inputs_applied(), size_, count_, crc_});
  if (marks_.size() > kRewindable) marks_.pop_front();
  const bool ok = input_records(in, [&](const Input& part) {
    if (full_) return;
    // Room is kept for the end record: a full journal ends where it stopped.
    if (size_ + kRecordFixed + part.bytes.size() + 4 + kRecordFixed + 4 > kMaxFile) {
      full_ = true;
      put(kEnd, at_cycle_, at_time_, at_pc_, 0, 0, {});
      return;
    }
    put(uint8_t(part.kind), at_cycle_, at_time_, at_pc_, part.a, part.b, part.bytes);
    ++count_;
  });
  if (!ok && error_.empty()) error_ = std::string("--record: a ") + kind_name(in.kind) + " input too large to journal";
}

void Recorder::discarded(uint64_t first) {
  if (done_) return;
  auto it = std::find_if(marks_.begin(), marks_.end(), [&](const Mark& m) { return m.number >= first; });
  if (it == marks_.end()) return;  // none of them journaled
  if (it == marks_.begin() && it->number > first) {
    // Further back than the marks go: the file ends where they begin.
    if (error_.empty()) error_ = "--record: the board went back in time further than the recording can follow";
  }
  if (f_) {
    if (std::fflush(f_) != 0 || ::ftruncate(::fileno(f_), off_t(it->offset)) != 0 ||
        std::fseek(f_, long(it->offset), SEEK_SET) != 0) {
      if (error_.empty()) error_ = "--record: cannot cut " + path_ + " back: " + std::strerror(errno);
    }
  }
  size_ = it->offset;
  count_ = it->count;
  crc_ = it->crc;
  full_ = false;
  marks_.erase(it, marks_.end());
}

bool Recorder::finish() {
  if (done_) return error_.empty();
  done_ = true;
  board_.set_input_observer(nullptr);
  if (!full_) put(kEnd, board_.cycles(), board_.now(), board_.cpu().reg(15), 0, 0, {});
  if (f_) {
    if ((std::fflush(f_) != 0 || std::ferror(f_)) && error_.empty())
      error_ = "--record: cannot write " + path_ + ": " + std::strerror(errno);
    if (std::fclose(f_) != 0 && error_.empty()) error_ = "--record: cannot write " + path_ + ": " + std::strerror(errno);
    f_ = nullptr;
  }
  return error_.empty();
}

// ---- reading

void Reader::fail(const std::string& why) const { throw JournalError(path_ + ": recording: " + why); }

Reader::Reader(const std::string& path) : path_(path) {
  f_ = std::fopen(path.c_str(), "rb");
  if (!f_) throw JournalError(path + ": " + std::strerror(errno));
  auto read = [&](void* p, size_t n) {
    if (std::fread(p, 1, n, f_) != n) fail("truncated");
  };
  try {
    uint8_t fixed[16];
    read(fixed, sizeof fixed);
    if (std::memcmp(fixed, kMagic, sizeof kMagic) != 0) fail("not a recorded session");
    const uint32_t version = uint32_t(get_le(fixed + 8, 4));
    if (version != kVersion)
      fail("format version " + std::to_string(version) + ", this build reads version " + std::to_string(kVersion));
    const uint64_t hlen = get_le(fixed + 12, 4);
    const uint64_t most = 2 + kMaxOptions * (4 + 2 * kMaxOptionText) + 4 + kMaxState;
    if (hlen > most) fail("header too large");
    std::vector<uint8_t> h(hlen);
    read(h.data(), h.size());
    uint8_t c[4];
    read(c, 4);
    header_crc_ = crc(crc(0, fixed, sizeof fixed), h.data(), h.size());
    if (get_le(c, 4) != header_crc_) fail("checksum mismatch (damaged or truncated)");
    size_t at = 0;
    auto take = [&](size_t n) -> const uint8_t* {
      if (h.size() - at < n) fail("header damaged");
      const uint8_t* p = h.data() + at;
      at += n;
      return p;
    };
    const size_t count = get_le(take(2), 2);
    if (count > kMaxOptions) fail("too many options");
    for (size_t i = 0; i < count; ++i) {
      std::string kv[2];
      for (auto& s : kv) {
        const size_t n = get_le(take(2), 2);
        if (n > kMaxOptionText) fail("option too long");
        const uint8_t* p = take(n);
        s.assign(reinterpret_cast<const char*>(p), n);
      }
      header_.options.emplace_back(kv[0], kv[1]);
    }
    const size_t slen = get_le(take(4), 4);
    if (slen > kMaxState) fail("start state too large");
    const uint8_t* s = take(slen);
    header_.state.assign(s, s + slen);
    if (at != h.size()) fail("header damaged");
    first_ = std::ftell(f_);
    // Every record, to the end record and the file's end, before any is used.
    crc_ = header_crc_;
    Entry e;
    uint64_t last = 0;
    while (read_record(e, crc_)) {
      if (e.cycle < last) fail("inputs out of order");
      last = e.cycle;
      ++count_;
    }
    if (end_cycle_ < last) fail("inputs after the end");
    if (std::fgetc(f_) != EOF) fail("bytes after the end");
    std::fseek(f_, first_, SEEK_SET);
    crc_ = header_crc_;
  } catch (...) {
    std::fclose(f_);
    f_ = nullptr;
    throw;
  }
}

Reader::~Reader() {
  if (f_) std::fclose(f_);
}

bool Reader::read_record(Entry& e, uint32_t& chain) {
  uint8_t fixed[kRecordFixed];
  if (std::fread(fixed, 1, sizeof fixed, f_) != sizeof fixed) fail("truncated (no end record)");
  const uint8_t kind = fixed[0];
  const size_t n = get_le(fixed + 29, 4);
  if (n > kMaxInputBytes) fail("an input too large");
  std::string bytes(n, '\0');
  uint8_t c[4];
  if (std::fread(bytes.data(), 1, n, f_) != n || std::fread(c, 1, 4, f_) != 4) fail("truncated (no end record)");
  chain = crc(crc(chain, fixed, sizeof fixed), bytes.data(), bytes.size());
  if (get_le(c, 4) != chain) fail("checksum mismatch (damaged or truncated)");
  e.cycle = get_le(fixed + 1, 8);
  e.time = get_le(fixed + 9, 8);
  e.pc = uint32_t(get_le(fixed + 17, 4));
  if (kind == kEnd) {
    end_cycle_ = e.cycle;
    end_time_ = e.time;
    return false;
  }
  if (kind == 0 || kind > Input::kLastKind) fail("unknown input kind " + std::to_string(kind));
  e.input.kind = Input::Kind(kind);
  e.input.a = uint32_t(get_le(fixed + 21, 4));
  e.input.b = uint32_t(get_le(fixed + 25, 4));
  e.input.bytes = std::move(bytes);
  return true;
}

std::optional<Entry> Reader::next() {
  if (at_end_) return std::nullopt;
  Entry e;
  if (!read_record(e, crc_)) {
    at_end_ = true;
    return std::nullopt;
  }
  return e;
}

std::vector<Entry> Reader::between(uint64_t from, uint64_t to, size_t max) {
  const long here = std::ftell(f_);
  const uint32_t chain = crc_;
  std::fseek(f_, first_, SEEK_SET);
  uint32_t c = header_crc_;
  std::vector<Entry> out;
  Entry e;
  while (out.size() < max && read_record(e, c) && e.cycle < to)
    if (e.cycle >= from) out.push_back(e);
  std::fseek(f_, here, SEEK_SET);
  crc_ = chain;
  return out;
}

}  // namespace ev40::record
