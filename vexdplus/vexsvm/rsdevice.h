// Host side of the SVM device code: the launch caps of the kernels and their
// launchers. The kernels read the state of their solve from their arguments
// (SmoView, SmoKernelParams), so solves do not share device state.
//
// The kernels live in one translation unit (rsdevice.cu) with their
// launchers.
#pragma once

#include <cuda_runtime.h>

#include "vexsvm/rsenums.h"
#include "vexsvm/rsrecords.h"

namespace vexsvm {
namespace device {

// Launch caps: multiprocessors x occupancy at the kernel's block size and
// dynamic shared memory.
template <typename T>
unsigned long normCap(SVM_KERNEL kernel);
template <typename T>
unsigned long matrixCap(SVM_KERNEL kernel);
template <typename T>
unsigned long gradientCap();
template <typename T>
unsigned long updateCap();
template <typename T>
unsigned long selectCap(bool nu);
template <typename T>
unsigned long deltaCap(bool nu, bool radial);

// Elements each thread takes at least before the grid grows by a block.
// Each solver step launches a few kernels over all variables; a block that
// has only a handful of elements per thread costs more to schedule (on the
// host backend, to hand to another worker) than its work, so small sets run
// on few blocks: up to 2,048 variables on one selection block. Which of
// several equal candidates a selection keeps depends on the grid.
constexpr unsigned long MIN_ITEMS_PER_THREAD = 64;

// Blocks for count elements: min(cap, ceil(count / (block x
// MIN_ITEMS_PER_THREAD))), in 32 bits; 0 only when count or cap is 0.
unsigned int gridSize(unsigned long cap, unsigned long count, unsigned int block);

constexpr unsigned int SMO_THREADS = 128;
constexpr unsigned int WSS_THREADS = 32;
constexpr unsigned int SELECT_SHARED_CORE = 512;
constexpr unsigned int SELECT_SHARED_NU = 1024;
constexpr unsigned int DELTA_SHARED = 512;

// Launchers: no launch when grid is 0. They do not wait for the device.
template <typename T>
void launchNorm(SVM_KERNEL kernel, unsigned int grid, const SmoKernelParams<T>& kp, T* x, unsigned long n);
template <typename T>
void launchMatrix(SVM_KERNEL kernel, unsigned int grid, const SmoKernelParams<T>& kp, T* base, unsigned long pitch,
                  unsigned long first, unsigned long count, unsigned long n);
// y = the rows x features row-major samples times x, on the grid the
// kernel's cap and rows give; row s starts at element starts[s] of samples
// (the rows of a subset where its parent holds them), or at s x features
// without starts. Does not wait for the device.
template <typename T>
void launchDenseRowProduct(const T* samples, unsigned long features, const unsigned long* starts, unsigned long rows,
                           const T* x, T* y);
// C[j + r * ldc] = <sample j, sample first + r>, for every sample j and r <
// count (samples found as launchDenseRowProduct finds them), each sum as
// launchDenseRowProduct forms it. Does not wait for the device.
template <typename T>
void launchDenseSelfProduct(const T* samples, unsigned long features, const unsigned long* starts, unsigned long rows,
                            unsigned long first, unsigned long count, T* C, unsigned long ldc);
// C[j + r * ldc] = <sample j, row r of others>, for every sample j (found
// as launchDenseRowProduct finds them) and r < count, others holding count
// rows of features values one after another: each sum as
// launchDenseRowProduct forms it. across (device memory) holds
// features x crossRows(count) elements of work. Does not wait for the
// device.
template <typename T>
void launchDenseCrossProduct(const T* samples, unsigned long features, const unsigned long* starts, unsigned long rows,
                             const T* others, unsigned long count, T* across, T* C, unsigned long ldc);
// The rows of launchDenseCrossProduct's work: count rounded up to whole
// panels of SMO_CROSS_PANEL rows.
inline unsigned long crossRows(unsigned long count) {
  return (count + SMO_CROSS_PANEL - 1) / SMO_CROSS_PANEL * SMO_CROSS_PANEL;
}
// C = X Y' of two sets of compressed rows (count rows of Y from first),
// every value as the sparse library's product gives it; X's rows down
// columns ldc apart. Does not wait for the device.
template <typename T>
void launchCsrCrossProduct(const SmoCsrRows<T>& X, const SmoCsrRows<T>& Y, unsigned long first, unsigned long count,
                           T* C, unsigned long ldc);
// C = X D' for compressed rows X (entries stored values in all) and count
// dense rows D (ldd apart) whose elements are X's columns: every value as
// the sparse library's product of X with D's columns gives it. Does not
// wait for the device.
template <typename T>
void launchCsrDenseProduct(const SmoCsrRows<T>& X, unsigned long entries, const T* D, unsigned long ldd,
                           unsigned long count, T* C, unsigned long ldc);
// G += what count kernel rows (pitch apart) add with the coefficients of
// their data rows. Does not wait for the device.
template <typename T>
void launchInitGradient(unsigned int grid, const SmoView<T>& view, T* G, const T* rows, unsigned int pitch,
                        const T* coefficients, unsigned int count, unsigned int l);
// The gradient of the count variables of the active list, or of variables
// 0 .. count - 1 when active is null.
template <typename T>
void launchUpdateGradient(unsigned int grid, const SmoView<T>& view, T* G, SmoDelta<T>* delta, unsigned int i, T* Qi,
                          unsigned int j, T* Qj, const unsigned int* active, unsigned int count);
// The catch-up of the gradient of variables left out of the steps: the
// sums S over the n data rows of count kernel rows (at slots of the cache
// storage) times the changes of their variables' multipliers, signed; then
// the count variables of targets gain theirs.
template <typename T>
void launchSumRows(T* S, unsigned long n, const T* storage, unsigned long pitch, const unsigned int* slots,
                   const T* changes, unsigned int count);
template <typename T>
void launchCatchUpGradient(const SmoView<T>& view, T* G, const unsigned int* targets, unsigned int count, const T* S);
// Up to budget steps over the J active variables in one launch of one
// block, on the packed set pk (use: SmoPackUse); its report goes to
// run[0].
template <typename T>
void launchRunSteps(bool nu, bool radial, const SmoView<T>& view, T* G, const SmoRows<T>& rows,
                    const SmoPacked<T>& pk, SmoRun<T>* run, const unsigned int* active, unsigned int J,
                    unsigned int budget, T eps, unsigned long clock, unsigned int use);
// The shrinking pass over all l variables, one block; the count of those
// that take part goes to *count.
template <typename T>
void launchShrink(bool nu, const SmoView<T>& view, char2* status, unsigned int* active, unsigned int l,
                  unsigned int* count);
template <typename T>
void launchSelect(bool nu, unsigned int grid, const SmoView<T>& view, SmoUpperBeta<T>* beta, unsigned int* index,
                  SmoUpperBeta<T>* betaNeg, unsigned int* indexNeg, unsigned int* active, unsigned int J);
// Also writes the pair's new multipliers into view.alpha.
template <typename T>
void launchDelta(bool nu, bool radial, unsigned int grid, const SmoView<T>& view, SmoDelta<T>* delta,
                 SmoLowerBeta<T>* lower, SmoUpperBeta<T>* up, unsigned int* upIndex, SmoUpperBeta<T>* upNeg,
                 unsigned int* upIndexNeg, T* Qi, T* QiNeg, unsigned int* active, unsigned int J);

}  // namespace device
}  // namespace vexsvm
