/*
 * Keeps the gradients of shrunk-out variables current without recomputing them from scratch. start
 * resets the state for a solve. leaveOut reads the device's shrink flags into the left-out list
 * and snapshots the multipliers when the first variables leave. catchUp adds the kernel-weighted
 * moves made since that snapshot and advances it. evicted does the same for one row's variables
 * just before the cache replaces that row, so later catch-ups skip those moves.
 */
#include "vexsvm/rsshrunk.h"

#include <algorithm>

#include "vexsvm/rscopy.h"
#include "vexsvm/rsdevice.h"

namespace vexsvm {

template <typename T>
SmoShrunkGradient<T>::SmoShrunkGradient(SmoKernel<T>& kernel, const HostVector<char2>& signs,
                                        const vex::DeviceVector<T>& alpha)
    : kernel(kernel),
      signs(signs),
      alpha(alpha),
      updateCap(device::updateCap<T>()),
      lastFlags(vex::MEM_PINNED),
      settled(vex::MEM_PINNED),
      now(vex::MEM_PINNED) {}

template <typename T>
void SmoShrunkGradient<T>::start(const HostVector<char2>& status) {
  const unsigned long l = status.length();
  lastFlags.alloc(l);
  lastFlags.copy(status, 0, 0, l);
  leftOut.clear();
}

template <typename T>
bool SmoShrunkGradient<T>::leaveOut(const vex::DeviceVector<char2>& status) {
  const unsigned long l = signs.length();
  const bool wasAny = any();
  lastFlags.copy(status, 0, 0, l);
  // The previous list is kept in `before` only so the return value can tell whether this pass left
  // out a different set.
  leftOut.swap(before);
  leftOut.clear();
  for (unsigned long t = 0; t < l; ++t) {
    if (lastFlags.get(t).x != 0) leftOut.push_back((unsigned int)t);
  }
  // With nothing left out, any() is false and every user returns early, so the stale device list
  // is never read.
  if (!leftOut.empty()) {
    deviceLeftOut.alloc(leftOut.size());
    upload(deviceLeftOut.data, leftOut.data(), leftOut.size() * sizeof(unsigned int));
  }
  // settled is taken only when the first variables leave. Later passes keep it, because catchUp
  // and evicted advance it as they add moves.
  if (!wasAny && any()) {
    // The gradients left out fall behind from here.
    settled.alloc(l);
    settled.copy(alpha, 0, 0, l);
  }
  return leftOut != before;
}

// G_t += sum over s of Q_ts (a_s - settled_s) for the variables t left out
// (only active ones move), from the kernel rows of the variables that moved,
// in batches that the row cache holds at once (a row queried in a batch is
// more recent than every row outside it, so it outlives the batch). Every
// such row is still cached (see evicted).
template <typename T>
void SmoShrunkGradient<T>::catchUp(const SmoView<T>& view, T* G) {
  if (!any()) return;
  const unsigned long l = signs.length();
  MRUCache<T>& cache = kernel.cache;
  now.alloc(l);
  now.copy(alpha, 0, 0, l);
  sources.clear();
  changes.clear();
  for (unsigned long t = 0; t < l; ++t) {
    const T change = now.get(t) - settled.get(t);
    if (change != 0) {
      sources.push_back((unsigned int)t);
      // Changes carry the variable's sign (y), so a negative variable's move enters the row sums
      // as its negation.
      changes.push_back(signs.get(t).y > 0 ? change : -change);
    }
  }
  // settled is advanced before any row is queried. If a query evicts a row, evicted then sees zero
  // change, so those moves are not added twice.
  settled.copy(now, 0, 0, l);
  if (sources.empty()) return;
  deviceChanges.alloc(changes.size());
  deviceSlots.alloc(sources.size());
  rowSums.alloc(cache.rows);
  upload(deviceChanges.data, changes.data(), changes.size() * sizeof(T));
  // For example, 5 cache slots give batches of 4 sources; 10 moved variables then go as batches of
  // 4, 4 and 2.
  const unsigned long batch = std::max(1ul, cache.slots() - 1);
  for (unsigned long first = 0; first < sources.size(); first += batch) {
    const unsigned long count = std::min(batch, (unsigned long)sources.size() - first);
    slots.resize(count);
    for (unsigned long k = 0; k < count; ++k) {
      const T* row = kernel.query(sources[first + k]);
      // The slot index comes from the row's offset into cache storage divided by the pitch.
      slots[k] = (unsigned int)((row - cache.storage->data) / cache.pitch);
    }
    upload(deviceSlots.data, slots.data(), count * sizeof(unsigned int));
    device::launchSumRows<T>(rowSums.data, cache.rows, cache.storage->data, cache.pitch, deviceSlots.data,
                             deviceChanges.data + first, (unsigned int)count);
    device::launchCatchUpGradient<T>(view, G, deviceLeftOut.data, (unsigned int)leftOut.size(), rowSums.data);
    // The wait comes before the next batch, whose queries may replace these rows and whose slots
    // overwrite deviceSlots.
    synchronize();
  }
}

template <typename T>
void SmoShrunkGradient<T>::bringBack(const SmoView<T>& view, T* G) {
  catchUp(view, G);
  leftOut.clear();
}

template <typename T>
void SmoShrunkGradient<T>::evicted(unsigned long slot, const SmoView<T>& view, T* G) {
  if (!any()) return;
  MRUCache<T>& cache = kernel.cache;
  const unsigned long l = signs.length();
  const unsigned long i = cache.entries->data[slot].row;
  // In a regression, l is twice the data rows, so row 30 with 100 rows also carries variable 130.
  // When l equals the row count, j stays equal to i.
  const unsigned long j = i + kernel.rows < l ? i + kernel.rows : i;  // the row's other variable
  auto settle = [&](unsigned long t) {
    const T moved = fromDevice(alpha.data + t);
    const T change = moved - settled.get(t);
    settled.data[t] = moved;
    return change;
  };
  SmoDelta<T> change{};
  change.di = settle(i);
  if (j != i) change.dj = settle(j);
  // Neither variable moved since it settled, so the left-out gradients already hold this row's
  // part.
  if (change.di == 0 && change.dj == 0) return;
  moves.alloc(1);
  upload(moves.data, &change, sizeof change);
  T* row = cache.storage->data + slot * cache.pitch;
  const unsigned long count = leftOut.size();
  // Both variables share one data row, so the same cached row serves as both Qi and Qj.
  device::launchUpdateGradient<T>(device::gridSize(updateCap, count, device::SMO_THREADS), view, G, moves.data,
                                  (unsigned int)i, row, (unsigned int)j, row, deviceLeftOut.data, (unsigned int)count);
  synchronize();
}

template class SmoShrunkGradient<double>;

}  // namespace vexsvm
