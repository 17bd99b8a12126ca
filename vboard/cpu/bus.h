#pragma once
// The core's view of the system bus.
//
// RAM and ROM are reached through a page table of host pointers (no virtual
// call, no allocation per access); everything else goes through the slow
// path: a device handler, a code-fetch override, or an abort when nothing is
// mapped. Every access adds its cost in bus cycles (1 + wait states, by
// region, code or data, sequential or not, width) to the one cycle counter of
// the system, `cycles`. The core adds its internal (I) cycles to the same
// counter.

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <vector>

namespace vboard::cpu {

enum class Width : uint8_t { Byte = 0, Half = 1, Word = 2 };

// Bit flags describing an access.
enum Access : uint8_t {
  kData = 0,
  kCode = 1,     // instruction fetch
  kNonSeq = 0,
  kSeq = 2,      // sequential to the previous access
  kDebug = 4,    // debugger/loader access: no cost, no side effects, no log
};

// A device region behind the slow path. Addresses are absolute. Returning
// false refuses the access: the core takes a data (or prefetch) abort.
class MmioHandler {
 public:
  virtual ~MmioHandler() = default;
  virtual bool mmio_read(uint32_t addr, Width w, uint32_t& value, uint8_t access) = 0;
  virtual bool mmio_write(uint32_t addr, Width w, uint32_t value, uint8_t access) = 0;
};

// Cost of one access in bus cycles (the cycle itself plus its wait states),
// indexed [code][seq][width].
struct RegionTiming {
  uint8_t cycles[2][2][3];

  // A region on a bus `bus_bits` wide (8, 16 or 32) whose first beat of a
  // non-sequential access costs `n_waits` extra cycles and of a sequential one
  // `s_waits`; further beats of a wide access are sequential.
  static constexpr RegionTiming make(unsigned bus_bits, unsigned n_waits, unsigned s_waits) {
    RegionTiming t{};
    for (unsigned code = 0; code < 2; ++code)
      for (unsigned seq = 0; seq < 2; ++seq)
        for (unsigned w = 0; w < 3; ++w) {
          unsigned bytes = 1u << w;
          unsigned beats = bytes * 8 <= bus_bits ? 1 : bytes * 8 / bus_bits;
          unsigned first = 1 + (seq ? s_waits : n_waits);
          unsigned rest = (beats - 1) * (1 + s_waits);
          t.cycles[code][seq][w] = static_cast<uint8_t>(first + rest);
        }
    return t;
  }
};

class Bus {
 public:
  static constexpr unsigned kPageBits = 12;
  static constexpr uint32_t kPageSize = 1u << kPageBits;
  static constexpr uint32_t kPageMask = kPageSize - 1;
  static constexpr size_t kPages = size_t(1) << (32 - kPageBits);

  Bus();
  Bus(const Bus&) = delete;
  Bus& operator=(const Bus&) = delete;

  // A zeroed table of one T per page, mapped from the host: the host maps
  // its pages on first touch, so an empty 4 GB map costs nothing to build.
  // (calloc does so only while the allocator takes a fresh mapping for
  // it: once a block that large has been freed, glibc raises its mapping
  // threshold and zeroes the next ones on its heap, megabytes of memset a
  // table.) Aborts if the host has no room for the mapping.
  static void* map_table(size_t bytes);
  static void unmap_table(void* p, size_t bytes);
  template <class T>
  struct TableFree {
    void operator()(T* p) const { unmap_table(p, kPages * sizeof(T)); }
  };
  template <class T>
  using Table = std::unique_ptr<T[], TableFree<T>>;
  template <class T>
  static Table<T> zeroed_table() {
    return Table<T>(static_cast<T*>(map_table(kPages * sizeof(T))));
  }

  // ---- configuration (page granular: base and size multiples of 4 KB)
  // Returns a timing index for map_*.
  uint8_t add_timing(const RegionTiming& t);
  void set_timing(uint8_t index, const RegionTiming& t) {
    timings_[index] = t;
    remapped();
  }
  const RegionTiming& timing(uint8_t index) const { return timings_[index]; }
  // Host memory: reads (and writes if `writable`) go straight to `host`.
  // A write to a read-only region is refused (abort).
  void map_memory(uint32_t base, uint32_t size, uint8_t* host, bool writable, uint8_t timing);
  // Device region: every access calls the handler.
  void map_device(uint32_t base, uint32_t size, MmioHandler* dev, uint8_t timing);
  // Instruction fetches in [base, base+size) go to `h` (used for the
  // interrupt controller's answer to the fetch of the IRQ/FIQ vectors);
  // data accesses keep the regular mapping.
  void override_fetch(uint32_t base, uint32_t size, MmioHandler* h);
  // Route every access of these pages through the slow path (watchpoints,
  // access logging of a RAM range). `on` false restores the fast path.
  void set_slow(uint32_t base, uint32_t size, bool on);

