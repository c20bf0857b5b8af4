// Kernel rows of the SMO solver and their least-recently-used cache in
// device memory.
#pragma once

#include <functional>
#include <memory>
#include <vector>

#include "vexsvm/rscore.h"
#include "vexsvm/rsdata.h"
#include "vexsvm/rsenums.h"
#include "vexsvm/rsrecords.h"
#include "vexsvm/rsvector.h"

namespace vexsvm {

template <typename T>
class MRUCache {
public:
  std::unique_ptr<HostVector<MRUEntry>> entries;  // one per slot
  unsigned long rows = 0;
  unsigned long pitch = 0;  // elements between slot starts
  unsigned long used = 0;   // slots 0 .. used - 1 are valid
  unsigned long clock = 0;  // use counter
  std::unique_ptr<vex::DeviceVector<T>> storage;
  // Per data row the slot that holds its kernel row, -1 when none does.
  std::vector<int> slotOf;
  // Told of a slot whose row is about to be replaced, while it still holds
  // that row.
  std::function<void(unsigned long slot)> evicting;

  MRUCache() = default;
  MRUCache(const MRUCache&) = delete;
  MRUCache& operator=(const MRUCache&) = delete;
  virtual ~MRUCache() {}

  // Sizes the cache for n rows within cacheSize megabytes and half of the
  // free device memory, and forgets every cached row.
  void initialize(unsigned long n, unsigned long cacheSize);
  unsigned long slots() const { return entries ? entries->length() : 0; }
  // No row is cached any more (the storage is lent out).
  void forget();
  // Slot k holds the row of data row r from now on.
  void assign(unsigned long k, unsigned long r);
  // The slot to fill next: a free one, else the least recently used by
  // the host's queries and by the device's runs of steps (told to
  // evicting first).
  unsigned long victim();
  // The rows as a run of steps on the device reads them; brings the
  // device's copy of slotOf up to date.
  SmoRows<T> deviceRows();

private:
  vex::DeviceVector<int> deviceSlots;             // slotOf on the device
  vex::DeviceVector<unsigned long> deviceStamps;  // the uses by runs of steps, per slot
  // Rows whose slot changed since deviceSlots was written (empty while it
  // needs a full copy anyway: slotsStale).
  std::vector<unsigned long> changedRows;
  bool slotsStale = true;
  bool deviceUsed = false;  // a run of steps may have stamped slots

  // Notes that row's slot changed.
  void changed(unsigned long row);
};

template <typename T>
class SmoKernel {
public:
  unsigned long features = 0;
  unsigned long rows = 0;
  unsigned long variables = 0;
  unsigned long cacheSize = 0;
  unsigned long normPolynomialCap = 0;
  unsigned long normSigmoidCap = 0;
  unsigned long matrixPolynomialCap = 0;
  unsigned long matrixRadialCap = 0;
  unsigned long matrixSigmoidCap = 0;
  SVM_KERNEL kernel = SVM_KERNEL_NONE;
  // Kernel function parameters as the kernels use them (gamma negated for
  // the radial kernel); the solver sets them before each solve.
  T gamma = 0;
  T coef0 = 0;
  T degree = 0;
  MRUCache<T> cache;
  vex::DeviceVector<T> diagonal;
  vexmag::AbstractMatrix<T>* matrix = nullptr;  // not owned

  SmoKernel() = default;
  SmoKernel(const SmoKernel&) = delete;
  SmoKernel& operator=(const SmoKernel&) = delete;
  virtual ~SmoKernel();

  // The five launch caps; the solver computes them once when it is built.
  void computeCaps();
  // Starts a solve: binds data.x(), sizes the cache, fills the diagonal.
  void initialize(const SvmData<T>& data, SVM_KERNEL kernel, unsigned long variables, unsigned long cacheSize);
  // Device pointer to the kernel row of variable i (row i, or i - n for the
  // second half of 2n variables); valid until its slot is reused.
  T* query(unsigned long i);
  // The data row of variable i (raises for a variable out of range).
  unsigned long rowOf(unsigned long i) const;
  // count rows of inner products, pitch apart from base, into kernel values.
  void findQMatrix(T* base, unsigned long first, unsigned long count);
  SmoKernelParams<T> params() const { return SmoKernelParams<T>{gamma, coef0, degree, diagonal.data}; }

private:
  // Problems of up to this many rows get every kernel row at their first
  // query, in one product (when it gives what the rows one by one would):
  // a row's own product cost more than the arithmetic of all of a tiny
  // problem's rows.
  static constexpr unsigned long WHOLE_MATRIX_ROWS = 16;
  void fillWholeMatrix();
  // 0 past the last row of count slots from base, up to a whole quad (a
  // run of steps reads whole quads of a row).
  void clearPadding(T* base, unsigned long count);
};

}  // namespace vexsvm
