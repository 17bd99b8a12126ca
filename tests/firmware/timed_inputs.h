#pragma once
// Inputs at a virtual time: fn runs when the board's clock reaches now +
// delay, also in the middle of a run or a call. Slots of inputs that have
// fired are used again, so a long ride does not pile them up.

#include <functional>
#include <memory>
#include <vector>

#include "vboard/board/board.h"
#include "vboard/soc/scheduler.h"

namespace fwtest {

class TimedInputs {
 public:
  explicit TimedInputs(vboard::board::Board& b) : b_(b) {}
  ~TimedInputs() {
    for (auto& t : slots_)
      if (t->ev.scheduled()) b_.scheduler().cancel(t->ev);
  }
  TimedInputs(const TimedInputs&) = delete;
  TimedInputs& operator=(const TimedInputs&) = delete;

  void after(vboard::soc::Picos delay, std::function<void()> fn) {
    Slot* s = nullptr;
    for (auto& t : slots_)
      if (!t->ev.scheduled() && !t->firing) s = t.get();
    if (!s) {
      slots_.push_back(std::make_unique<Slot>());
      s = slots_.back().get();
    }
    s->fn = std::move(fn);
    s->ev.bind(
        [](void* ctx, vboard::soc::Picos) {
          auto* slot = static_cast<Slot*>(ctx);
          slot->firing = true;  // fn may schedule more; this slot stays its own
          slot->fn();
          slot->firing = false;
        },
        s, "test input");
    b_.scheduler().schedule(s->ev, b_.now() + delay);
  }

 private:
  struct Slot {
    vboard::soc::Event ev;
    std::function<void()> fn;
    bool firing = false;
  };
  vboard::board::Board& b_;
  std::vector<std::unique_ptr<Slot>> slots_;
};

}  // namespace fwtest
