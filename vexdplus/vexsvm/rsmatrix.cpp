#include "vexsvm/rsmatrix.h"

#include <algorithm>
#include <vector>

#include "vexsvm/rsdevice.h"
#include "inc/vexlas.h"
#include "inc/vexsparse.h"

namespace vexmag {

namespace {

// The feature rule: v onto the range from its feature's bound; a constant
// feature (d = 0) goes to lo. A feature past the end of the bounds (a
// scaling-parameter file or a model that knew fewer features) has no bound
// and stays unchanged, as does every feature for an empty bounds vector.
inline double scaleValue(double v, unsigned long j, const double2& range,
                         const vexsvm::HostVector<double2>& bounds) {
  if (j >= bounds.length()) return v;
  const double2 b = bounds.get(j);
  const double d = b.y - b.x;
  if (d != 0) return (v - b.x) * (range.y - range.x) / d + range.x;
  return range.x;
}

inline void widen(std::map<unsigned long, double2>& store, unsigned long j, double v) {
  auto it = store.find(j);
  if (it == store.end()) {
    store.emplace(j, make_double2(v, v));
    return;
  }
  if (v < it->second.x) it->second.x = v;
  if (it->second.y < v) it->second.y = v;
}

inline void storeBounds(const std::map<unsigned long, double2>& store,
                        const vexsvm::HostVector<double2>& bounds) {
  for (unsigned long j = 0; j < bounds.length(); ++j) {
    auto it = store.find(j);
    bounds.set(j, it == store.end() ? make_double2(0, 0) : it->second);
  }
}

// Rejects CSR arrays that would make the kernel values wrong or read outside
// the caller's arrays: decreasing or negative row pointers, column indexes
// outside [0, features), a column stored twice in one row. Its memory follows
// the longest row, not the feature count.
void checkSparseArrays(const int* colIdx, const int* rowPtr, unsigned long features,
                       unsigned long rows) {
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
    if (std::adjacent_find(first, last, std::greater_equal<int>()) == last) continue;
    row.assign(first, last);
    std::sort(row.begin(), row.end());
    if (std::adjacent_find(row.begin(), row.end()) != row.end()) {
      throw vex::AppException("Invalid sparse column indexes.");
    }
  }
}

void checkDimensions(unsigned long features, unsigned long rows) {
  if (features == 0 || rows == 0) throw vex::AppException("Invalid zero data dimensions.");
}

}  // namespace

// ---------------------------------------------------------------- abstract

