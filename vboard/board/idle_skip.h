#pragma once
// Idle skip: finds a loop that can change nothing until the next event and
// jumps over whole passes of it, so that the run stays cycle for cycle the
// one it would have been without the jump.
//
// The core runs in chunks; at the end of a chunk the detector steps the core
// through two passes back to the same PC. The loop qualifies when both passes
// start with the same registers and CPSR, nothing is stored, the mode does
// not change and no device read was volatile (a value that can change
// without an event, or a read with a side effect). The second pass then
// costs exactly what every later one costs: the cycle counter advances by a
// whole number of passes, to the last loop start before the limit. A failed
// attempt doubles the chunk, so busy code pays little for the detector;
// after a found loop the next run tries at once (the event that ended the
// slice rarely changes what the loop reads).
//
// A proven loop is remembered: its start (the registers its instructions
// name, the CPSR, the core's pipeline and interrupt lines, the bus maps'
// epoch), every word its passes
// fetched or loaded, and what each pass cost. Seen again with all of that
// unchanged, the two passes are not stepped: the counters advance by what
// they cost and the skip follows, to the same cycle. Only ARM loops are
// remembered; the memory words are compared, so any store into the code or
// the data the loop reads forgets it, and a device register it polls is
// read again without side effects (its value may have changed at an event);
// while device accesses are logged, only loops that read none are recalled.

#include <cstdint>
#include <functional>
#include <vector>

#include "vboard/cpu/arm7tdmi.h"
#include "vboard/soc/scheduler.h"
#include "vboard/state/state_file.h"

namespace vboard::board {

class IdleSkip {
 public:
  IdleSkip(cpu::Arm7tdmi& cpu, cpu::Bus& bus, soc::Scheduler& sched) : cpu_(cpu), bus_(bus), sched_(sched) {}

  bool enabled = true;
  // While the board logs device accesses, a loop that makes one is not
  // skipped (its passes would be missing from the log): the count of
  // logged accesses, or null when nothing is logged.
  const uint64_t* logged_accesses = nullptr;
  // Remember proven loops (off: every visit is proven again; the run is
  // the same either way). Off while an instruction hook looks at each step.
  bool cache = true;

  // Runs the core until bus.cycles reaches `target` (events may lower it
  // while the core runs). A detected loop may be skipped up to `limit()`
  // (>= target): the first cycle at which something could change.
  cpu::StopReason run(const uint64_t& target, const std::function<uint64_t()>& limit);

  uint64_t skipped_cycles() const { return skipped_cycles_; }
  uint64_t skipped_instructions() const { return skipped_insns_; }
  soc::Picos skipped_time() const { return skipped_ps_; }
  uint64_t loops_found() const { return found_; }
  // Of those, the ones recognised from the cache (a host-side figure, not saved).
  uint64_t loops_from_cache() const { return cache_hits_; }
  // Time jumped over by a halted core, counted with the skipped time.
  void add_halted(uint64_t cycles) {
    skipped_ps_ += cycles * sched_.cycle_ps();
    halted_cycles_ += cycles;
  }
  // Cycles that ran no instruction: skipped passes and a halted core's wait.
  uint64_t idle_cycles() const { return skipped_cycles_ + halted_cycles_; }

  // Its counters (stats count skipped instructions as executed); what it
  // learnt about the code (the chunk length) is a cache, dropped on load.
  void save(state::Writer& w) const {
    for (uint64_t v : {skipped_cycles_, skipped_insns_, found_, halted_cycles_, skipped_ps_}) w.u64(v);
  }
  void load(state::Reader& r) {
    for (uint64_t* v : {&skipped_cycles_, &skipped_insns_, &found_, &halted_cycles_, &skipped_ps_}) *v = r.u64();
    chunk_ = kMinChunk;
    forget();
  }
  void forget() {
    known_.clear();
    known_pc_.clear();
    last_recalled_ = 0;
    fruitless_ = 0;
  }
  static constexpr uint64_t kMinChunk = 1024, kMaxChunk = 1u << 18;
  static constexpr unsigned kMaxPass = 64;  // instructions in one pass of a loop
  static constexpr unsigned kMaxKnown = 32;  // loops remembered

 private:
  struct Regs {
    uint32_t r[16];
    uint32_t cpsr;
    bool operator==(const Regs&) const = default;
  };
  Regs regs() const;
  struct Known {
    Regs start;
    uint16_t uses = 0;  // registers the loop names (reads or writes); the rest are not part of the key
    uint32_t pipeline[3];
    uint32_t epoch;
    std::vector<std::pair<uint32_t, uint32_t>> words;  // address, value (aligned words)
    struct Device {
      uint32_t addr, value;
      cpu::Width w;
      bool operator<(const Device& o) const { return addr < o.addr || (addr == o.addr && w < o.w); }
      bool operator==(const Device&) const = default;
    };
    std::vector<Device> devices;                       // registers read, with their values
    uint64_t cycles[2], insns[2];                      // of each pass
  };
  // Adds the words the instruction about to run fetches and loads to
  // `k`; false if it is not one the cache knows. A device read is noted
  // only by a plain load whose register `check` must then hold the value.
  struct Check {
    unsigned reg = 16;
    uint32_t value = 0;
  };
  bool note_reads(Known& k, Check& check) const;
  const Known* recall(const Regs& start, const uint32_t pipeline[3]);
  // The jump over whole passes after a proof (or its recall).
  void skip(uint64_t pass_cycles, uint64_t pass_insns, const std::function<uint64_t()>& limit);
  // Steps two passes from the current PC; skips if the loop qualifies.
  // Sets `why` when a step stopped for another reason.
  bool detect(const uint64_t& target, const std::function<uint64_t()>& limit, cpu::StopReason& why);

  cpu::Arm7tdmi& cpu_;
  cpu::Bus& bus_;
  soc::Scheduler& sched_;
  uint64_t chunk_ = kMinChunk;
  std::vector<Known> known_;
  // Each known loop's PC, in known_'s order: a look for another loop's
  // start reads these, not the loops' keys.
  std::vector<uint32_t> known_pc_;
  Known scratch_;
  size_t next_known_ = 0;
  size_t last_recalled_ = 0;  // where recall() starts looking
  uint64_t cache_hits_ = 0;
  uint64_t fruitless_ = 0;  // proofs since the last recall
  uint64_t skipped_cycles_ = 0, skipped_insns_ = 0, found_ = 0, halted_cycles_ = 0;
  soc::Picos skipped_ps_ = 0;
};

}  // namespace vboard::board