  // Called on every slow-path access that reaches a device or memory when
  // set (watchpoints, access log). Not called for kDebug accesses.
  class Observer {
   public:
    virtual ~Observer() = default;
    virtual void bus_access(uint32_t addr, Width w, uint32_t value, bool write, uint8_t access) = 0;
  };
  void set_observer(Observer* o) { observer_ = o; }
  // A second observer, owned by the core for its watchpoints, so that an
  // access log and watchpoints can be active together.
  void set_watcher(Observer* o) { watcher_ = o; }
  // Called once per access that no region accepts, before the abort.
  class FaultListener {
   public:
    virtual ~FaultListener() = default;
    virtual void bus_fault(uint32_t addr, Width w, bool write, uint8_t access) = 0;
  };
  void set_fault_listener(FaultListener* l) { fault_ = l; }

  // ---- accesses used by the core. `addr` is aligned to the width by the
  // caller. After an access that was refused, `abort` is true; the core
  // clears it.
  // `extra`: internal cycles that follow the access (the core's I cycle
  // after a load), charged together with it.
  inline uint32_t read32(uint32_t addr, uint8_t access, uint32_t extra = 0);
  inline uint32_t read16(uint32_t addr, uint8_t access, uint32_t extra = 0);
  inline uint32_t read8(uint32_t addr, uint8_t access, uint32_t extra = 0);
  inline void write32(uint32_t addr, uint32_t v, uint8_t access);
  inline void write16(uint32_t addr, uint32_t v, uint8_t access);
  inline void write8(uint32_t addr, uint32_t v, uint8_t access);
  // Instruction fetches (kCode implied).
  inline uint32_t fetch32(uint32_t addr, bool seq);
  inline uint32_t fetch16(uint32_t addr, bool seq);

  // The fast path's view, for the core's own inline accesses: host address
  // of a memory byte that loads (stores) reach without the slow path, or
  // nullptr; and the cost of an access.
  uint8_t* read_host(uint32_t addr) const {
    uint8_t* p = read_page_[addr >> kPageBits];
    return p ? p + (addr & kPageMask) : nullptr;
  }
  uint8_t* write_host(uint32_t addr) const {
    uint8_t* p = write_page_[addr >> kPageBits];
    return p ? p + (addr & kPageMask) : nullptr;
  }
  uint32_t access_cost(uint32_t addr, Width w, uint8_t access) const { return cost(addr, w, access); }
  // The same tables raw, for code generated by the core's fast engine: host
  // page pointers of reads and writes, the timing index of each page, and
  // the timings. They stay where they are for the bus's lifetime.
  uint8_t* const* read_table() const { return read_page_.get(); }
  uint8_t* const* write_table() const { return write_page_.get(); }
  const uint8_t* timing_table() const { return timing_.get(); }
  const RegionTiming* timings() const { return timings_; }

  // Cost of a fetch at addr without doing it (the core's pipeline refill).
  uint32_t fetch_cost(uint32_t addr, Width w, bool seq) const {
    return timings_[timing_[addr >> kPageBits]].cycles[1][seq][static_cast<unsigned>(w)];
  }

  // ---- side-effect free access for loaders, debuggers and tests: no cost,
  // devices are read with kDebug. Returns false where nothing is mapped.
  bool peek(uint32_t addr, Width w, uint32_t& value);
  bool poke(uint32_t addr, Width w, uint32_t value);  // writes ROM too
  // A byte written where a guest's own store could write it (RAM, SRAM; not
  // ROM, not a device), without its cost: for what a guest asks the host to
  // write for it. False where that store would abort.
  bool poke_memory(uint32_t addr, uint8_t value);
  // Host pointer of a mapped memory address, or nullptr.
  uint8_t* host_pointer(uint32_t addr) const;
  // Host pointer of the page holding addr if instruction fetches there take
  // the fast path, or nullptr. Valid until the maps or timings change.
  const uint8_t* fetch_host_page(uint32_t addr) const { return fetch_page_[addr >> kPageBits]; }
  // Bumped by every change of the maps or timings.
  uint32_t epoch = 0;
  // The core's cached code page number: set to ~0 on every such change.
  void set_fetch_cache(uint32_t* page_tag) { fetch_cache_ = page_tag; }
  // Called before every slow-path access, every poke and every change of the
  // maps or timings: the core, which may be executing straight from a page's
  // host memory, first takes the words it has prefetched into its pipeline.
  using SlowHook = void (*)(void* ctx);
  void set_slow_hook(SlowHook hook, void* ctx) {
    slow_hook_ = hook;
    slow_ctx_ = ctx;
  }

  // The system's cycle counter (bus cycles plus the core's internal cycles).
  uint64_t cycles = 0;
  // Set by a refused access.
  bool abort = false;
  // Count of writes (any region); the idle-loop detector looks for loops
  // that store nothing.
  uint64_t writes = 0;
  // Set by a device read whose value may change without an event, or that
  // has side effects (FIFO pops, clear-on-read); cleared by the idle-loop
  // detector. Devices set it through mark_volatile_read().
  bool volatile_read = false;
  void mark_volatile_read() { volatile_read = true; }

