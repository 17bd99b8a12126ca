#include "vboard/soc/scheduler.h"

#include <algorithm>
#include <cstring>
#include <string>

#include "vboard/state/state_file.h"

namespace vboard::soc {

Scheduler::Scheduler(const uint64_t* cycle_counter) : cycles_(cycle_counter), base_cycles_(*cycle_counter) {}

void Scheduler::set_cycle_ps(Picos ps) {
  base_ps_ = now();
  base_cycles_ = *cycles_;
  cycle_ps_ = ps ? ps : 1;
}

uint64_t Scheduler::cycle_at(Picos t) const {
  Picos n = now();
  if (t <= n) return *cycles_;
  return *cycles_ + (t - n + cycle_ps_ - 1) / cycle_ps_;
}

void Scheduler::schedule(Event& e, Picos when) {
  Picos n = now();
  if (when < n) when = n;
  if (e.index_ != Event::kNone) remove_at(e.index_);
  e.when_ = when;
  e.seq_ = seq_++;
  e.index_ = static_cast<uint32_t>(heap_.size());
  heap_.push_back(&e);
  sift_up(e.index_);
  if (deadline_) {
    uint64_t c = cycle_at(when);
    if (c < slice_end_) {
      slice_end_ = c;
      deadline_(c);
    }
  }
}

void Scheduler::track(Event& e) {
  e.id_ = static_cast<uint32_t>(events_.size());
  events_.push_back(&e);
}

void Scheduler::save(state::Writer& w) const {
  w.begin("scheduler");
  w.u64(base_ps_);
  w.u64(base_cycles_);
  w.u64(cycle_ps_);
  w.u64(seq_);
  // In firing order, not the heap's: the same queue is the same bytes.
  std::vector<const Event*> queue(heap_.begin(), heap_.end());
  std::sort(queue.begin(), queue.end(), [this](const Event* a, const Event* b) { return before(a, b); });
  w.u32(static_cast<uint32_t>(queue.size()));
  for (const Event* e : queue) {
    if (e->id_ == Event::kNone)
      throw state::StateError(std::string("state: the event '") + e->name_ + "' is not tracked by the scheduler");
    w.u32(e->id_);
    w.str(e->name_);
    w.u64(e->when_);
    w.u64(e->seq_);
  }
  w.end();
}

void Scheduler::load(state::Reader& r) {
  r.begin("scheduler");
  Picos base_ps = r.u64();
  uint64_t base_cycles = r.u64();
  Picos cycle_ps = r.u64();
  uint64_t seq = r.u64();
  if (cycle_ps == 0) state::Reader::fail("scheduler: a cycle of 0 ps");
  // The core loads first: its cycle count is where the clock stands.
  if (base_cycles > *cycles_) state::Reader::fail("scheduler: a time base after the core's cycle count");
  const Picos now_ps = base_ps + (*cycles_ - base_cycles) * cycle_ps;
  // An event is due at most an instruction before the time it runs at; one
  // far behind would repeat itself (a periodic event reschedules from its
  // own time) until it caught up, millions of times.
  constexpr Picos kMostOverdue = kPicosPerSecond / 1000;
  uint32_t n = r.u32_upto(static_cast<uint32_t>(events_.size()), "scheduler: event count");
  struct Entry { Event* e; Picos when; uint64_t seq; };
  std::vector<Entry> entries;
  std::vector<bool> seen(events_.size());
  for (uint32_t i = 0; i < n; ++i) {
    uint32_t id = r.u32_upto(static_cast<uint32_t>(events_.size() - 1), "scheduler: event");
    std::string name = r.str(64, "scheduler: event name");
    Picos when = r.u64();
    uint64_t s = r.u64();
    if (name != events_[id]->name_)
      state::Reader::fail("scheduler: event " + std::to_string(id) + " is '" + events_[id]->name_ + "' here, '" + name + "' in the file");
    if (seen[id]) state::Reader::fail("scheduler: event '" + name + "' scheduled twice");
    if (when + kMostOverdue < now_ps) state::Reader::fail("scheduler: event '" + name + "' overdue by more than 1 ms");
    if (s >= seq) state::Reader::fail("scheduler: event '" + name + "' is later in order than the queue has given out");
    // In firing order, as save() writes them: (time, order) strictly rising.
    if (!entries.empty() && !(entries.back().when < when || (entries.back().when == when && entries.back().seq < s)))
      state::Reader::fail("scheduler: events out of order");
    seen[id] = true;
    entries.push_back({events_[id], when, s});
  }
  r.end();
  for (Event* e : heap_) e->index_ = Event::kNone;
  heap_.clear();
  base_ps_ = base_ps;
  base_cycles_ = base_cycles;
  cycle_ps_ = cycle_ps;
  seq_ = seq;
  // (time, order) is a total order, so the heap fires them as before.
  for (const Entry& x : entries) {
    x.e->when_ = x.when;
    x.e->seq_ = x.seq;
    x.e->index_ = static_cast<uint32_t>(heap_.size());
    heap_.push_back(x.e);
    sift_up(x.e->index_);
  }
}

void Scheduler::cancel(Event& e) {
  if (e.index_ != Event::kNone) remove_at(e.index_);
}

void Scheduler::run_due() {
  while (!heap_.empty() && heap_.front()->when_ <= now()) {
    Event* e = heap_.front();
    Picos when = e->when_;
    remove_at(0);
    e->fn_(e->ctx_, when);
  }
}

void Scheduler::sift_up(uint32_t i) {
  while (i > 0) {
    uint32_t parent = (i - 1) / 2;
    if (!before(heap_[i], heap_[parent])) break;
    std::swap(heap_[i], heap_[parent]);
    heap_[i]->index_ = i;
    heap_[parent]->index_ = parent;
    i = parent;
  }
}

void Scheduler::sift_down(uint32_t i) {
  uint32_t n = static_cast<uint32_t>(heap_.size());
  for (;;) {
    uint32_t l = 2 * i + 1, r = l + 1, m = i;
    if (l < n && before(heap_[l], heap_[m])) m = l;
    if (r < n && before(heap_[r], heap_[m])) m = r;
    if (m == i) break;
    std::swap(heap_[i], heap_[m]);
    heap_[i]->index_ = i;
    heap_[m]->index_ = m;
    i = m;
  }
}

void Scheduler::remove_at(uint32_t i) {
  Event* e = heap_[i];
  uint32_t last = static_cast<uint32_t>(heap_.size() - 1);
  if (i != last) {
    heap_[i] = heap_[last];
    heap_[i]->index_ = i;
  }
  heap_.pop_back();
  e->index_ = Event::kNone;
  if (i < heap_.size()) {
    sift_down(i);
    sift_up(i);
  }
}

}  // namespace vboard::soc
