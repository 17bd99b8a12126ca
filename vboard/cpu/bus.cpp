/*
 * Builds and edits the per-page tables behind the bus, and carries out the accesses that the
 * inline fast paths cannot finish. A null entry in a fast table sends an access here, where the
 * page's memory is tried first, then its device, and a refusal reports the fault and raises
 * `abort`. The inline callers have already charged the bus cycles, so nothing here touches the
 * counter. The mapping calls and the slow accesses first run the core's hook, which must see
 * memory and tables as they were before the change.
 */
#include "vboard/cpu/bus.h"

#include <cassert>
#include <cstdio>

#include <sys/mman.h>

namespace vboard::cpu {

void* Bus::map_table(size_t bytes) {
  // Anonymous pages read as zero, which the tables rely on: a null pointer means nothing is there,
  // and timing index 0 is the default. No swap is reserved, as most of a table may stay untouched.
  void* p = mmap(nullptr, bytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
  if (p == MAP_FAILED) {
    std::fprintf(stderr, "ev40: no room for a table of %zu bytes\n", bytes);
    std::abort();
  }
  return p;
}

void Bus::unmap_table(void* p, size_t bytes) {
  if (p) munmap(p, bytes);
}

// The zeroed `timing_` gives each page index 0, so the entry added here has to be the first one.
Bus::Bus()
    : read_page_(zeroed_table<uint8_t*>()),
      write_page_(zeroed_table<uint8_t*>()),
      fetch_page_(zeroed_table<uint8_t*>()),
      mem_page_(zeroed_table<uint8_t*>()),
      mem_writable_(zeroed_table<uint8_t>()),
      device_(zeroed_table<MmioHandler*>()),
      fetch_override_(zeroed_table<MmioHandler*>()),
      timing_(zeroed_table<uint8_t>()) {
  // Timing 0: unmapped space; an access still costs its bus cycle.
  timings_[timing_count_++] = RegionTiming::make(32, 0, 0);
}

// Index 0 is taken by the constructor, so the first call returns 1. The index must fit the
// `uint8_t` kept per page, hence the limit of 256.
uint8_t Bus::add_timing(const RegionTiming& t) {
  assert(timing_count_ < 256);
  timings_[timing_count_] = t;
  return static_cast<uint8_t>(timing_count_++);
}

// The range must end within 4 GB, because `base + off` is summed in 64 bits and does not wrap.
// Base 0x08000000 with size 0x2000 fills pages 0x8000 and 0x8001.
void Bus::map_memory(uint32_t base, uint32_t size, uint8_t* host, bool writable, uint8_t timing) {
  remapped();
  assert((base & kPageMask) == 0 && (size & kPageMask) == 0);
  for (uint64_t off = 0; off < size; off += kPageSize) {
    size_t page = (base + off) >> kPageBits;
    uint8_t* p = host + off;
    mem_page_[page] = p;
    mem_writable_[page] = writable;
    device_[page] = nullptr;
    read_page_[page] = p;
    // Null for read-only memory, so a store drops to `slow_write`, which finds `mem_writable_`
    // clear and refuses it.
    write_page_[page] = writable ? p : nullptr;
    // An override outlives a remap: the fetch pointer stays null so that `slow_fetch` still finds
    // the handler.
    fetch_page_[page] = fetch_override_[page] ? nullptr : p;
    timing_[page] = timing;
  }
}

void Bus::map_device(uint32_t base, uint32_t size, MmioHandler* dev, uint8_t timing) {
  remapped();
  assert((base & kPageMask) == 0 && (size & kPageMask) == 0);
  for (uint64_t off = 0; off < size; off += kPageSize) {
    size_t page = (base + off) >> kPageBits;
    // Must be cleared, since the slow paths test memory before the device. `mem_writable_` may
    // keep its old value, as it counts only with a memory pointer.
    mem_page_[page] = nullptr;
    device_[page] = dev;
    read_page_[page] = write_page_[page] = fetch_page_[page] = nullptr;
    timing_[page] = timing;
  }
}

// A null `h` removes the override; fetches then go straight to memory, or stay slow on a device
// page.
void Bus::override_fetch(uint32_t base, uint32_t size, MmioHandler* h) {
  remapped();
  for (uint64_t off = 0; off < size; off += kPageSize) {
    size_t page = (base + off) >> kPageBits;
    fetch_override_[page] = h;
    fetch_page_[page] = h ? nullptr : mem_page_[page];
  }
}

// The slow state exists only as null fast pointers, so a later `map_memory` over these pages ends
// it.
void Bus::set_slow(uint32_t base, uint32_t size, bool on) {
  remapped();
  for (uint64_t off = 0; off < size; off += kPageSize) {
    size_t page = (base + off) >> kPageBits;
    uint8_t* p = mem_page_[page];
    if (on) {
      read_page_[page] = write_page_[page] = fetch_page_[page] = nullptr;
    } else {
      // For a device page `p` is null, so it stays on the slow path.
      read_page_[page] = p;
      write_page_[page] = mem_writable_[page] ? p : nullptr;
      fetch_page_[page] = fetch_override_[page] ? nullptr : p;
    }
  }
}

uint8_t* Bus::host_pointer(uint32_t addr) const {
  uint8_t* p = mem_page_[addr >> kPageBits];
  return p ? p + (addr & kPageMask) : nullptr;
}

// Narrow values come back zero-extended. The caller's alignment keeps an access inside its page.
static uint32_t load(const uint8_t* p, Width w) {
  switch (w) {
    case Width::Byte: return *p;
    case Width::Half: { uint16_t v; std::memcpy(&v, p, 2); return v; }
    default: { uint32_t v; std::memcpy(&v, p, 4); return v; }
  }
}

static void store(uint8_t* p, Width w, uint32_t v) {
  switch (w) {
    case Width::Byte: *p = static_cast<uint8_t>(v); break;
    case Width::Half: { uint16_t h = static_cast<uint16_t>(v); std::memcpy(p, &h, 2); break; }
    default: std::memcpy(p, &v, 4); break;
  }
}

uint32_t Bus::slow_read(uint32_t addr, Width w, uint8_t access) {
  before_slow();
  size_t page = addr >> kPageBits;
  uint32_t value = 0;
  if (uint8_t* p = mem_page_[page]) {
    value = load(p + (addr & kPageMask), w);
  } else if (MmioHandler* d = device_[page]) {
    if (!d->mmio_read(addr, w, value, access)) {
      if (fault_) fault_->bus_fault(addr, w, false, access);
      // Raised only after the listener has run; the 0 returned is a filler, and the observers are
      // not told of a refused access.
      abort = true;
      return 0;
    }
  } else {
    if (fault_) fault_->bus_fault(addr, w, false, access);
    abort = true;
    return 0;
  }
  if (observer_) observer_->bus_access(addr, w, value, false, access);
  if (watcher_) watcher_->bus_access(addr, w, value, false, access);
  return value;
}

void Bus::slow_write(uint32_t addr, Width w, uint32_t v, uint8_t access) {
  before_slow();
  size_t page = addr >> kPageBits;
  uint8_t* p = mem_page_[page];
  bool ok;
  if (p) {
    ok = mem_writable_[page];
    if (ok) store(p + (addr & kPageMask), w, v);
  } else if (MmioHandler* d = device_[page]) {
    ok = d->mmio_write(addr, w, v, access);
  } else {
    ok = false;
  }
  if (!ok) {
    if (fault_) fault_->bus_fault(addr, w, true, access);
    abort = true;
    return;
  }
  // Observers run after the store, so they find the new value already in memory.
  if (observer_) observer_->bus_access(addr, w, v, true, access);
  if (watcher_) watcher_->bus_access(addr, w, v, true, access);
}

// The override is asked before memory, and its answers are not shown to the observers. Without
// one, `slow_read` runs the hook a second time for the same fetch.
uint32_t Bus::slow_fetch(uint32_t addr, Width w, bool seq) {
  before_slow();
  uint8_t access = kCode | (seq ? kSeq : 0);
  size_t page = addr >> kPageBits;
  if (MmioHandler* h = fetch_override_[page]) {
    uint32_t value = 0;
    if (h->mmio_read(addr, w, value, access)) return value;
    if (fault_) fault_->bus_fault(addr, w, false, access);
    abort = true;
    return 0;
  }
  return slow_read(addr, w, access);
}

bool Bus::peek(uint32_t addr, Width w, uint32_t& value) {
  size_t page = addr >> kPageBits;
  if (uint8_t* p = mem_page_[page]) {
    value = load(p + (addr & kPageMask), w);
    return true;
  }
  // The handler gets `kDebug` and its verdict is passed on; no fault is reported and `abort` is
  // left alone.
  if (MmioHandler* d = device_[page]) return d->mmio_read(addr, w, value, kDebug);
  return false;
}

bool Bus::poke(uint32_t addr, Width w, uint32_t value) {
  // Has to precede the store, so that the core can save the words it has already prefetched.
  before_slow();
  size_t page = addr >> kPageBits;
  if (uint8_t* p = mem_page_[page]) {
    store(p + (addr & kPageMask), w, value);
    return true;
  }
  if (MmioHandler* d = device_[page]) return d->mmio_write(addr, w, value, kDebug);
  return false;
}

bool Bus::poke_memory(uint32_t addr, uint8_t value) {
  size_t page = addr >> kPageBits;
  uint8_t* p = mem_page_[page];
  // Checked before the hook, so a refused byte does not disturb the core.
  if (!p || !mem_writable_[page]) return false;
  before_slow();
  p[addr & kPageMask] = value;
  return true;
}

}  // namespace vboard::cpu
