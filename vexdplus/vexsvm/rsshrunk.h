// The gradient of the variables that shrinking leaves out of the SMO steps.
// The steps update the gradient of the active variables only; those left
// out fall behind by what the others move, and catch up from the kernel
// rows of the variables that moved: before a shrinking pass reads them,
// when they return, and at the end of a solve.
//
// Invariant while some variables are left out: the gradient of each of them
// is p + Q a at the multipliers `settled` (the multipliers of the last
// catch-up, except for the variables of a row that has left the cache
// since, whose moves were added as it left: see evicted). settled means
// nothing while no variable is left out.
#pragma once

#include <vector>

#include "vexsvm/rskernel.h"
#include "vexsvm/rsrecords.h"
#include "vexsvm/rsvector.h"

namespace vexsvm {

template <typename T>
class SmoShrunkGradient {
public:
  // signs: the solve's variables (x 0, y the sign); alpha: their
  // multipliers on the device. Both are the solver's, resized per solve.
  SmoShrunkGradient(SmoKernel<T>& kernel, const HostVector<char2>& signs, const vex::DeviceVector<T>& alpha);

  // A solve starts with every variable active; status: the caller's.
  void start(const HostVector<char2>& status);
  bool any() const { return !leftOut.empty(); }
  // The shrink flags of the last pass (x 1 for a variable it left out).
  const HostVector<char2>& flags() const { return lastFlags; }
  // A shrinking pass has set the flags of the device's status vector; the
  // gradient of every variable is current. Returns whether it left out
  // other variables than the pass before.
  bool leaveOut(const vex::DeviceVector<char2>& status);
  // The gradient of the variables left out brought up to date (view and G:
  // the solve's, as the kernels take them).
  void catchUp(const SmoView<T>& view, T* G);
  // They catch up and take part again.
  void bringBack(const SmoView<T>& view, T* G);
  // The row in cache slot `slot` is about to be replaced: the moves of its
  // variables since they settled are added to the gradients left out now,
  // from the row at hand, so no catch-up computes it again.
  void evicted(unsigned long slot, const SmoView<T>& view, T* G);

private:
  SmoKernel<T>& kernel;
  const HostVector<char2>& signs;
  const vex::DeviceVector<T>& alpha;
  unsigned long updateCap;
  HostVector<char2> lastFlags;
  HostVector<T> settled;
  HostVector<T> now;  // the multipliers read for a catch-up
  // The variables left out (host and device); a catch-up's variables that
  // moved, their signed changes and the slots of their rows; the sums per
  // data row; the moves of an evicted row's variables.
  std::vector<unsigned int> leftOut, before, sources, slots;
  std::vector<T> changes;
  vex::DeviceVector<unsigned int> deviceLeftOut, deviceSlots;
  vex::DeviceVector<T> deviceChanges, rowSums;
  vex::DeviceVector<SmoDelta<T>> moves;
};

}  // namespace vexsvm
