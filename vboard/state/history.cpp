#include "vboard/state/history.h"

#include <zlib.h>

#include <algorithm>
#include <cstring>

#include "vboard/cpu/arm7tdmi.h"

namespace vboard::state {

namespace {
constexpr size_t kPage = 4096;
constexpr size_t kVersionOverhead = 48;  // the entry itself and its allocation
constexpr uint64_t kScratchBack = 1u << 20;

// Runs f when the scope ends, by return or by throw.
template <class F>
struct AtExit {
  F f;
  ~AtExit() { f(); }
};
template <class F>
AtExit(F) -> AtExit<F>;

bool zero(const uint8_t* p) {
  uint64_t acc = 0;
  for (size_t i = 0; i < kPage; i += 8) {
    uint64_t w;
    std::memcpy(&w, p + i, 8);
    acc |= w;
  }
  return acc == 0;
}
}  // namespace

// One page as of snapshot `seq`: zlib's bytes, or none for a page of zeros.
struct History::Version {
  uint32_t seq;
  std::shared_ptr<const std::vector<uint8_t>> z;
  size_t cost() const { return kVersionOverhead + (z ? z->size() : 0); }
};

History::History(board::Board& board, HistoryConfig cfg) : board_(board), cfg_(cfg) {
  for (const auto& m : board_.memories()) {
    Region r;
    r.data = m.data;
    r.size = m.size;
    r.versions.resize(m.size / kPage);
    regions_.push_back(std::move(r));
  }
}

History::~History() = default;

void History::start_anew(const char* what) {
  if (snaps_.empty() && inputs_.empty() && started_by_ == what) return;
  snaps_.clear();
  for (auto& r : regions_) {
    r.mirror.clear();
    r.mirror.shrink_to_fit();
    for (auto& v : r.versions) v.clear();
  }
  inputs_.clear();
  inputs_base_ = pos_ = 0;
  bytes_ = 0;
  frontier_ = 0;
  scratch_ = {};
  started_by_ = what;
}

void History::arriving(const board::Input* in, const char* what) {
  if (!in) return start_anew(what);
  if (replaying_) return;
  arriving_ = {board_.cpu().cycles(), board_.now(), board_.cpu().reg(15), {}};
  arriving_past_ = behind(arriving_.cycle);
}

void History::applied(const board::Input& in) {
  if (replaying_ || snaps_.empty()) return;  // before the first snapshot: that snapshot holds it
  if (arriving_past_) {
    // The past changed here: what followed it is no longer the future.
    truncate(arriving_.cycle);
    arriving_past_ = false;
  }
  Logged l = arriving_;
  l.input = in;
  l.number = board_.inputs_applied();  // told before the count moves on
  bytes_ += cost(l);
  inputs_.push_back(std::move(l));
  pos_ = input_end();
  frontier_ = std::max(arriving_.cycle, board_.cpu().cycles());
  while (bytes_ > cfg_.budget_bytes && snaps_.size() > 1) drop_oldest();
}

void History::reached(uint64_t cycle) {
  if (pos_ < input_end() && inputs_[pos_ - inputs_base_].cycle < cycle) {
    // The board ran past a kept input without it: it went another way
    // from there, and that is the future now.
    truncate(inputs_[pos_ - inputs_base_].cycle);
  }
  frontier_ = std::max(frontier_, cycle);
}

void History::discard_future() {
  if (snaps_.empty()) return;
  truncate(board_.cpu().cycles());
}

void History::drop_scratch() {
  if (!scratch_.valid) return;
  for (auto& r : regions_) bytes_ -= r.size;
  bytes_ -= scratch_.state.size();
  scratch_ = {};
}

void History::truncate(uint64_t cycle) {
  // A recording of the run takes the discarded inputs back too.
  if (input_end() > pos_) board_.inputs_discarded(inputs_[pos_ - inputs_base_].number);
  while (input_end() > pos_) {
    bytes_ -= cost(inputs_.back());
    inputs_.pop_back();
  }
  bool dropped = false;
  while (snaps_.size() > 1 && (snaps_.back().cycle > cycle || snaps_.back().first_input > pos_)) {
    bytes_ -= snaps_.back().state.size() + sizeof(Snapshot);
    snaps_.pop_back();
    dropped = true;
  }
  if (dropped) {
    // The mirror goes back to the pages as of the newest snapshot left.
    const uint32_t seq = snaps_.back().seq;
    for (auto& r : regions_)
      for (size_t p = 0; p < r.versions.size(); ++p) {
        auto& v = r.versions[p];
        bool changed = false;
        while (v.size() > 1 && v.back().seq > seq) {
          bytes_ -= v.back().cost();
          v.pop_back();
          changed = true;
        }
        if (changed) decode(v.back(), r.mirror.data() + p * kPage);
      }
  }
  if (scratch_.valid && (scratch_.cycle > cycle || scratch_.pos > pos_)) drop_scratch();
  frontier_ = std::max(cycle, board_.cpu().cycles());
}

void History::decode(const Version& v, uint8_t* dst) {
  if (!v.z) {
    std::memset(dst, 0, kPage);
    return;
  }
  uLongf n = kPage;
  if (uncompress(dst, &n, v.z->data(), v.z->size()) != Z_OK || n != kPage)
    throw board::BoardError("history: a page does not decompress");
}

void History::apply_due() {
  const uint64_t now = board_.cpu().cycles();
  replaying_ = true;
  try {
    while (pos_ < input_end() && inputs_[pos_ - inputs_base_].cycle == now) {
      board_.apply_again(inputs_[pos_ - inputs_base_].input);
      ++pos_;
    }
  } catch (...) {
    replaying_ = false;
    throw;
  }
  replaying_ = false;
}

uint64_t History::replay_due() {
  if (snaps_.empty()) return ~uint64_t(0);
  reached(board_.cpu().cycles());
  apply_due();
  return pos_ < input_end() ? inputs_[pos_ - inputs_base_].cycle : ~uint64_t(0);
}

std::vector<uint8_t> History::start_state() {
  if (snaps_.empty()) snapshot();
  // The board comes back to where it is, memories and all.
  const std::vector<uint8_t> here = board_.save_state_without_memory();
  std::vector<std::vector<uint8_t>> memory;
  for (const auto& r : regions_) memory.emplace_back(r.data, r.data + r.size);
  const uint64_t pos = pos_;
  restore(0);
  std::vector<uint8_t> file = board_.save_state();
  for (size_t i = 0; i < regions_.size(); ++i) std::memcpy(regions_[i].data, memory[i].data(), regions_[i].size);
  board_.load_state_without_memory(here);
  pos_ = pos;
  return file;
}

bool History::seek_time(soc::Picos t) {
  if (snaps_.empty()) snapshot();
  // The latest snapshot at or before t (the first if t is before it).
  auto it = std::upper_bound(snaps_.begin(), snaps_.end(), t, [](soc::Picos x, const Snapshot& s) { return x < s.time; });
  const size_t k = it == snaps_.begin() ? 0 : size_t(it - snaps_.begin()) - 1;
  hush(true);
  AtExit back{[&] { hush(false); }};
  if (scratch_.valid && scratch_.cycle >= snaps_[k].cycle && scratch_.time <= t && scratch_.cycle <= frontier_)
    load_scratch();
  else
    restore(k);
  run_again(frontier_, nullptr, t);
  return board_.now() >= t || board_.cpu().cycles() >= frontier_;
}

void History::tick() {
  if (!snaps_.empty()) {
    const Snapshot& last = snaps_.back();
    if (board_.cpu().cycles() <= last.cycle || board_.now() - last.time < cfg_.interval) return;
    if (cfg_.cost_ratio) {
      // The host clock is read on one tick in kClockStride: a fast ride
      // under the debugger runs an hour in 360 000 ticks, and a read at each cost the live run
      // more than the snapshots did.
      if (clock_skip_) {
        --clock_skip_;
        return;
      }
      if (std::chrono::duration<double>(std::chrono::steady_clock::now() - last_end_).count() <
          cfg_.cost_ratio * last_cost_) {
        clock_skip_ = kClockStride - 1;
        return;
      }
    }
  }
  snapshot();
}

uint64_t History::start_cycle() {
  if (snaps_.empty()) snapshot();
  return snaps_.front().cycle;
}

void History::snapshot() {
  const auto t0 = std::chrono::steady_clock::now();
  const uint32_t seq = next_seq_++;
  for (auto& r : regions_) {
    const bool first = r.mirror.empty();
    if (first) r.mirror.assign(r.data, r.data + r.size);
    for (size_t p = 0; p < r.versions.size(); ++p) {
      const uint8_t* now = r.data + p * kPage;
      uint8_t* was = r.mirror.data() + p * kPage;
      if (!first && std::memcmp(now, was, kPage) == 0) continue;
      std::memcpy(was, now, kPage);
      Version v{seq, nullptr};
      if (!zero(now)) {
        auto z = std::make_shared<std::vector<uint8_t>>(compressBound(kPage));
        uLongf n = z->size();
        if (compress2(z->data(), &n, now, kPage, 1) != Z_OK) throw board::BoardError("history: zlib failed");
        z->resize(n);
        z->shrink_to_fit();
        v.z = std::move(z);
      }
      bytes_ += v.cost();
      r.versions[p].push_back(std::move(v));
    }
  }
  if (snaps_.empty()) bytes_ += [&] {
    size_t n = 0;
    for (auto& r : regions_) n += r.mirror.size();
    return n;
  }();
  Snapshot s{seq, board_.cpu().cycles(), board_.now(), pos_, board_.save_state_without_memory()};
  bytes_ += s.state.size() + sizeof(Snapshot);
  snaps_.push_back(std::move(s));
  while (bytes_ > cfg_.budget_bytes && snaps_.size() > 1) drop_oldest();
  last_end_ = std::chrono::steady_clock::now();
  last_cost_ = std::chrono::duration<double>(last_end_ - t0).count();
  snapshot_seconds_ += last_cost_;
}

void History::drop_oldest() {
  bytes_ -= snaps_.front().state.size() + sizeof(Snapshot);
  snaps_.pop_front();
  const uint32_t s0 = snaps_.front().seq;
  // Each page keeps its version as of the new oldest snapshot, and later ones.
  for (auto& r : regions_)
    for (auto& v : r.versions) {
      size_t drop = 0;
      while (drop + 1 < v.size() && v[drop + 1].seq <= s0) bytes_ -= v[drop++].cost();
      if (drop) v.erase(v.begin(), v.begin() + static_cast<std::ptrdiff_t>(drop));
    }
  // The inputs before it are in its state.
  while (!inputs_.empty() && inputs_base_ < snaps_.front().first_input) {
    bytes_ -= cost(inputs_.front());
    inputs_.pop_front();
    ++inputs_base_;
  }
  if (scratch_.valid && scratch_.cycle < snaps_.front().cycle) drop_scratch();
}

void History::restore(size_t k) {
  const uint32_t seq = snaps_[k].seq;
  for (auto& r : regions_)
    for (size_t p = 0; p < r.versions.size(); ++p) {
      const auto& v = r.versions[p];
      uint8_t* dst = r.data + p * kPage;
      // The version as of seq: the last one not after it.
      auto it = std::upper_bound(v.begin(), v.end(), seq, [](uint32_t s, const Version& x) { return s < x.seq; });
      if (it == v.end()) {  // unchanged since: the mirror holds it
        const uint8_t* src = r.mirror.data() + p * kPage;
        if (std::memcmp(dst, src, kPage) != 0) std::memcpy(dst, src, kPage);
        continue;
      }
      decode(*(it - 1), dst);
    }
  board_.load_state_without_memory(snaps_[k].state);
  pos_ = snaps_[k].first_input;
}

void History::save_scratch() {
  if (!scratch_.valid) {
    // Counted from its first use on: the state and a copy of every memory.
    for (auto& r : regions_) bytes_ += r.size;
    scratch_.memory.resize(regions_.size());
  }
  for (size_t i = 0; i < regions_.size(); ++i)
    scratch_.memory[i].assign(regions_[i].data, regions_[i].data + regions_[i].size);
  if (scratch_.valid) bytes_ -= scratch_.state.size();
  scratch_.state = board_.save_state_without_memory();
  bytes_ += scratch_.state.size();
  scratch_.cycle = board_.cpu().cycles();
  scratch_.time = board_.now();
  scratch_.pos = pos_;
  scratch_.valid = true;
}

void History::load_scratch() {
  for (size_t i = 0; i < regions_.size(); ++i)
    std::memcpy(regions_[i].data, scratch_.memory[i].data(), regions_[i].size);
  board_.load_state_without_memory(scratch_.state);
  pos_ = scratch_.pos;
}

void History::start_from(size_t k, uint64_t cycle) {
  if (scratch_.valid && scratch_.cycle <= cycle && scratch_.cycle >= snaps_[k].cycle) load_scratch();
  else restore(k);
}

std::optional<size_t> History::before(uint64_t cycle) const {
  auto it = std::lower_bound(snaps_.begin(), snaps_.end(), cycle,
                             [](const Snapshot& s, uint64_t c) { return s.cycle < c; });
  if (it == snaps_.begin()) return std::nullopt;
  return static_cast<size_t>(it - snaps_.begin()) - 1;
}

board::RunResult History::run_quietly(uint64_t cycle) { return run_again(cycle, nullptr); }

board::RunResult History::run_again(uint64_t cycle, const std::function<void(const board::RunResult&)>& on_stop,
                                    soc::Picos until) {
  board::RunResult r;
  auto next_input = [&] { return pos_ < input_end() ? inputs_[pos_ - inputs_base_].cycle : ~uint64_t(0); };
  for (;;) {
    apply_due();
    const uint64_t now = board_.cpu().cycles();
    if (next_input() < now)
      throw board::BoardError("history: running again passed a kept input (cycle " +
                              std::to_string(next_input()) + ") at cycle " + std::to_string(now));
    if (now >= cycle || board_.now() >= until) break;
    r = board_.run_to_cycle(std::min(cycle, next_input()), until == soc::kNever ? soc::kNever : until - board_.now());
    if (r.end == board::RunEnd::Breakpoint || r.end == board::RunEnd::Watchpoint) {
      if (on_stop) on_stop(r);
      continue;
    }
    // An exit or a halt goes on only by an input there (a reset).
    if (r.end != board::RunEnd::Duration && next_input() != board_.cpu().cycles()) break;
  }
  return r;
}

bool History::seek(uint64_t cycle) {
  if (snaps_.empty()) snapshot();
  auto k = before(cycle + 1);
  if (!k) return false;
  hush(true);
  AtExit back{[&] { hush(false); }};
  start_from(*k, cycle);
  run_quietly(cycle);
  return board_.cpu().cycles() == cycle;
}

namespace {
struct Starts {
  cpu::Arm7tdmi* cpu;
  uint64_t limit;
  std::optional<uint64_t> last;
  static void hook(void* ctx, uint32_t) {
    auto* s = static_cast<Starts*>(ctx);
    const uint64_t c = s->cpu->cycles();
    if (c < s->limit) s->last = c;
  }
};
}  // namespace

std::optional<uint64_t> History::previous_instruction(uint64_t cycle) {
  if (snaps_.empty()) snapshot();
  auto k = before(cycle);
  if (!k) return std::nullopt;
  auto& cpu = board_.cpu();
  Starts starts{&cpu, cycle, std::nullopt};
  hush(true);
  AtExit back{[&] {
    cpu.set_insn_hook(nullptr, nullptr);
    hush(false);
  }};
  // Run to a little before, then watch every instruction start up to
  // `cycle`; further back while none began (a sleeping core).
  for (uint64_t margin = 256;; margin *= 16) {
    const uint64_t from = std::max(snaps_[*k].cycle, cycle > margin ? cycle - margin : 0);
    if (!(scratch_.valid && scratch_.cycle <= from && scratch_.cycle >= snaps_[*k].cycle)) {
      // A new scratch point a little (2^20 cycles) further back.
      restore(*k);
      run_quietly(std::max(snaps_[*k].cycle, from > kScratchBack ? from - kScratchBack : 0));
      save_scratch();
    } else {
      load_scratch();
    }
    run_quietly(from);
    cpu.set_insn_hook(&Starts::hook, &starts);
    run_quietly(cycle);
    cpu.set_insn_hook(nullptr, nullptr);
    if (starts.last) break;
    if (from == snaps_[*k].cycle) {
      if (*k == 0) break;
      --*k;
      margin = 16;
    }
  }
  return starts.last;
}

namespace {
struct FirstAfter {
  cpu::Arm7tdmi* cpu;
  uint64_t after;
  std::optional<uint64_t> first;
  static void hook(void* ctx, uint32_t) {
    auto* s = static_cast<FirstAfter*>(ctx);
    const uint64_t c = s->cpu->cycles();
    if (c > s->after && !s->first) s->first = c;
  }
};
}  // namespace

std::optional<uint64_t> History::next_instruction(uint64_t cycle) {
  if (!behind(cycle)) return std::nullopt;
  auto& cpu = board_.cpu();
  FirstAfter next{&cpu, cycle, std::nullopt};
  if (!seek(cycle)) return std::nullopt;
  hush(true);
  AtExit back{[&] {
    cpu.set_insn_hook(nullptr, nullptr);
    hush(false);
  }};
  cpu.set_insn_hook(&FirstAfter::hook, &next);
  for (uint64_t to = cycle + 256; !next.first && cpu.cycles() < frontier_; to = cpu.cycles() + (to - cycle) * 16)
    run_quietly(std::min(to, frontier_));
  return next.first;
}

std::optional<History::Hit> History::last_hit_before(uint64_t cycle, uint64_t not_before) {
  if (snaps_.empty()) snapshot();
  auto k = before(cycle);
  if (!k) return std::nullopt;
  auto& cpu = board_.cpu();
  // The debugger's breakpoints and watchpoints stay: they are what is looked for.
  hush(true, false);
  AtExit back{[&] { hush(false, false); }};
  std::optional<Hit> found;
  for (uint64_t end = cycle;; end = snaps_[*k].cycle, --*k) {
    restore(*k);
    run_again(end, [&](const board::RunResult& r) {
      const uint64_t c = cpu.cycles();
      if (r.end == board::RunEnd::Breakpoint && c < end)
        found = Hit{c, r.end, cpu.pc(), 0, false};
      else if (r.end == board::RunEnd::Watchpoint && c <= end)
        found = Hit{c, r.end, cpu.pc(), cpu.watch_address(), cpu.watch_was_write()};
    });
    if (found || *k == 0 || snaps_[*k].cycle <= not_before) break;
  }
  return found;
}

void History::hush(bool on, bool debug) {
  board_.set_quiet(on);
  if (!debug) return;
  if (on && debug_off) debug_off();
  if (!on && debug_on) debug_on();
}

}  // namespace vboard::state
