#include "vboard/soc/scheduler.h"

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
