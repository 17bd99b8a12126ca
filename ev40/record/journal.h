#pragma once
// A recorded session: the board's start (a state file and the options that
// shape the board) and every outside input that reached it, each at its
// cycle, streamed to a file as it happens (docs/time-travel.md).
//
// The file is untrusted on reading: every size is bounded and every record
// checksummed; a fault is a JournalError with a one-line message.

#include <cstdint>
#include <cstdio>
#include <deque>
#include <optional>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "vboard/board/board.h"

namespace ev40::record {

using vboard::board::Input;
using vboard::soc::Picos;

struct JournalError : std::runtime_error {
  using std::runtime_error::runtime_error;
};

constexpr uint32_t kVersion = 1;
constexpr size_t kMaxOptions = 64, kMaxOptionText = 4096;
constexpr size_t kMaxState = 64u << 20;      // a state file
constexpr size_t kMaxInputBytes = 64u << 10;  // one input's data (a GDB packet is far less)
constexpr uint64_t kMaxFile = 1ull << 30;     // a journal stops growing here

// One input and when it reached the board.
struct Entry {
  uint64_t cycle = 0;
  Picos time = 0;
  uint32_t pc = 0;  // the next instruction's address: where a debugger may have stopped it
  Input input;
};

struct Header {
  // What shapes the board and must be the same on replay ("strict" = "1",
  // "bounce_ps", "rom_waits", "image", ...), in the order written.
  std::vector<std::pair<std::string, std::string>> options;
  std::vector<uint8_t> state;  // the board at the start
  const std::string* option(const std::string& key) const;
};

// Journals every input the board applies from the moment it is made: the
// board's observer until finish() or its end. Writes go straight to the
// file (stdio's buffer is all it keeps).
class Recorder : public vboard::board::InputObserver {
 public:
  // Writes the header: the board's state now and `options`. Throws
  // JournalError if the file cannot be written.
  Recorder(const std::string& path, vboard::board::Board& board,
           std::vector<std::pair<std::string, std::string>> options);
  ~Recorder() override;
  bool admit(const Input& in) override;  // notes the moment before the input
  void applied(const Input& in) override;
  // The board went back in time (the page's timeline, a debugger's write
  // in the past): the file is cut back to before those inputs, as if they
  // had never come. At most kRewindable inputs back.
  void discarded(uint64_t first) override;
  static constexpr size_t kRewindable = 1u << 20;
  // The end record at the board's moment now; the file is complete.
  // False (and error()) if a write failed.
  bool finish();
  uint64_t inputs() const { return count_; }
  const std::string& error() const { return error_; }
  // Set when the journal reached kMaxFile and stopped (its end is there).
  bool full() const { return full_; }

 private:
  void put(uint8_t kind, uint64_t cycle, Picos time, uint32_t pc, uint32_t a, uint32_t b, const std::string& bytes);
  vboard::board::Board& board_;
  std::string path_;
  std::FILE* f_ = nullptr;
  uint64_t size_ = 0, count_ = 0;
  uint32_t crc_ = 0;  // chained through every record
  uint64_t at_cycle_ = 0;  // the moment admit() saw: a reset moves the board on
  Picos at_time_ = 0;
  uint32_t at_pc_ = 0;
  bool full_ = false, done_ = false;
  std::string error_;
  // Where each of the latest inputs begins in the file, to cut it back to.
  struct Mark {
    uint64_t number, offset, count;
    uint32_t crc;
  };
  std::deque<Mark> marks_;
};

// Reads a journal. The constructor checks the whole file (header, every
// record, the end record, nothing after it) before anything is used, then
// next() streams the inputs in order.
class Reader {
 public:
  explicit Reader(const std::string& path);
  ~Reader();
  Reader(const Reader&) = delete;
  Reader& operator=(const Reader&) = delete;
  const Header& header() const { return header_; }
  // The next input, or none after the last.
  std::optional<Entry> next();
  // The moment the recording ended.
  uint64_t end_cycle() const { return end_cycle_; }
  Picos end_time() const { return end_time_; }
  uint64_t inputs() const { return count_; }
  // The inputs with from <= cycle < to, in order, at most `max` of them
  // (from the start of the file: the reader's own place is kept).
  std::vector<Entry> between(uint64_t from, uint64_t to, size_t max = 100000);

 private:
  // One record; false at the end record. Throws on a fault.
  bool read_record(Entry& e, uint32_t& crc);
  void fail(const std::string& why) const;
  std::string path_;
  std::FILE* f_ = nullptr;
  Header header_;
  long first_ = 0;  // offset of the first record
  uint32_t header_crc_ = 0, crc_ = 0;
  uint64_t end_cycle_ = 0, count_ = 0;
  Picos end_time_ = 0;
  bool at_end_ = false;
};

// A whole recorded session as the bytes a Recorder writes: the start state,
// the inputs (each at its moment) and the end. Throws JournalError past the
// bounds a Reader checks.
std::string session_bytes(const std::vector<std::pair<std::string, std::string>>& options,
                          const std::vector<uint8_t>& state, const std::vector<Entry>& inputs, uint64_t end_cycle,
                          Picos end_time, uint32_t end_pc);

// The name of an input kind ("key", "button", ...), for messages.
const char* kind_name(Input::Kind k);

}  // namespace ev40::record
