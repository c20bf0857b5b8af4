// Squared differences of the far columns of two sets of rows (the columns
// a matrix keeps apart, rsmatrix.h), taken from the products of the rows.
#pragma once

namespace vexmag {

// C[r * ldc + j] -= half the sum over the m columns of (a[t * lda + r] -
// b[t * n + j])^2, for r < count and j < n (device memory; each column's
// values of consecutive rows together). Does not wait for the device.
template <typename T>
void launchLessFarDistances(T* C, unsigned long ldc, const T* a, unsigned long lda, unsigned long count, const T* b,
                            unsigned long n, unsigned long m);

}  // namespace vexmag
