#include "vboard/board/contact.h"

#include <algorithm>

namespace vboard::board {

std::vector<Picos> BounceModel::burst() {
  std::vector<Picos> t;
  if (span == 0) return t;
  size_t n = 2 * (1 + rng.below(4));
  for (size_t i = 0; i + 1 < n; ++i) t.push_back(1 + rng.below(span));
  t.push_back(span);
  std::sort(t.begin(), t.end());
  return t;
}

Contact::Contact(soc::Scheduler& sched, BounceModel& model, std::function<void(bool)> apply, const char* name)
    : sched_(sched), model_(model), apply_(std::move(apply)), edge_(&Contact::on_edge, this, name) {}

void Contact::reset() {
  sched_.cancel(edge_);
  toggles_.clear();
  next_ = 0;
  target_ = false;
  if (level_) {
    level_ = false;
    apply_(false);
  }
}

void Contact::set(bool closed) {
  // Asking for the state the contact is already in (or settling to) moves
  // nothing: no new burst.
  if (closed == target_) return;
  sched_.cancel(edge_);
  toggles_.clear();
  next_ = 0;
  target_ = closed;
  if (level_ != closed) {
    level_ = closed;
    apply_(closed);
  }
  Picos now = sched_.now();
  for (Picos off : model_.burst()) toggles_.push_back(now + off);
  schedule_next();
}

void Contact::schedule_next() {
  if (next_ < toggles_.size()) sched_.schedule(edge_, toggles_[next_]);
}

void Contact::on_edge(void* self, Picos) {
  auto* c = static_cast<Contact*>(self);
  ++c->next_;
  c->level_ = !c->level_;
  c->apply_(c->level_);
  c->schedule_next();
}

}  // namespace vboard::board
