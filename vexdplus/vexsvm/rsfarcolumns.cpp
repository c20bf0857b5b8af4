// The columns a matrix keeps apart (AbstractMatrix::far): carried into its
// subsets and shifted copies, and taken out of the products of its rows.
#include "vexsvm/rsfar.h"
#include "vexsvm/rsmatrix.h"
#include "vexsvm/rsmatrixshared.h"

namespace vexmag {

// The matrix gets the source's m far columns, taken for its own rows (row r from source row
// sourceRows[r], or row r when sourceRows is null), followed by added columns left at zero. Each
// column holds its rows' values together, the column t of the source starting at t x source.rows.
// Example: source rows 3, m 1, sourceRows {2, 0} gives column 0 = {source row 2, source row 0}.
template <typename T>
void AbstractMatrix<T>::keepFar(const AbstractMatrix& source, const unsigned long* sourceRows, unsigned long added) {
  const unsigned long m = source.farCount;
  farCount = m + added;
  if (farCount == 0) return;
  far.assign(this->rows * farCount, T(0));
  for (unsigned long t = 0; t < m; ++t) {
    const T* from = source.far.data() + t * source.rows;
    for (unsigned long r = 0; r < this->rows; ++r) farValue(r, t) = from[sourceRows != nullptr ? sourceRows[r] : r];
  }
}

// The device copy is made on the first call only; later calls return the same copy, so far must be
// complete before the first call.
template <typename T>
const T* AbstractMatrix<T>::farOnDevice() {
  if (farDevice == nullptr) farDevice = shared::onDeviceOf(far.data(), far.size(), vex::readsHostMemory());
  return farDevice->data;
}

// C[r x ldc + j] loses half the squared far distance between the other matrix's row first + r and
// this matrix's row j. Offsetting the other's device pointer by first moves every column to row
// first, because the column stride stays other.rows. Unequal far counts raise; no far columns or
// count 0 leave C as it is.
template <typename T>
void AbstractMatrix<T>::lessFarDistances(T* C, unsigned long ldc, AbstractMatrix& other, unsigned long first,
                                         unsigned long count) {
  if (other.farCount != farCount) throw vex::RuntimeException("Unexpected far columns of the rows of a product.");
  if (farCount == 0 || count == 0) return;
  launchLessFarDistances<T>(C, ldc, other.farOnDevice() + first, other.rows, count, farOnDevice(), this->rows,
                            farCount);
}

template void AbstractMatrix<double>::keepFar(const AbstractMatrix&, const unsigned long*, unsigned long);
template const double* AbstractMatrix<double>::farOnDevice();
template void AbstractMatrix<double>::lessFarDistances(double*, unsigned long, AbstractMatrix&, unsigned long,
                                                       unsigned long);

}  // namespace vexmag
