// Runs of SMO steps over a small active set, each in one launch of one
// block (runSmoStepsKernel), on the active variables packed as arrays of
// their own with the kernel rows of their pairs (SmoPacked). The packed set
// outlives a run: the next run takes from the variables only what changed
// since (SmoPackUse), which the solver tells it of.
#pragma once

#include <optional>

#include "vexsvm/rskernel.h"
#include "vexsvm/rsrecords.h"
#include "vexsvm/rsvector.h"

namespace vexsvm {

template <typename T>
class SmoPackedRuns {
public:
  SmoPackedRuns();

  // The active list is new: the next run packs it anew, rows dropped.
  void listChanged() { use = SMO_PACK_ALL; }
  // Steps outside the runs moved variables: the next run takes their
  // multipliers and gradients again.
  void variablesMoved() {
    if (use == SMO_PACK_KEPT) use = SMO_PACK_VALUES;
  }
  // Up to budget steps over the J variables of the active list; direct:
  // they are the data rows themselves (see SmoPacked). A run that misses
  // kernel rows has them computed and goes on; the report ends as the last
  // run ended (SMO_RUN_FAILED included), its steps and decrease summed.
  SmoRun<T> run(unsigned long budget, unsigned long J, bool direct, bool nu, SmoKernel<T>& kernel,
                const SmoView<T>& view, T* G, const unsigned int* active, T eps);

private:
  // The packed set's arrays for J positions.
  SmoPacked<T> layout(unsigned long J, bool direct, unsigned long cacheSlots);

  vex::DeviceVector<T> reals;
  vex::DeviceVector<unsigned int> indexes;
  vex::DeviceVector<int> slotOf;
  vex::DeviceVector<unsigned long> stamps;
  vex::DeviceVector<T> rows;
  vex::DeviceVector<SmoRun<T>> report;
  SmoPackUse use = SMO_PACK_ALL;
  SmoPacked<T> pack{};  // laid out anew with the active list (SMO_PACK_ALL)
  // The gap of the last run when it met eps (and nothing has moved since
  // when use is SMO_PACK_KEPT).
  std::optional<T> metGap;
};

}  // namespace vexsvm
