#pragma once
// Guest registers in host registers within a block.

#include <cstdint>
#include <utility>
#include <vector>

#include "vboard/cpu/jit/common.h"

namespace vboard::cpu::x64 {

// Guest registers held in host registers across the inline code of a
// block. Every place that leaves the inline code (a handler call, an exit,
// a jump to another block) writes the changed ones back first; after a
// handler call the cache starts empty again.
class RegCache {
 public:
  static constexpr int kPool = 5;
  RegCache(Gen& g, const Offsets& o) : g_(g), o_(o) {
    for (int& h : host_) h = -1;
    for (int i = 0; i < kPool; ++i) guest_[i] = -1, dirty_[i] = false, age_[i] = 0;
  }
  bool cached(unsigned r) const { return host_[r] >= 0; }
  int host_of(unsigned r) const { return host_[r]; }
  const Xbyak::Reg32& reg(unsigned r) const { return pool(host_[r]); }
  // The host register holding guest register r (not PC), loaded if need be.
  const Xbyak::Reg32& read(unsigned r) {
    if (host_[r] < 0) {
      int h = take(r);
      g_.mov(pool(h), dword[rbx + o_.r[r]]);
    }
    age_[host_[r]] = ++clock_;
    return pool(host_[r]);
  }
  // The host register that will hold guest register r's new value.
  const Xbyak::Reg32& write(unsigned r) {
    if (host_[r] < 0) take(r);
    int h = host_[r];
    age_[h] = ++clock_;
    dirty_[h] = true;
    return pool(h);
  }
  // r into dst: from its host register or from the state.
  void load(const Xbyak::Reg32& dst, unsigned r) {
    if (host_[r] >= 0) g_.mov(dst, pool(host_[r]));
    else g_.mov(dst, dword[rbx + o_.r[r]]);
  }
  void evict(unsigned r) {
    int h = host_[r];
    if (h < 0) return;
    if (dirty_[h]) g_.mov(dword[rbx + o_.r[r]], pool(h));
    host_[r] = -1;
    guest_[h] = -1;
    dirty_[h] = false;
  }
  // Changed registers, as (guest, pool index), for an exit emitted later.
  std::vector<std::pair<int, int>> cached_caller_saved() const {
    std::vector<std::pair<int, int>> v;
    for (int h = 0; h < 2; ++h)
      if (guest_[h] >= 0) v.push_back({guest_[h], h});
    return v;
  }
  std::vector<std::pair<int, int>> dirty() const {
    std::vector<std::pair<int, int>> v;
    for (int h = 0; h < kPool; ++h)
      if (guest_[h] >= 0 && dirty_[h]) v.push_back({guest_[h], h});
    return v;
  }
  void store(const std::vector<std::pair<int, int>>& d) const {
    for (auto [r, h] : d) g_.mov(dword[rbx + o_.r[r]], pool(h));
  }
  void reload(const std::vector<std::pair<int, int>>& d) const {
    for (auto [r, h] : d) g_.mov(pool(h), dword[rbx + o_.r[r]]);
  }
  // Writes the changed registers back; they stay cached.
  void write_back() {
    store(dirty());
    for (bool& d : dirty_) d = false;
  }
  // After a call: the caller-saved host registers again from the state.
  void reload_caller_saved() const {
    for (int h = 0; h < 2; ++h)
      if (guest_[h] >= 0) g_.mov(pool(h), dword[rbx + o_.r[guest_[h]]]);
  }
  void forget() {
    for (int& h : host_) h = -1;
    for (int i = 0; i < kPool; ++i) guest_[i] = -1, dirty_[i] = false;
  }
  static const Xbyak::Reg32& pool(int h) {
    static const Xbyak::Reg32 regs[kPool] = {esi, edi, ebp, r13d, r14d};
    return regs[h];
  }

 private:
  int take(unsigned r) {
    int h = -1;
    for (int i = 0; i < kPool; ++i)
      if (guest_[i] < 0) {
        h = i;
        break;
      }
    if (h < 0) {
      h = 0;
      for (int i = 1; i < kPool; ++i)
        if (age_[i] < age_[h]) h = i;
      evict(static_cast<unsigned>(guest_[h]));
    }
    host_[r] = h;
    guest_[h] = static_cast<int>(r);
    dirty_[h] = false;
    return h;
  }
  Gen& g_;
  const Offsets& o_;
  int host_[16];
  int guest_[kPool];
  bool dirty_[kPool];
  uint32_t age_[kPool];
  uint32_t clock_ = 0;
};

}  // namespace vboard::cpu::x64
