// Interrupt polling paced by work: a long loop whose steps are too short to
// poll each (a poll is a call into the host) counts its work and polls about
// once per budget, which callers size to about a second of work.
#pragma once

#include <cstddef>

#include "inc/vexexcept.h"

namespace vex {

// Polls on the first call of add and then whenever the work added since the
// last poll reaches the budget.
class InterruptPoll {
public:
  explicit InterruptPoll(size_t budget) : budget(budget), pending(budget) {}

  void add(size_t work) {
    pending += work;
    if (pending < budget) return;
    pending = 0;
    checkUserInterrupt();
  }

private:
  size_t budget;
  size_t pending;
};

}  // namespace vex