 private:
  struct DeviceSlot {
    MmioHandler* handler = nullptr;
  };
  void before_slow() {
    if (slow_hook_) slow_hook_(slow_ctx_);
  }
  void remapped() {
    before_slow();
    ++epoch;
    if (fetch_cache_) *fetch_cache_ = ~0u;
  }
  uint32_t* fetch_cache_ = nullptr;
  SlowHook slow_hook_ = nullptr;
  void* slow_ctx_ = nullptr;
  [[gnu::cold]] uint32_t slow_read(uint32_t addr, Width w, uint8_t access);
  [[gnu::cold]] void slow_write(uint32_t addr, Width w, uint32_t v, uint8_t access);
  [[gnu::cold]] uint32_t slow_fetch(uint32_t addr, Width w, bool seq);
  uint32_t cost(uint32_t addr, Width w, uint8_t access) const {
    return timings_[timing_[addr >> kPageBits]].cycles[access & 1][(access >> 1) & 1][static_cast<unsigned>(w)];
  }
  void charge(uint32_t addr, Width w, uint8_t access) { cycles += cost(addr, w, access); }

  // Fast-path tables (zeroed_table): host pointer of the page's first
  // byte, or nullptr.
  Table<uint8_t*> read_page_;
  Table<uint8_t*> write_page_;
  Table<uint8_t*> fetch_page_;
  // Slow-path information, by page.
  Table<uint8_t*> mem_page_;  // memory behind the page (any)
  Table<uint8_t> mem_writable_;
  Table<MmioHandler*> device_;
  Table<MmioHandler*> fetch_override_;
  Table<uint8_t> timing_;
  RegionTiming timings_[256] = {};
  unsigned timing_count_ = 0;
  Observer* observer_ = nullptr;
  Observer* watcher_ = nullptr;
  FaultListener* fault_ = nullptr;
};

// ------------------------------------------------------------ inline paths

#define VBOARD_FAST_LOAD(T, table, addr, cost, extra)         \
  uint8_t* p = table[(addr) >> kPageBits];                    \
  if (__builtin_expect(p != nullptr, 1)) {                    \
    cycles += (cost) + (extra);                               \
    T v;                                                      \
    std::memcpy(&v, p + ((addr) & kPageMask), sizeof v);      \
    return v;                                                 \
  }                                                           \
  cycles += (cost);

inline uint32_t Bus::read32(uint32_t addr, uint8_t access, uint32_t extra) {
  VBOARD_FAST_LOAD(uint32_t, read_page_, addr, cost(addr, Width::Word, access), extra)
  uint32_t v = slow_read(addr, Width::Word, access);
  cycles += extra;
  return v;
}
inline uint32_t Bus::read16(uint32_t addr, uint8_t access, uint32_t extra) {
  VBOARD_FAST_LOAD(uint16_t, read_page_, addr, cost(addr, Width::Half, access), extra)
  uint32_t v = slow_read(addr, Width::Half, access);
  cycles += extra;
  return v;
}
inline uint32_t Bus::read8(uint32_t addr, uint8_t access, uint32_t extra) {
  VBOARD_FAST_LOAD(uint8_t, read_page_, addr, cost(addr, Width::Byte, access), extra)
  uint32_t v = slow_read(addr, Width::Byte, access);
  cycles += extra;
  return v;
}
inline uint32_t Bus::fetch32(uint32_t addr, bool seq) {
  VBOARD_FAST_LOAD(uint32_t, fetch_page_, addr, cost(addr, Width::Word, kCode | (seq ? kSeq : 0)), 0)
  return slow_fetch(addr, Width::Word, seq);
}
inline uint32_t Bus::fetch16(uint32_t addr, bool seq) {
  VBOARD_FAST_LOAD(uint16_t, fetch_page_, addr, cost(addr, Width::Half, kCode | (seq ? kSeq : 0)), 0)
  return slow_fetch(addr, Width::Half, seq);
}
#undef VBOARD_FAST_LOAD

#define VBOARD_FAST_STORE(T, addr, v)                         \
  ++writes;                                                   \
  uint8_t* p = write_page_[(addr) >> kPageBits];              \
  if (__builtin_expect(p != nullptr, 1)) {                    \
    T t = static_cast<T>(v);                                  \
    std::memcpy(p + ((addr) & kPageMask), &t, sizeof t);      \
    return;                                                   \
  }

inline void Bus::write32(uint32_t addr, uint32_t v, uint8_t access) {
  charge(addr, Width::Word, access);
  VBOARD_FAST_STORE(uint32_t, addr, v)
  slow_write(addr, Width::Word, v, access);
}
inline void Bus::write16(uint32_t addr, uint32_t v, uint8_t access) {
  charge(addr, Width::Half, access);
  VBOARD_FAST_STORE(uint16_t, addr, v)
  slow_write(addr, Width::Half, v, access);
}
inline void Bus::write8(uint32_t addr, uint32_t v, uint8_t access) {
  charge(addr, Width::Byte, access);
  VBOARD_FAST_STORE(uint8_t, addr, v)
  slow_write(addr, Width::Byte, v, access);
}
#undef VBOARD_FAST_STORE

}  // namespace vboard::cpu
