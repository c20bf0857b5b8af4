#include "vexsvm/rsruns.h"

#include <algorithm>

#include "vexsvm/rscopy.h"
#include "vexsvm/rsdevice.h"

namespace vexsvm {

namespace {

// Bytes of kernel rows at the packed positions of the active set, at most.
// They copy rows that the row cache holds, beside it and outside its -m.
// The pairs of a run come back to few variables: 32 rows of the largest
// active set that runs serve it about as well as hundreds, which for a
// regression (an active set of twice its rows) would take twice the cache.
constexpr unsigned long PACKED_ROW_BYTES = 2ul << 20;

}  // namespace

template <typename T>
SmoPackedRuns<T>::SmoPackedRuns() : report(1) {}

// The padded positions hold eight arrays of reals, the data rows, the owners
// of the row slots and the count of slots in use. As many packed rows as
// the row cache has slots, within PACKED_ROW_BYTES, and at least the three
// a step may need at once; none when the J positions are the data rows.
// Where PACKED_ROW_BYTES binds, the rows take the whole of it, so that the
// next active list (another stride) fits them too: a buffer given up for a
// slightly larger one may be kept for reuse beside it (the host backend
// keeps freed blocks).
template <typename T>
SmoPacked<T> SmoPackedRuns<T>::layout(unsigned long J, bool direct, unsigned long cacheSlots) {
  const unsigned long stride = (J + SMO_PACK_WIDTH - 1) / SMO_PACK_WIDTH * SMO_PACK_WIDTH;
  const unsigned long budget = PACKED_ROW_BYTES / sizeof(T);
  unsigned long count = direct ? 0 : J;
  if (!direct && J > 3) {
    count = std::min({J, cacheSlots, budget / stride});
    count = std::max(count, 3ul);
  }
  reals.alloc(8 * stride);
  indexes.alloc(stride + count + 1);
  slotOf.alloc(stride);
  stamps.alloc(count);
  rows.alloc(count == budget / stride ? budget : count * stride);
  return smoPackedOver<T>(reals.data, indexes.data, slotOf.data, stamps.data, direct ? nullptr : rows.data, stride,
                          (unsigned int)count);
}

template <typename T>
SmoRun<T> SmoPackedRuns<T>::run(unsigned long budget, unsigned long J, bool direct, bool nu, SmoKernel<T>& kernel,
                                const SmoView<T>& view, T* G, const unsigned int* active, T eps) {
  SmoRun<T> total{};
  // A run that met eps on a packed set that nothing has changed since
  // would meet it again (as the check after restoring a set that nothing
  // had left out does).
  if (use == SMO_PACK_KEPT && metGap) {
    total.outcome = SMO_RUN_MET;
    total.gap = *metGap;
    return total;
  }
  MRUCache<T>& cache = kernel.cache;
  const bool radial = kernel.kernel == SVM_KERNEL_RADIAL;
  if (use == SMO_PACK_ALL) pack = layout(J, direct, cache.slots());
  for (;;) {
    const SmoRows<T> cached = cache.deviceRows();
    device::launchRunSteps<T>(nu, radial, view, G, cached, pack, report.data, active, (unsigned int)J,
                              (unsigned int)(budget - total.steps), eps, cache.clock, use);
    synchronize();
    use = SMO_PACK_KEPT;
    const SmoRun<T> run = fromDevice(report.data);
    cache.clock = run.clock;
    total.steps += run.steps;
    total.decrease += run.decrease;
    total.gap = run.gap;
    total.outcome = run.outcome;
    if (run.outcome == SMO_RUN_FAILED) return total;
    metGap.reset();
    if (run.outcome == SMO_RUN_MET) metGap = run.gap;
    if (run.outcome != SMO_RUN_MISS) return total;
    for (unsigned int t : run.missing) {
      if (t != NO_INDEX) kernel.query(t);
    }
  }
}

template class SmoPackedRuns<double>;

}  // namespace vexsvm
