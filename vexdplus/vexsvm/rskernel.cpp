/*
 * Keeps kernel rows of the SMO solver in a least-recently-used cache in device memory and computes
 * the rows it lacks. MRUCache maps data rows to slots on the host (slotOf) and mirrors that table
 * and per-slot use stamps on the device, so that both host queries and device runs of steps count
 * as uses when a slot is chosen for eviction. SmoKernel::initialize must run before query: it
 * binds the matrix, sizes the cache and fills the diagonal. query then serves a row from its slot,
 * or fills a victim slot with inner products that findQMatrix turns into kernel values.
 */
#include "vexsvm/rskernel.h"

#include <algorithm>

#include "vexsvm/rsdevice.h"

namespace vexsvm {

// ---------------------------------------------------------------- cache

// Rows whose slots changed that deviceRows copies one by one, at most; past
// them it copies the whole table.
constexpr unsigned long FEW_CHANGED_ROWS = 64;

template <typename T>
void MRUCache<T>::initialize(unsigned long n, unsigned long cacheSize) {
  rows = n;
  // Rounds n up to a multiple of 512 elements, e.g. 1000 rows give a pitch of 1024.
  pitch = (n + 511) & ~511ul;
  used = 0;
  clock = 0;

  unsigned long free = vex::memsize();
  // The current storage is about to be reallocated, so its memory counts as free.
  if (storage != nullptr) free += storage->capacity * sizeof(T);
  const unsigned long budget = std::min(cacheSize << 20, free / 2);
  const unsigned long rowBytes = pitch * sizeof(T);
  unsigned long count;
  if (rowBytes * n <= budget) {
    count = n;
  } else {
    // Whole slots that fit the budget, rounded down to a multiple of 16; e.g. a 1 MB budget with
    // 8192-byte rows gives 128 slots.
    const unsigned long s = (budget / rowBytes) & ~15ul;
    count = s == 0 ? 16 : std::min(s, n);
  }

  if (storage == nullptr) storage = std::make_unique<vex::DeviceVector<T>>();
  // Slots beyond the first 16 only spare recomputing kernel rows: where
  // their memory cannot be had (a limit on the address space, memory that
  // other work holds), the cache keeps half as many, down to 16.
  for (;;) {
    try {
      storage->alloc(count * pitch);
      break;
    } catch (const vex::RuntimeException&) {
      if (count <= 16) throw;
      count = std::max<unsigned long>(16, (count / 2) & ~15ul);
    }
  }
  if (entries != nullptr) {
    if (entries->wrapped) throw vex::RuntimeException("Error in attempts to reallocate wrapped memory.");
    entries->alloc(count);
  } else {
    entries = std::make_unique<HostVector<MRUEntry>>(count, vex::MEM_HOST);
  }
  deviceSlots.alloc(n);
  deviceStamps.alloc(count);
  // Set so that forget zeroes the stamps, which still hold the previous contents of the reused
  // storage.
  deviceUsed = true;  // the stamps hold what the storage held before: cleared
  forget();
}

template <typename T>
void MRUCache<T>::forget() {
  used = 0;
  slotOf.assign(rows, -1);
  changedRows.clear();
  // The device copy of slotOf now needs a full copy at the next deviceRows.
  slotsStale = true;
  if (deviceUsed) {
    __vexSafeCall(cudaMemset(deviceStamps.data, 0, deviceStamps.length() * sizeof(unsigned long)), __FILE__, __LINE__);
    deviceUsed = false;
  }
}

template <typename T>
void MRUCache<T>::assign(unsigned long k, unsigned long r) {
  MRUEntry* slot = entries->data;
  const unsigned long old = slot[k].row;
  // The old row is unmapped only if slot k was valid and still holds it; a row already moved to
  // another slot keeps that mapping.
  if (k < used && old < rows && slotOf[old] == (int)k) {
    slotOf[old] = -1;
    changed(old);
  }
  slot[k].row = r;
  slot[k].stamp = clock++;
  slotOf[r] = (int)k;
  changed(r);
}

// The list of changed rows stays short however many rows a solve computes
// between runs of steps (one that never runs any never clears it).
template <typename T>
void MRUCache<T>::changed(unsigned long r) {
  // Once a full copy is due, single rows are not tracked.
  if (slotsStale) return;
  // At 64 tracked rows the list is dropped and one full copy is done instead.
  if (changedRows.size() == FEW_CHANGED_ROWS) {
    changedRows.clear();
    slotsStale = true;
  } else {
    changedRows.push_back(r);
  }
}

template <typename T>
unsigned long MRUCache<T>::victim() {
  // Free slots are handed out in order until every slot is in use.
  if (used < slots()) return used++;
  // Full: the least recently used slot, by the host's and the device's uses.
  MRUEntry* slot = entries->data;
  if (deviceUsed) {
    std::vector<unsigned long> stamps(used);
    __vexSafeCall(cudaMemcpy(stamps.data(), deviceStamps.data, used * sizeof(unsigned long), cudaMemcpyDeviceToHost),
                  __FILE__, __LINE__);
    // A slot's use is the later of its host stamp and its device stamp.
    for (unsigned long k = 0; k < used; ++k) slot[k].stamp = std::max(slot[k].stamp, stamps[k]);
  }
  unsigned long k = 0;
  // Ties go to the lowest slot index.
  for (unsigned long s = 1; s < used; ++s) {
    if (slot[s].stamp < slot[k].stamp) k = s;
  }
  if (evicting) evicting(k);
  return k;
}

template <typename T>
SmoRows<T> MRUCache<T>::deviceRows() {
  // A few changed rows are copied one by one, many in one copy of the table.
  if (slotsStale) {
    // Skips a zero-length copy when there are no rows.
    if (rows != 0) {
      __vexSafeCall(cudaMemcpy(deviceSlots.data, slotOf.data(), rows * sizeof(int), cudaMemcpyHostToDevice), __FILE__,
                    __LINE__);
    }
  } else {
    for (unsigned long r : changedRows) {
      __vexSafeCall(cudaMemcpy(deviceSlots.data + r, &slotOf[r], sizeof(int), cudaMemcpyHostToDevice), __FILE__,
                    __LINE__);
    }
  }
  changedRows.clear();
  slotsStale = false;
  // The returned stamps pointer lets the device stamp slots, so the next eviction must read them
  // back.
  deviceUsed = true;
  return SmoRows<T>{storage->data, pitch, deviceSlots.data, deviceStamps.data};
}

// ---------------------------------------------------------------- rows

template <typename T>
SmoKernel<T>::~SmoKernel() {
  diagonal.release();
}

template <typename T>
void SmoKernel<T>::computeCaps() {
  normPolynomialCap = device::normCap<T>(SVM_KERNEL_POLYNOMIAL);
  normSigmoidCap = device::normCap<T>(SVM_KERNEL_SIGMOID);
  matrixPolynomialCap = device::matrixCap<T>(SVM_KERNEL_POLYNOMIAL);
  matrixRadialCap = device::matrixCap<T>(SVM_KERNEL_RADIAL);
  matrixSigmoidCap = device::matrixCap<T>(SVM_KERNEL_SIGMOID);
}

template <typename T>
void SmoKernel<T>::initialize(const SvmData<T>& data, SVM_KERNEL kernelType, unsigned long variableCount,
                              unsigned long cacheMegabytes) {
  matrix = &data.x();
  features = matrix->features;
  rows = matrix->rows;
  variables = variableCount;
  cacheSize = cacheMegabytes;
  kernel = kernelType;
  cache.initialize(rows, cacheSize);

  diagonal.alloc(rows);
  // Starts from each row's squared norm, its inner product with itself; polynomial and sigmoid
  // kernels then turn it into their kernel value, while the others keep the norm.
  diagonal.copy(matrix->norms, 0, 0, rows);

  if (kernel == SVM_KERNEL_POLYNOMIAL) {
    device::launchNorm<T>(kernel, device::gridSize(normPolynomialCap, rows, device::SMO_THREADS), params(),
                          diagonal.data, rows);
  } else if (kernel == SVM_KERNEL_SIGMOID) {
    device::launchNorm<T>(kernel, device::gridSize(normSigmoidCap, rows, device::SMO_THREADS), params(), diagonal.data,
                          rows);
  }
  // The diagonal must be complete before any solve reads it.
  __vexSafeCall(cudaDeviceSynchronize(), __FILE__, __LINE__);
}

template <typename T>
unsigned long SmoKernel<T>::rowOf(unsigned long i) const {
  if (i < rows) return i;
  // With rows = 100 and variables = 200, i = 150 gives row 50; i = 200 raises.
  if (i < variables && i - rows < rows) return i - rows;
  throw vex::RuntimeException("Unexpected kernel matrix indexes.");
}

template <typename T>
T* SmoKernel<T>::query(unsigned long i) {
  const unsigned long r = rowOf(i);
  if (r >= cache.rows) throw vex::RuntimeException("Unexpected kernel cache query request.");

  MRUEntry* slot = cache.entries->data;
  // The whole matrix is filled in one product only into an empty cache that has a slot per row,
  // and only when selfProduct matches innerProduct bit for bit, so no row depends on the path
  // taken.
  if (cache.used == 0 && rows <= WHOLE_MATRIX_ROWS && cache.slots() >= rows && matrix->selfProductIsRowwise()) {
    fillWholeMatrix();
    slot[r].stamp = cache.clock++;
    return cache.storage->data + r * cache.pitch;
  }
  const int held = cache.slotOf[r];
  if (held >= 0) {
    slot[held].stamp = cache.clock++;
    return cache.storage->data + (unsigned long)held * cache.pitch;
  }
  const unsigned long k = cache.victim();
  // The slot is assigned before it is filled; victim has already told evicting while it still held
  // its old row.
  cache.assign(k, r);

  T* base = cache.storage->data + k * cache.pitch;
  vex::DeviceVector<T> view(base, rows);
  matrix->innerProduct(view, r);
  findQMatrix(base, r, 1);
  clearPadding(base, 1);
  return base;
}

template <typename T>
void SmoKernel<T>::clearPadding(T* base, unsigned long count) {
  // Rounds rows up to a multiple of SMO_PACK_WIDTH; for instance a width of 4 and 10 rows give 12,
  // so 2 elements per slot are zeroed.
  const unsigned long padded = (rows + SMO_PACK_WIDTH - 1) / SMO_PACK_WIDTH * SMO_PACK_WIDTH;
  if (padded == rows) return;
  for (unsigned long k = 0; k < count; ++k) {
    __vexSafeCall(cudaMemset(base + k * cache.pitch + rows, 0, (padded - rows) * sizeof(T)), __FILE__, __LINE__);
  }
}

template <typename T>
void SmoKernel<T>::fillWholeMatrix() {
  matrix->wholeSelfProduct(*cache.storage, cache.pitch);
  findQMatrix(cache.storage->data, 0, rows);
  clearPadding(cache.storage->data, rows);
  // Slot k holds row k; used is still 0 here, so assign does not try to unmap old rows.
  for (unsigned long k = 0; k < rows; ++k) cache.assign(k, k);
  cache.used = rows;
}

template <typename T>
void SmoKernel<T>::findQMatrix(T* base, unsigned long first, unsigned long count) {
  unsigned long cap;
  switch (kernel) {
    case SVM_KERNEL_LINEAR:
      // Inner products are already linear kernel values, so nothing is launched or synchronized.
      return;
    case SVM_KERNEL_POLYNOMIAL:
      cap = matrixPolynomialCap;
      break;
    case SVM_KERNEL_RADIAL:
      cap = matrixRadialCap;
      // The far columns' squared distances are taken out of the products first, before the kernel
      // is applied.
      if (matrix->farCount != 0) matrix->lessFarDistances(base, cache.pitch, *matrix, first, count);
      break;
    case SVM_KERNEL_SIGMOID:
      cap = matrixSigmoidCap;
      break;
    default:
      cap = 0;
      break;
  }
  // An unknown kernel type leaves cap at 0, so no kernel launch is made.
  if (cap != 0) {
    device::launchMatrix<T>(kernel, device::gridSize(cap, rows, device::SMO_THREADS), params(), base, cache.pitch,
                            first, count, rows);
  }
  __vexSafeCall(cudaDeviceSynchronize(), __FILE__, __LINE__);
}

template class MRUCache<double>;
template class SmoKernel<double>;

}  // namespace vexsvm
