/*
 * Builds the sample matrices that the SVM engine reads, checking caller arrays first. create
 * chooses a dense or CSR matrix from the kind of linear-algebra context, and for CSR input it
 * checks the row pointers and column indexes. The base constructors size the per-row norms; the
 * subset constructor maps each chosen row to its root row number and copies its norm from the
 * parent.
 */
#include "vexsvm/rsmatrix.h"

#include <algorithm>
#include <functional>
#include <vector>

#include "vexsvm/rsdense.h"
#include "vexsvm/rssparse.h"
#include "inc/vexlas.h"
#include "inc/vexsparse.h"

namespace vexmag {

namespace {

void checkDimensions(unsigned long features, unsigned long rows) {
  if (features == 0 || rows == 0) throw vex::AppException("Invalid zero data dimensions.");
}

}  // namespace

// Its memory follows the longest row, not the feature count.
void checkSparseArrays(const int* colIdx, const int* rowPtr, unsigned long features, unsigned long rows) {
  if (rowPtr[0] < 0) throw vex::AppException("Invalid sparse row pointers.");
  for (unsigned long r = 0; r < rows; ++r) {
    if (rowPtr[r + 1] < rowPtr[r]) throw vex::AppException("Invalid sparse row pointers.");
  }
  std::vector<int> row;
  for (unsigned long r = 0; r < rows; ++r) {
    const int* first = colIdx + rowPtr[r];
    const int* last = colIdx + rowPtr[r + 1];
    for (const int* c = first; c != last; ++c) {
      if (*c < 0 || (unsigned long)*c >= features) {
        throw vex::AppException("Invalid sparse column indexes.");
      }
    }
    // Strictly increasing columns cannot repeat, so the sort is skipped; otherwise a sorted copy
    // is checked, e.g. {3, 1, 2} passes but {2, 5, 2} fails.
    if (std::adjacent_find(first, last, std::greater_equal<int>()) == last) continue;
    row.assign(first, last);
    std::sort(row.begin(), row.end());
    if (std::adjacent_find(row.begin(), row.end()) != row.end()) {
      throw vex::AppException("Invalid sparse column indexes.");
    }
  }
}

bool denseTakesLess(unsigned long rows, unsigned long features, unsigned long nnz) {
  const double cells = double(rows) * double(features);
  // Computed in double so that rows times features cannot wrap. With 100 rows of 30 features
  // (24000 bytes dense), 1967 non-zeros give 24004 and choose dense, while 1966 give 23992 and
  // choose CSR.
  return 8 * cells <= 12 * double(nnz) + 4 * double(rows);
}

template <typename T>
AbstractMatrix<T>* AbstractMatrix<T>::create(T* values, int* colIdx, int* rowPtr, unsigned long features,
                                             unsigned long rows, vexlas::LasContext* context) {
  if (context == nullptr) return nullptr;
  if (auto* sparse = dynamic_cast<vexlas::SparseContext<T>*>(context)) {
    // Dimensions are checked first, because checkSparseArrays reads rowPtr[rows].
    checkDimensions(features, rows);
    checkSparseArrays(colIdx, rowPtr, features, rows);
    // The last row pointer gives the length of the values and column arrays.
    const unsigned long nnz = (unsigned long)rowPtr[rows];
    return new SparseMatrix<T>(std::make_unique<vexsvm::HostVector<T>>(values, nnz),
                               std::make_unique<vexsvm::HostVector<int>>(colIdx, nnz),
                               std::make_unique<vexsvm::HostVector<int>>(rowPtr, rows + 1), features, rows, sparse);
  }
  if (auto* blas = dynamic_cast<vexlas::BlasContext*>(context)) {
    checkDimensions(features, rows);
    return new DenseMatrix<T>(std::make_unique<vexsvm::HostVector<T>>(values, features * rows), features, rows, blas);
  }
  return nullptr;
}

template <typename T>
AbstractMatrix<T>::AbstractMatrix(unsigned long features, unsigned long rows)
    : features(features), rows(rows), index(vex::MEM_HOST), norms(vex::MEM_HOST) {
  checkDimensions(features, rows);
  norms.initialize(rows);
}

template <typename T>
AbstractMatrix<T>::AbstractMatrix(unsigned long features, unsigned long rows,
                                  const vex::IndexList<unsigned long>& parentIndex,
                                  const vexsvm::HostVector<T>& parentNorms, const vex::IndexList<unsigned long>& subset)
    : features(features), rows(rows), index(vex::MEM_HOST), norms(vex::MEM_HOST) {
  checkDimensions(features, rows);
  norms.initialize(rows);
  index.initialize(rows);
  // A parent that is itself a subset maps its positions to root rows, e.g. parent index {4, 9, 12}
  // with subset {2, 0} gives {12, 4}.
  const bool nested = parentIndex.length() != 0;
  for (unsigned long j = 0; j < rows; ++j) {
    const unsigned long s = subset.data[j];
    index.data[j] = nested ? parentIndex.data[s] : s;
    norms.data[j] = parentNorms.data[s];
  }
}

template class AbstractMatrix<double>;

}  // namespace vexmag