template <typename T>
AbstractMatrix<T>* AbstractMatrix<T>::create(T* values, int* colIdx, int* rowPtr,
                                             unsigned long features, unsigned long rows,
                                             vexlas::LasContext* context) {
  if (context == nullptr) return nullptr;
  if (auto* sparse = dynamic_cast<vexlas::SparseContext<T>*>(context)) {
    checkDimensions(features, rows);
    checkSparseArrays(colIdx, rowPtr, features, rows);
    const unsigned long nnz = (unsigned long)rowPtr[rows];
    return new SparseMatrix<T>(new vexsvm::HostVector<T>(values, nnz),
                               new vexsvm::HostVector<int>(colIdx, nnz),
                               new vexsvm::HostVector<int>(rowPtr, rows + 1), features, rows,
                               sparse);
  }
  if (auto* blas = dynamic_cast<vexlas::BlasContext*>(context)) {
    checkDimensions(features, rows);
    return new DenseMatrix<T>(new vexsvm::HostVector<T>(values, features * rows), features, rows,
                              blas);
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
                                  const vexsvm::HostVector<T>& parentNorms,
                                  const vex::IndexList<unsigned long>& subset)
    : features(features), rows(rows), index(vex::MEM_HOST), norms(vex::MEM_HOST) {
  checkDimensions(features, rows);
  norms.initialize(rows);
  index.initialize(rows);
  const bool nested = parentIndex.length() != 0;
  for (unsigned long j = 0; j < rows; ++j) {
    const unsigned long s = subset.data[j];
    index.data[j] = nested ? parentIndex.data[s] : s;
    norms.data[j] = parentNorms.data[s];
  }
}

// ---------------------------------------------------------------- dense

template <typename T>
DenseMatrix<T>::DenseMatrix(vexsvm::HostVector<T>* values, unsigned long features,
                            unsigned long rows, vexlas::BlasContext* context)
    : AbstractMatrix<T>(features, rows), values(values), context(context) {
  computeNorms();
}

template <typename T>
DenseMatrix<T>::DenseMatrix(const DenseMatrix& parent, const vex::IndexList<unsigned long>& list)
    : AbstractMatrix<T>(parent.features, list.length(), parent.index, parent.norms, list),
      values(new vexsvm::HostVector<T>(list.length() * parent.features, vex::MEM_HOST)),
      context(parent.context) {
  const unsigned long f = this->features;
  for (unsigned long j = 0; j < this->rows; ++j) {
    std::copy(parent.values->data + list.data[j] * f, parent.values->data + (list.data[j] + 1) * f,
              values->data + j * f);
  }
}

template <typename T>
DenseMatrix<T>::~DenseMatrix() {
  release();
  delete values;
}

template <typename T>
void DenseMatrix<T>::computeNorms() {
  for (unsigned long r = 0; r < this->rows; ++r) {
    T sum = 0;
    const T* row = values->data + r * this->features;
    for (unsigned long j = 0; j < this->features; ++j) sum += row[j] * row[j];
    this->norms.data[r] = sum;
  }
}

template <typename T>
AbstractMatrix<T>* DenseMatrix<T>::create(const vex::IndexList<unsigned long>& list) const {
  return new DenseMatrix<T>(*this, list);
}

template <typename T>
AbstractMatrix<T>* DenseMatrix<T>::create(const double2& range,
                                          const vexsvm::HostVector<double2>& bounds) const {
  auto* scaled = new vexsvm::HostVector<T>(this->rows * this->features, vex::MEM_HOST);
  try {
    applyScale(scaled->data, nullptr, nullptr, range, bounds);
  } catch (...) {
    delete scaled;
    throw;
  }
  return new DenseMatrix<T>(scaled, this->features, this->rows, context);
}

template <typename T>
void DenseMatrix<T>::sctr(const vexsvm::HostVector<T>& dst, unsigned long row, bool) const {
  __vexSafeCall(cudaMemcpy(dst.data, values->data + row * this->features,
                           this->features * sizeof(T), cudaMemcpyDefault),
                __FILE__, __LINE__);
}

template <typename T>
void DenseMatrix<T>::measure(const vexsvm::HostVector<double2>& bounds) const {
  Multibound<T> store;
  for (unsigned long r = 0; r < this->rows; ++r) {
    const T* row = values->data + r * this->features;
    for (unsigned long j = 0; j < this->features; ++j) widen(store.bounds, j, row[j]);
  }
  storeBounds(store.bounds, bounds);
}

template <typename T>
unsigned long DenseMatrix<T>::preScale(const double2&, const vexsvm::HostVector<double2>&) const {
  return this->rows * this->features;
}

template <typename T>
void DenseMatrix<T>::applyScale(T* out, int*, int*, const double2& range,
                                const vexsvm::HostVector<double2>& bounds) const {
  unsigned long k = 0;
  for (unsigned long r = 0; r < this->rows; ++r) {
    const T* row = values->data + r * this->features;
    for (unsigned long j = 0; j < this->features; ++j) out[k++] = scaleValue(row[j], j, range, bounds);
  }
}

// On the device each sample is one column of a features x rows matrix.
template <typename T>
vexlas::DenseMatrix<T>* DenseMatrix<T>::raw() {
  if (deviceMatrix == nullptr) {
    if (deviceValues == nullptr) {
      vex::HVector<T> host(values->data, this->rows * this->features, vex::MEM_HOST);
      deviceValues = new vex::DeviceVector<T>(host);
    }
    deviceMatrix = new vexlas::DenseMatrix<T>(context, *deviceValues, this->features, this->rows,
                                              this->features);
  }
  return deviceMatrix;
}

template <typename T>
void DenseMatrix<T>::innerProduct(const vex::DeviceVector<T>& y, unsigned long row) {
  // One row per solver step: a product of its own rather than the library's
  // matrix product, whose packing of the whole matrix costs more than the
  // row itself.
  raw();
  vexsvm::device::launchDenseRowProduct<T>(deviceValues->data, this->features, this->rows,
                                           deviceValues->data + row * this->features, y.data);
}

template <typename T>
void DenseMatrix<T>::transProduct(const vex::DeviceVector<T>& B, const vex::DeviceVector<T>& C,
                                  unsigned long ldc, unsigned long n) {
  raw()->gemm_a(CUBLAS_OP_T, CUBLAS_OP_N, (int)n, T(1), B.data, (int)this->features, T(0), C.data,
                (int)ldc);
}

template <typename T>
vex::DeviceVector<T>* DenseMatrix<T>::denseVector(unsigned long first, unsigned long count) {
  raw();
  delete denseView;
  denseView = nullptr;
  denseView = new vex::DeviceVector<T>(deviceValues->data + first * this->features,
                                       count * this->features);
  return denseView;
}

template <typename T>
void DenseMatrix<T>::selfProduct(unsigned long first, unsigned long count,
                                 const vex::DeviceVector<T>& C, unsigned long ldc) {
  transProduct(*denseVector(first, count), C, ldc, count);
}

template <typename T>
void DenseMatrix<T>::release() {
  delete denseView;
  denseView = nullptr;
  delete deviceMatrix;
  deviceMatrix = nullptr;
  delete deviceValues;
  deviceValues = nullptr;
}

// ---------------------------------------------------------------- sparse

template <typename T>
SparseMatrix<T>::SparseMatrix(vexsvm::HostVector<T>* values, vexsvm::HostVector<int>* columns,
                              vexsvm::HostVector<int>* rowPointers, unsigned long features,
                              unsigned long rows, vexlas::SparseContext<T>* context)
    : AbstractMatrix<T>(features, rows),
      values(values),
      columns(columns),
      rowPointers(rowPointers),
      context(context),
      workRow(vex::MEM_HOST),
      packedColumns(vex::MEM_HOST) {
  computeNorms();
}

template <typename T>
SparseMatrix<T>::SparseMatrix(const SparseMatrix& parent, const vex::IndexList<unsigned long>& list)
    : AbstractMatrix<T>(parent.features, list.length(), parent.index, parent.norms, list),
      values(nullptr),
      columns(nullptr),
      rowPointers(new vexsvm::HostVector<int>(list.length() + 1, vex::MEM_HOST)),
      context(parent.context),
      workRow(vex::MEM_HOST),
      packedColumns(vex::MEM_HOST) {
  const int* pp = parent.rowPointers->data;
  unsigned long nnz = 0;
  for (unsigned long j = 0; j < this->rows; ++j) {
    nnz += (unsigned long)(pp[list.data[j] + 1] - pp[list.data[j]]);
  }
  values = new vexsvm::HostVector<T>(nnz, vex::MEM_HOST);
  columns = new vexsvm::HostVector<int>(nnz, vex::MEM_HOST);
  int* rp = rowPointers->data;
  rp[0] = 0;
  for (unsigned long j = 0; j < this->rows; ++j) {
    const int s = pp[list.data[j]];
    const int e = pp[list.data[j] + 1];
    std::copy(parent.values->data + s, parent.values->data + e, values->data + rp[j]);
    std::copy(parent.columns->data + s, parent.columns->data + e, columns->data + rp[j]);
    rp[j + 1] = rp[j] + (e - s);
  }
}

template <typename T>
SparseMatrix<T>::~SparseMatrix() {
  release();
  delete values;
  delete columns;
  delete rowPointers;
}

template <typename T>
void SparseMatrix<T>::computeNorms() {
  const int* rp = rowPointers->data;
  for (unsigned long r = 0; r < this->rows; ++r) {
    T sum = 0;
    for (int k = rp[r]; k < rp[r + 1]; ++k) sum += values->data[k] * values->data[k];
    this->norms.data[r] = sum;
  }
}

template <typename T>
AbstractMatrix<T>* SparseMatrix<T>::create(const vex::IndexList<unsigned long>& list) const {
  return new SparseMatrix<T>(*this, list);
}

template <typename T>
AbstractMatrix<T>* SparseMatrix<T>::create(const double2& range,
                                           const vexsvm::HostVector<double2>& bounds) const {
  const unsigned long n = preScale(range, bounds);
  auto* v = new vexsvm::HostVector<T>(n, vex::MEM_HOST);
  auto* c = new vexsvm::HostVector<int>(n, vex::MEM_HOST);
  auto* p = new vexsvm::HostVector<int>(this->rows + 1, vex::MEM_HOST);
  applyScale(v->data, c->data, p->data, range, bounds);
  return new SparseMatrix<T>(v, c, p, this->features, this->rows, context);
}

template <typename T>
const vexsvm::HostVector<T>& SparseMatrix<T>::rowBuffer() const {
  if (workRow.length() != this->features) workRow.alloc(this->features);
  return workRow;
}

template <typename T>
void SparseMatrix<T>::sctr(const vexsvm::HostVector<T>& dst, unsigned long row, bool clear) const {
  if (clear) std::fill(dst.data, dst.data + this->features, T(0));
  const int* rp = rowPointers->data;
  for (int k = rp[row]; k < rp[row + 1]; ++k) dst.data[columns->data[k]] = values->data[k];
}

template <typename T>
void SparseMatrix<T>::measure(const vexsvm::HostVector<double2>& bounds) const {
  Multibound<T> store;
  for (unsigned long r = 0; r < this->rows; ++r) {
    const vexsvm::HostVector<T>& dense = rowBuffer();
    sctr(dense, r, true);
    for (unsigned long j = 0; j < this->features; ++j) widen(store.bounds, j, dense.data[j]);
  }
  storeBounds(store.bounds, bounds);
}

template <typename T>
unsigned long SparseMatrix<T>::preScale(const double2& range,
                                        const vexsvm::HostVector<double2>& bounds) const {
  unsigned long count = 0;
  const vexsvm::HostVector<T>& dense = rowBuffer();
  for (unsigned long r = 0; r < this->rows; ++r) {
    sctr(dense, r, true);
    for (unsigned long j = 0; j < this->features; ++j) {
      if (scaleValue(dense.data[j], j, range, bounds) != 0) ++count;
    }
  }
  return count;
}

template <typename T>
void SparseMatrix<T>::applyScale(T* out, int* colIdx, int* rowPtr, const double2& range,
                                 const vexsvm::HostVector<double2>& bounds) const {
  int count = 0;
  const vexsvm::HostVector<T>& dense = rowBuffer();
  for (unsigned long r = 0; r < this->rows; ++r) {
    rowPtr[r] = count;
    sctr(dense, r, true);
    for (unsigned long j = 0; j < this->features; ++j) {
      const T v = scaleValue(dense.data[j], j, range, bounds);
      if (v != 0) {
        out[count] = v;
        colIdx[count] = (int)j;
        ++count;
      }
    }
  }
  rowPtr[this->rows] = count;
}

template <typename T>
void SparseMatrix<T>::deviceArrays() {
  if (deviceValues != nullptr) return;
  vex::HVector<T> v(values->data, values->length(), vex::MEM_HOST);
  vex::HVector<int> p(rowPointers->data, rowPointers->length(), vex::MEM_HOST);
  deviceValues = new vex::DeviceVector<T>(v);
  deviceRowPointers = new vex::DeviceVector<int>(p);
}

template <typename T>
vexlas::SparseMatrix<T>* SparseMatrix<T>::raw() {
  if (deviceMatrix == nullptr) {
    deviceArrays();
    if (deviceColumns == nullptr) {
      vex::HVector<int> c(columns->data, columns->length(), vex::MEM_HOST);
      deviceColumns = new vex::DeviceVector<int>(c);
    }
    deviceMatrix = new vexlas::SparseMatrix<T>(*context, *deviceValues, *deviceColumns,
                                               *deviceRowPointers, this->rows, this->features);
  }
  return deviceMatrix;
}

template <typename T>
vexlas::SparseMatrix<T>* SparseMatrix<T>::packed() {
  if (packedMatrix == nullptr) {
    const unsigned long n = columns->length();
    if (packedColumns.length() != n || packedFeatures == 0) {
      std::vector<int> used(columns->data, columns->data + n);
      std::sort(used.begin(), used.end());
      used.erase(std::unique(used.begin(), used.end()), used.end());
      packedFeatures = std::max<unsigned long>(used.size(), 1);
      packedColumns.alloc(n);
      for (unsigned long k = 0; k < n; ++k) {
        packedColumns.data[k] =
            (int)(std::lower_bound(used.begin(), used.end(), columns->data[k]) - used.begin());
      }
    }
    deviceArrays();
    vex::HVector<int> c(packedColumns.data, n, vex::MEM_HOST);
    devicePackedColumns = new vex::DeviceVector<int>(c);
    packedMatrix = new vexlas::SparseMatrix<T>(*context, *deviceValues, *devicePackedColumns,
                                               *deviceRowPointers, this->rows, packedFeatures);
  }
  return packedMatrix;
}

// The row is always cleared and scattered: reading a full row by position
// would assume its columns are stored in order.
template <typename T>
void SparseMatrix<T>::innerProduct(const vex::DeviceVector<T>& y, unsigned long row) {
  vexlas::SparseMatrix<T>* m = packed();
  if (deviceWorkRow == nullptr) deviceWorkRow = new vex::DeviceVector<T>(packedFeatures);
  const int s = rowPointers->data[row];
  const int count = rowPointers->data[row + 1] - s;
  __vexSafeCall(cudaMemset(deviceWorkRow->data, 0, packedFeatures * sizeof(T)), __FILE__,
                __LINE__);
  if (count > 0) m->sctr(deviceWorkRow->data, s, count);
  m->csrmv(T(1), deviceWorkRow->data, T(0), y.data);
}

template <typename T>
void SparseMatrix<T>::transProduct(const vex::DeviceVector<T>& B, const vex::DeviceVector<T>& C,
                                   unsigned long ldc, unsigned long n) {
  raw()->csrmm(T(1), (int)n, B.data, (int)this->features, T(0), C.data, (int)ldc);
}

template <typename T>
void SparseMatrix<T>::fillDenseRows(unsigned long first, unsigned long count, unsigned long width,
                                    const int* cols, T* dense) {
  const unsigned long n = count * width;
  if (denseRows != nullptr && denseRows->capacity < n) {
    delete denseRows;
    denseRows = nullptr;
  }
  if (denseRows == nullptr) {
    denseRows = new vex::DeviceVector<T>(n);
  } else if (denseRows->len < n) {
    denseRows->alloc(n);
  }
  const int* rp = rowPointers->data;
  for (unsigned long r = 0; r < count; ++r) {
    std::fill(dense, dense + width, T(0));
    for (int k = rp[first + r]; k < rp[first + r + 1]; ++k) dense[cols[k]] = values->data[k];
    __vexSafeCall(cudaMemcpy(denseRows->data + r * width, dense, width * sizeof(T),
                             cudaMemcpyHostToDevice),
                  __FILE__, __LINE__);
  }
}

template <typename T>
vex::DeviceVector<T>* SparseMatrix<T>::denseVector(unsigned long first, unsigned long count) {
  fillDenseRows(first, count, this->features, columns->data, rowBuffer().data);
  return denseRows;
}

template <typename T>
void SparseMatrix<T>::selfProduct(unsigned long first, unsigned long count,
                                  const vex::DeviceVector<T>& C, unsigned long ldc) {
  vexlas::SparseMatrix<T>* m = packed();
  std::vector<T> dense(packedFeatures);
  fillDenseRows(first, count, packedFeatures, packedColumns.data, dense.data());
  m->csrmm(T(1), (int)count, denseRows->data, (int)packedFeatures, T(0), C.data, (int)ldc);
}

template <typename T>
void SparseMatrix<T>::release() {
  delete deviceMatrix;
  deviceMatrix = nullptr;
  delete packedMatrix;
  packedMatrix = nullptr;
  delete deviceValues;
  deviceValues = nullptr;
  delete deviceColumns;
  deviceColumns = nullptr;
  delete deviceRowPointers;
  deviceRowPointers = nullptr;
  delete denseRows;
  denseRows = nullptr;
  delete deviceWorkRow;
  deviceWorkRow = nullptr;
  delete devicePackedColumns;
  devicePackedColumns = nullptr;
}

template class AbstractMatrix<double>;
template class DenseMatrix<double>;
template class SparseMatrix<double>;

}  // namespace vexmag
