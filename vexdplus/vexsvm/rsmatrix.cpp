#include "vexsvm/rsmatrix.h"

#include <algorithm>
#include <climits>
#include <vector>

#include "vexsvm/rsdevice.h"
#include "vexsvm/rsfar.h"
#include "vexsvm/rsscale.h"
#include "inc/vexlas.h"
#include "inc/vexsparse.h"

namespace vexmag {

namespace {

// The feature rule: v onto the range from its feature's bound; a constant
// feature (d = 0) goes to lo. A feature past the end of the bounds (samples
// with features that a model's training data never held) is 0, as it was in
// every training row and so in every support vector; an empty bounds vector
// leaves every feature unchanged.
inline double scaleValue(double v, unsigned long j, const double2& range, const vexsvm::HostVector<double2>& bounds) {
  if (j >= bounds.length()) return bounds.length() == 0 ? v : 0;
  const double2 b = bounds.get(j);
  const double scaled = b.y - b.x != 0 ? vexsvm::mapLinear(v, b, range) : range.x;
  if (!std::isfinite(scaled) && std::isfinite(v)) vexsvm::refuseScaledValue("x", v, b, range);
  return scaled;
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

inline void storeBounds(const std::map<unsigned long, double2>& store, const vexsvm::HostVector<double2>& bounds) {
  for (unsigned long j = 0; j < bounds.length(); ++j) {
    auto it = store.find(j);
    bounds.set(j, it == store.end() ? make_double2(0, 0) : it->second);
  }
}

void checkDimensions(unsigned long features, unsigned long rows) {
  if (features == 0 || rows == 0) throw vex::AppException("Invalid zero data dimensions.");
}

// A copy of a matrix's rows keeps their root row numbers.
template <typename T>
AbstractMatrix<T>* keepingRoots(AbstractMatrix<T>* copy, const AbstractMatrix<T>& source) {
  const unsigned long n = source.index.length();
  if (n != 0) {
    copy->index.initialize(n);
    std::copy(source.index.data, source.index.data + n, copy->index.data);
  }
  return copy;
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
    if (std::adjacent_find(first, last, std::greater_equal<int>()) == last) continue;
    row.assign(first, last);
    std::sort(row.begin(), row.end());
    if (std::adjacent_find(row.begin(), row.end()) != row.end()) {
      throw vex::AppException("Invalid sparse column indexes.");
    }
  }
}

// ---------------------------------------------------------------- abstract

template <typename T>
AbstractMatrix<T>* AbstractMatrix<T>::create(T* values, int* colIdx, int* rowPtr, unsigned long features,
                                             unsigned long rows, vexlas::LasContext* context) {
  if (context == nullptr) return nullptr;
  if (auto* sparse = dynamic_cast<vexlas::SparseContext<T>*>(context)) {
    checkDimensions(features, rows);
    checkSparseArrays(colIdx, rowPtr, features, rows);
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
  const bool nested = parentIndex.length() != 0;
  for (unsigned long j = 0; j < rows; ++j) {
    const unsigned long s = subset.data[j];
    index.data[j] = nested ? parentIndex.data[s] : s;
    norms.data[j] = parentNorms.data[s];
  }
}

template <typename T>
void AbstractMatrix<T>::keepFar(const AbstractMatrix& source, const unsigned long* sourceRows, unsigned long added) {
  const unsigned long m = source.farCount;
  farCount = m + added;
  if (farCount == 0) return;
  far.assign(this->rows * farCount, T(0));
  for (unsigned long r = 0; r < this->rows; ++r) {
    const T* from = source.far.data() + (sourceRows != nullptr ? sourceRows[r] : r) * m;
    std::copy(from, from + m, far.data() + r * farCount);
  }
}

namespace {
// The host array on the device: itself when the device reads host memory
// (a matrix of a pair or a fold is made and dropped per problem, and copies
// of its arrays cost more than the problem's few kernel rows), else a copy.
template <typename V>
std::unique_ptr<vex::DeviceVector<V>> onDeviceOf(V* data, unsigned long n, bool inPlace) {
  if (inPlace) return std::make_unique<vex::DeviceVector<V>>(data, n);
  return std::make_unique<vex::DeviceVector<V>>(vex::HVector<V>(data, n, vex::MEM_HOST));
}
}  // namespace

template <typename T>
const T* AbstractMatrix<T>::farOnDevice() {
  if (farDevice == nullptr) farDevice = onDeviceOf(far.data(), far.size(), vex::readsHostMemory());
  return farDevice->data;
}

template <typename T>
void AbstractMatrix<T>::lessFarDistances(T* C, unsigned long ldc, AbstractMatrix& other, unsigned long first,
                                         unsigned long count) {
  if (other.farCount != farCount) throw vex::RuntimeException("Unexpected far columns of the rows of a product.");
  if (farCount == 0 || count == 0) return;
  launchLessFarDistances<T>(C, ldc, other.farOnDevice() + first * farCount, count, farOnDevice(), this->rows, farCount);
}

// ---------------------------------------------------------------- dense

// On the device each sample is one column of a features x rows matrix.
template <typename T>
struct DenseMatrix<T>::Device {
  std::unique_ptr<vex::DeviceVector<T>> values;
  vexlas::DenseMatrix<T> matrix;
  std::unique_ptr<vex::DeviceVector<T>> view;  // the rows handed out by denseVector

  Device(const vexsvm::HostVector<T>& host, vexlas::BlasContext* context, unsigned long features, unsigned long rows)
      : values(onDeviceOf(host.data, rows * features, vex::readsHostMemory())),
        matrix(context, *values, features, rows, features) {}
};

template <typename T>
DenseMatrix<T>::DenseMatrix(std::unique_ptr<vexsvm::HostVector<T>> values, unsigned long features, unsigned long rows,
                            vexlas::BlasContext* context)
    : AbstractMatrix<T>(features, rows), values(std::move(values)), context(context) {
  computeNorms();
}

template <typename T>
DenseMatrix<T>::DenseMatrix(const DenseMatrix& parent, const vex::IndexList<unsigned long>& list)
    : AbstractMatrix<T>(parent.features, list.length(), parent.index, parent.norms, list),
      values(std::make_unique<vexsvm::HostVector<T>>(list.length() * parent.features, vex::MEM_HOST)),
      context(parent.context) {
  const unsigned long f = this->features;
  for (unsigned long j = 0; j < this->rows; ++j) {
    std::copy(parent.values->data + list.data[j] * f, parent.values->data + (list.data[j] + 1) * f,
              values->data + j * f);
  }
  this->keepFar(parent, list.data, 0);
}

template <typename T>
DenseMatrix<T>::~DenseMatrix() = default;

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
AbstractMatrix<T>* DenseMatrix<T>::create(const double2& range, const vexsvm::HostVector<double2>& bounds) const {
  auto scaled = std::make_unique<vexsvm::HostVector<T>>(this->rows * this->features, vex::MEM_HOST);
  applyScale(scaled->data, nullptr, nullptr, range, bounds);
  return new DenseMatrix<T>(std::move(scaled), this->features, this->rows, context);
}

template <typename T>
void DenseMatrix<T>::sctr(const vexsvm::HostVector<T>& dst, unsigned long row, bool) const {
  __vexSafeCall(
      cudaMemcpy(dst.data, values->data + row * this->features, this->features * sizeof(T), cudaMemcpyDefault),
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

template <typename T>
typename DenseMatrix<T>::Device& DenseMatrix<T>::onDevice() {
  if (device == nullptr) {
    device = std::make_unique<Device>(*values, context, this->features, this->rows);
  }
  return *device;
}

template <typename T>
void DenseMatrix<T>::innerProduct(const vex::DeviceVector<T>& y, unsigned long row) {
  // One row per solver step: a product of its own rather than the library's
  // matrix product, whose packing of the whole matrix costs more than the
  // row itself.
  const vex::DeviceVector<T>& v = *onDevice().values;
  vexsvm::device::launchDenseRowProduct<T>(v.data, this->features, this->rows, v.data + row * this->features, y.data);
}

template <typename T>
void DenseMatrix<T>::transProduct(const vex::DeviceVector<T>& B, const vex::DeviceVector<T>& C, unsigned long ldc,
                                  unsigned long n) {
  onDevice().matrix.gemm_a(CUBLAS_OP_T, CUBLAS_OP_N, (int)n, T(1), B.data, (int)this->features, T(0), C.data, (int)ldc);
}

template <typename T>
vex::DeviceVector<T>* DenseMatrix<T>::denseVector(unsigned long first, unsigned long count) {
  Device& d = onDevice();
  d.view = std::make_unique<vex::DeviceVector<T>>(d.values->data + first * this->features, count * this->features);
  return d.view.get();
}

template <typename T>
void DenseMatrix<T>::selfProduct(unsigned long first, unsigned long count, const vex::DeviceVector<T>& C,
                                 unsigned long ldc) {
  transProduct(*denseVector(first, count), C, ldc, count);
}

template <typename T>
void DenseMatrix<T>::release() {
  device.reset();
  this->farDevice.reset();
}

template <typename T>
std::vector<T> DenseMatrix<T>::columnMeans() const {
  const unsigned long f = this->features;
  std::vector<T> means(f, T(0));
  for (unsigned long r = 0; r < this->rows; ++r) {
    const T* row = values->data + r * f;
    for (unsigned long j = 0; j < f; ++j) means[j] += row[j];
  }
  for (T& m : means) m /= T(this->rows);
  return means;
}

template <typename T>
std::vector<T> DenseMatrix<T>::columnReach(const std::vector<T>& centre) const {
  const unsigned long f = this->features;
  std::vector<T> reach(f, T(0));
  for (unsigned long r = 0; r < this->rows; ++r) {
    const T* row = values->data + r * f;
    for (unsigned long j = 0; j < f; ++j) {
      const T d = row[j] - (j < centre.size() ? centre[j] : T(0));
      reach[j] = std::max(reach[j], d * d);
    }
  }
  return reach;
}

template <typename T>
AbstractMatrix<T>* DenseMatrix<T>::shifted(const std::vector<T>& centre,
                                           const std::vector<unsigned long>& apart) const {
  const unsigned long f = this->features;
  const unsigned long width = std::max<unsigned long>(f, centre.size());
  auto out = std::make_unique<vexsvm::HostVector<T>>(this->rows * width, vex::MEM_HOST);
  std::vector<bool> isApart(width, false);
  for (unsigned long j : apart) isApart[j] = true;
  T* o = out->data;
  for (unsigned long r = 0; r < this->rows; ++r) {
    const T* row = values->data + r * f;
    for (unsigned long j = 0; j < width; ++j) {
      *o++ = isApart[j] ? T(0) : (j < f ? row[j] : T(0)) - (j < centre.size() ? centre[j] : T(0));
    }
  }
  auto* copy = new DenseMatrix<T>(std::move(out), width, this->rows, context);
  copy->keepFar(*this, nullptr, apart.size());
  for (unsigned long r = 0; r < this->rows; ++r) {
    T* added = copy->far.data() + r * copy->farCount + this->farCount;
    for (unsigned long t = 0; t < apart.size(); ++t) added[t] = apart[t] < f ? values->data[r * f + apart[t]] : T(0);
  }
  return keepingRoots<T>(copy, *this);
}

template <typename T>
void DenseMatrix<T>::dotRows(const std::vector<T>& v, T* out) const {
  const unsigned long f = this->features;
  const unsigned long m = std::min<unsigned long>(f, v.size());
  for (unsigned long r = 0; r < this->rows; ++r) {
    const T* row = values->data + r * f;
    T sum = 0;
    for (unsigned long j = 0; j < m; ++j) sum += row[j] * v[j];
    out[r] = sum;
  }
}

// ---------------------------------------------------------------- sparse

template <typename T>
struct SparseMatrix<T>::Device {
  bool inPlace;
  std::unique_ptr<vex::DeviceVector<T>> values;
  std::unique_ptr<vex::DeviceVector<int>> rowPointers;
  std::unique_ptr<vex::DeviceVector<int>> columns;
  std::unique_ptr<vexlas::SparseMatrix<T>> matrix;  // over the stored columns
  std::unique_ptr<vex::DeviceVector<int>> packedColumns;
  std::unique_ptr<vexlas::SparseMatrix<T>> packed;  // over the packed columns
  std::unique_ptr<vex::DeviceVector<T>> denseRows;
  std::unique_ptr<vex::DeviceVector<T>> workRow;  // one packed row
  std::unique_ptr<vex::DeviceVector<T>> byColumn;  // see byColumns
  bool byColumnKnown = false;                      // whether byColumns has looked

  Device(const vexsvm::HostVector<T>& v, const vexsvm::HostVector<int>& p)
      : inPlace(vex::readsHostMemory()),
        values(onDeviceOf(v.data, v.length(), inPlace)),
        rowPointers(onDeviceOf(p.data, p.length(), inPlace)) {}
};

template <typename T>
SparseMatrix<T>::SparseMatrix(std::unique_ptr<vexsvm::HostVector<T>> values,
                              std::unique_ptr<vexsvm::HostVector<int>> columns,
                              std::unique_ptr<vexsvm::HostVector<int>> rowPointers, unsigned long features,
                              unsigned long rows, vexlas::SparseContext<T>* context)
    : AbstractMatrix<T>(features, rows),
      values(std::move(values)),
      columns(std::move(columns)),
      rowPointers(std::move(rowPointers)),
      context(context),
      workRow(vex::MEM_HOST),
      packedColumns(vex::MEM_HOST) {
  computeNorms();
}

template <typename T>
SparseMatrix<T>::SparseMatrix(const SparseMatrix& parent, const vex::IndexList<unsigned long>& list)
    : AbstractMatrix<T>(parent.features, list.length(), parent.index, parent.norms, list),
      rowPointers(std::make_unique<vexsvm::HostVector<int>>(list.length() + 1, vex::MEM_HOST)),
      context(parent.context),
      workRow(vex::MEM_HOST),
      packedColumns(vex::MEM_HOST) {
  const int* pp = parent.rowPointers->data;
  unsigned long nnz = 0;
  for (unsigned long j = 0; j < this->rows; ++j) {
    nnz += (unsigned long)(pp[list.data[j] + 1] - pp[list.data[j]]);
  }
  values = std::make_unique<vexsvm::HostVector<T>>(nnz, vex::MEM_HOST);
  columns = std::make_unique<vexsvm::HostVector<int>>(nnz, vex::MEM_HOST);
  int* rp = rowPointers->data;
  rp[0] = 0;
  for (unsigned long j = 0; j < this->rows; ++j) {
    const int s = pp[list.data[j]];
    const int e = pp[list.data[j] + 1];
    std::copy(parent.values->data + s, parent.values->data + e, values->data + rp[j]);
    std::copy(parent.columns->data + s, parent.columns->data + e, columns->data + rp[j]);
    rp[j + 1] = rp[j] + (e - s);
  }
  this->keepFar(parent, list.data, 0);
}

template <typename T>
SparseMatrix<T>::~SparseMatrix() = default;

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
AbstractMatrix<T>* SparseMatrix<T>::create(const double2& range, const vexsvm::HostVector<double2>& bounds) const {
  const unsigned long n = preScale(range, bounds);
  auto v = std::make_unique<vexsvm::HostVector<T>>(n, vex::MEM_HOST);
  auto c = std::make_unique<vexsvm::HostVector<int>>(n, vex::MEM_HOST);
  auto p = std::make_unique<vexsvm::HostVector<int>>(this->rows + 1, vex::MEM_HOST);
  applyScale(v->data, c->data, p->data, range, bounds);
  return new SparseMatrix<T>(std::move(v), std::move(c), std::move(p), this->features, this->rows, context);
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
unsigned long SparseMatrix<T>::preScale(const double2& range, const vexsvm::HostVector<double2>& bounds) const {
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
typename SparseMatrix<T>::Device& SparseMatrix<T>::onDevice() {
  if (device == nullptr) device = std::make_unique<Device>(*values, *rowPointers);
  return *device;
}

template <typename T>
vexlas::SparseMatrix<T>& SparseMatrix<T>::raw() {
  Device& d = onDevice();
  if (d.matrix == nullptr) {
    d.columns = onDeviceOf(columns->data, columns->length(), d.inPlace);
    d.matrix = std::make_unique<vexlas::SparseMatrix<T>>(*context, *d.values, *d.columns, *d.rowPointers, this->rows,
                                                         this->features);
  }
  return *d.matrix;
}

template <typename T>
vexlas::SparseMatrix<T>& SparseMatrix<T>::packed() {
  Device& d = onDevice();
  if (d.packed == nullptr) {
    const unsigned long n = columns->length();
    if (packedColumns.length() != n || packedFeatures == 0) {
      std::vector<int>& used = packedSpace;
      const int* cols = columns->data;
      const unsigned long top = n == 0 ? 0 : (unsigned long)*std::max_element(cols, cols + n);
      packedColumns.alloc(n);
      if (top < 4 * n + 1024) {
        // Column numbers within a few times the stored values (every pair
        // of a many-class problem packs its own): a table by column number
        // instead of sorting them.
        std::vector<int> position(top + 1, -1);
        for (unsigned long k = 0; k < n; ++k) position[cols[k]] = 0;
        used.clear();
        for (unsigned long c = 0; c <= top; ++c) {
          if (position[c] == 0) {
            position[c] = (int)used.size();
            used.push_back((int)c);
          }
        }
        for (unsigned long k = 0; k < n; ++k) packedColumns.data[k] = position[cols[k]];
      } else {
        used.assign(cols, cols + n);
        std::sort(used.begin(), used.end());
        used.erase(std::unique(used.begin(), used.end()), used.end());
        for (unsigned long k = 0; k < n; ++k) {
          packedColumns.data[k] = (int)(std::lower_bound(used.begin(), used.end(), cols[k]) - used.begin());
        }
      }
      packedFeatures = std::max<unsigned long>(used.size(), 1);
    }
    d.packedColumns = onDeviceOf(packedColumns.data, n, d.inPlace);
    d.packed = std::make_unique<vexlas::SparseMatrix<T>>(*context, *d.values, *d.packedColumns, *d.rowPointers,
                                                         this->rows, packedFeatures);
  }
  return *d.packed;
}

namespace {
// Matrices whose rows store at least this share of the packed columns get
// row products by columns: the zeros filled in cost less than the lookups
// of the stored columns.
constexpr unsigned long BY_COLUMNS_SHARE = 2;  // one entry in two
}  // namespace

template <typename T>
const T* SparseMatrix<T>::byColumns() {
  packed();
  Device& d = *device;
  if (!d.byColumnKnown) {
    d.byColumnKnown = true;
    const unsigned long width = packedFeatures, n = this->rows;
    const int* rp = rowPointers->data;
    const int* packedAt = packedColumns.data;
    if (n * width > BY_COLUMNS_SHARE * (unsigned long)(rp[n] - rp[0])) return nullptr;
    for (unsigned long r = 0; r < n; ++r) {
      for (int k = rp[r] + 1; k < rp[r + 1]; ++k) {
        if (packedAt[k] <= packedAt[k - 1]) return nullptr;
      }
    }
    std::vector<T> copy(width * n, T(0));
    for (unsigned long r = 0; r < n; ++r) {
      for (int k = rp[r]; k < rp[r + 1]; ++k) copy[(unsigned long)packedAt[k] * n + r] = values->data[k];
    }
    d.byColumn = std::make_unique<vex::DeviceVector<T>>(vex::HVector<T>(copy.data(), copy.size(), vex::MEM_HOST));
  }
  return d.byColumn != nullptr ? d.byColumn->data : nullptr;
}

// A row product sums the row's stored entries in stored order, each times
// the other row's value in its column (0 where it stores none). Rows stored
// in column order: the same sums by columns, whose filled-in zeros add
// nothing (they may turn a sum of -0 into +0).
template <typename T>
void SparseMatrix<T>::innerProduct(const vex::DeviceVector<T>& y, unsigned long row) {
  // A matrix of few entries: one kernel instead of a scatter and the
  // library's product, which cost more than the arithmetic.
  if (lookUpProduct(*this, row, 1, y, this->rows)) return;
  vexlas::SparseMatrix<T>& m = packed();
  const T* columnValues = byColumns();
  const int s = rowPointers->data[row];
  const int count = rowPointers->data[row + 1] - s;
  if (columnValues != nullptr && (unsigned long)count == packedFeatures) {
    // The row stores every column, in order: its values are its dense image.
    vexsvm::device::launchColumnsRowProduct<T>(columnValues, this->rows, packedFeatures, this->rows,
                                               device->values->data + s, y.data);
    return;
  }
  std::unique_ptr<vex::DeviceVector<T>>& work = device->workRow;
  if (work == nullptr) work = std::make_unique<vex::DeviceVector<T>>(packedFeatures);
  __vexSafeCall(cudaMemset(work->data, 0, packedFeatures * sizeof(T)), __FILE__, __LINE__);
  if (count > 0) m.sctr(work->data, s, count);
  if (columnValues != nullptr) {
    vexsvm::device::launchColumnsRowProduct<T>(columnValues, this->rows, packedFeatures, this->rows, work->data,
                                               y.data);
  } else {
    m.csrmv(T(1), work->data, T(0), y.data);
  }
}

template <typename T>
void SparseMatrix<T>::transProduct(const vex::DeviceVector<T>& B, const vex::DeviceVector<T>& C, unsigned long ldc,
                                   unsigned long n) {
  raw().csrmm(T(1), (int)n, B.data, (int)this->features, T(0), C.data, (int)ldc);
}

template <typename T>
template <typename Column>
void SparseMatrix<T>::fillDenseRows(unsigned long first, unsigned long count, unsigned long width, Column column,
                                    T* dense) {
  const unsigned long n = count * width;
  std::unique_ptr<vex::DeviceVector<T>>& rows = onDevice().denseRows;
  if (rows != nullptr && rows->capacity < n) rows.reset();
  if (rows == nullptr) {
    rows = std::make_unique<vex::DeviceVector<T>>(n);
  } else if (rows->len < n) {
    rows->alloc(n);
  }
  const int* rp = rowPointers->data;
  for (unsigned long r = 0; r < count; ++r) {
    std::fill(dense, dense + width, T(0));
    for (int k = rp[first + r]; k < rp[first + r + 1]; ++k) {
      const long c = column(k);
      if (c >= 0) dense[c] = values->data[k];
    }
    __vexSafeCall(cudaMemcpy(rows->data + r * width, dense, width * sizeof(T), cudaMemcpyHostToDevice), __FILE__,
                  __LINE__);
  }
}

template <typename T>
vex::DeviceVector<T>* SparseMatrix<T>::denseVector(unsigned long first, unsigned long count) {
  const int* cols = columns->data;
  fillDenseRows(
      first, count, this->features, [cols](int k) { return long(cols[k]); }, rowBuffer().data);
  return device->denseRows.get();
}

template <typename T>
void SparseMatrix<T>::selfProduct(unsigned long first, unsigned long count, const vex::DeviceVector<T>& C,
                                  unsigned long ldc) {
  vexlas::SparseMatrix<T>& m = packed();
  std::vector<T> dense(packedFeatures);
  const int* cols = packedColumns.data;
  fillDenseRows(
      first, count, packedFeatures, [cols](int k) { return long(cols[k]); }, dense.data());
  m.csrmm(T(1), (int)count, device->denseRows->data, (int)packedFeatures, T(0), C.data, (int)ldc);
}

namespace {
// Products of matrices of up to this many entries (per row of the other
// matrix) come from the kernel that looks each entry's column up: beyond
// it the lookups cost more than the library's dense rows.
constexpr unsigned long LOOKUP_ENTRIES = 128;
}  // namespace

template <typename T>
const int* SparseMatrix<T>::deviceColumns() {
  Device& d = onDevice();
  if (d.columns == nullptr) d.columns = onDeviceOf(columns->data, columns->length(), d.inPlace);
  return d.columns->data;
}

template <typename T>
bool SparseMatrix<T>::lookUpProduct(SparseMatrix& other, unsigned long first, unsigned long count,
                                    const vex::DeviceVector<T>& C, unsigned long ldc) {
  const int* p = other.rowPointers->data;
  if (this->nnz() > LOOKUP_ENTRIES || (unsigned long)(p[first + count] - p[first]) > LOOKUP_ENTRIES * count)
    return false;
  const int* columnsHere = deviceColumns();
  const int* columnsThere = other.deviceColumns();
  Device& d = onDevice();
  Device& o = other.onDevice();
  vexsvm::device::launchCsrCrossProduct<T>(d.values->data, columnsHere, d.rowPointers->data, this->rows, o.values->data,
                                           columnsThere, o.rowPointers->data, first, count, C.data, ldc);
  return true;
}

template <typename T>
void SparseMatrix<T>::wholeSelfProduct(const vex::DeviceVector<T>& C, unsigned long ldc) {
  if (!lookUpProduct(*this, 0, this->rows, C, ldc)) selfProduct(0, this->rows, C, ldc);
}

template <typename T>
void SparseMatrix<T>::crossProduct(SparseMatrix& samples, unsigned long first, unsigned long count,
                                   const vex::DeviceVector<T>& C, unsigned long ldc) {
  if (lookUpProduct(samples, first, count, C, ldc)) return;
  vexlas::SparseMatrix<T>& m = packed();
  const std::vector<int>& space = packedSpace;
  const int* cols = samples.columns->data;
  std::vector<T> dense(packedFeatures);
  samples.fillDenseRows(
      first, count, packedFeatures,
      [&](int k) {
        const auto at = std::lower_bound(space.begin(), space.end(), cols[k]);
        return at != space.end() && *at == cols[k] ? long(at - space.begin()) : -1L;
      },
      dense.data());
  m.csrmm(T(1), (int)count, samples.device->denseRows->data, (int)packedFeatures, T(0), C.data, (int)ldc);
}

template <typename T>
void SparseMatrix<T>::release() {
  device.reset();
  this->farDevice.reset();
}

template <typename T>
std::vector<T> SparseMatrix<T>::columnMeans() const {
  const int* rp = rowPointers->data;
  const int* cols = columns->data;
  std::vector<T> means(this->features, T(0));
  std::vector<unsigned long> stored(this->features, 0);
  for (int k = rp[0]; k < rp[this->rows]; ++k) {
    means[cols[k]] += values->data[k];
    ++stored[cols[k]];
  }
  for (unsigned long j = 0; j < this->features; ++j) means[j] = stored[j] == this->rows ? means[j] / T(this->rows) : T(0);
  return means;
}

template <typename T>
std::vector<T> SparseMatrix<T>::columnReach(const std::vector<T>& centre) const {
  const int* rp = rowPointers->data;
  const int* cols = columns->data;
  std::vector<T> reach(this->features, T(0));
  std::vector<unsigned long> stored(this->features, 0);
  auto at = [&](unsigned long j) { return j < centre.size() ? centre[j] : T(0); };
  for (int k = rp[0]; k < rp[this->rows]; ++k) {
    const T d = values->data[k] - at(cols[k]);
    reach[cols[k]] = std::max(reach[cols[k]], d * d);
    ++stored[cols[k]];
  }
  for (unsigned long j = 0; j < this->features; ++j) {
    if (stored[j] < this->rows) reach[j] = std::max(reach[j], at(j) * at(j));
  }
  return reach;
}

template <typename T>
AbstractMatrix<T>* SparseMatrix<T>::shifted(const std::vector<T>& centre,
                                            const std::vector<unsigned long>& apart) const {
  const int* rp = rowPointers->data;
  const int* cols = columns->data;
  const unsigned long width = std::max<unsigned long>(this->features, centre.size());
  // place[j]: 1 + the place of column j in apart, 0 for the others.
  std::vector<unsigned long> place(width, 0);
  for (unsigned long t = 0; t < apart.size(); ++t) place[apart[t]] = t + 1;
  std::vector<int> shiftedColumns;
  for (unsigned long j = 0; j < centre.size(); ++j) {
    if (centre[j] != 0 && place[j] == 0) shiftedColumns.push_back((int)j);
  }
  // seen[j] == r + 1: row r stores column j.
  std::vector<unsigned long> seen(centre.size(), 0);
  unsigned long total = 0;
  for (unsigned long r = 0; r < this->rows; ++r) {
    unsigned long kept = shiftedColumns.size();
    for (int k = rp[r]; k < rp[r + 1]; ++k) {
      const unsigned long j = (unsigned long)cols[k];
      if (place[j] == 0 && !(j < centre.size() && centre[j] != 0)) ++kept;
    }
    total += kept;
  }
  if (total > (unsigned long)INT_MAX) {
    throw vex::RuntimeException(
        "Unable to allocate memory: the shifted rows hold more values than 32-bit offsets reach");
  }
  auto v = std::make_unique<vexsvm::HostVector<T>>(total, vex::MEM_HOST);
  auto c = std::make_unique<vexsvm::HostVector<int>>(total, vex::MEM_HOST);
  auto p = std::make_unique<vexsvm::HostVector<int>>(this->rows + 1, vex::MEM_HOST);
  // The far values, row by row, until the copy takes them.
  std::vector<T> added(this->rows * apart.size(), T(0));
  int next = 0;
  p->data[0] = 0;
  for (unsigned long r = 0; r < this->rows; ++r) {
    for (int k = rp[r]; k < rp[r + 1]; ++k) {
      const unsigned long j = (unsigned long)cols[k];
      if (place[j] != 0) {
        added[r * apart.size() + place[j] - 1] = values->data[k];
        continue;
      }
      const bool inCentre = j < centre.size();
      if (inCentre) seen[j] = r + 1;
      v->data[next] = values->data[k] - (inCentre ? centre[j] : T(0));
      c->data[next++] = cols[k];
    }
    for (int j : shiftedColumns) {
      if (seen[j] == r + 1) continue;
      v->data[next] = -centre[j];
      c->data[next++] = j;
    }
    p->data[r + 1] = next;
  }
  auto* copy = new SparseMatrix<T>(std::move(v), std::move(c), std::move(p), width, this->rows, context);
  copy->keepFar(*this, nullptr, apart.size());
  for (unsigned long r = 0; r < this->rows; ++r) {
    std::copy(added.begin() + r * apart.size(), added.begin() + (r + 1) * apart.size(),
              copy->far.begin() + r * copy->farCount + this->farCount);
  }
  return keepingRoots<T>(copy, *this);
}

template <typename T>
void SparseMatrix<T>::dotRows(const std::vector<T>& v, T* out) const {
  const int* rp = rowPointers->data;
  const int* cols = columns->data;
  for (unsigned long r = 0; r < this->rows; ++r) {
    T sum = 0;
    for (int k = rp[r]; k < rp[r + 1]; ++k) {
      if ((unsigned long)cols[k] < v.size()) sum += values->data[k] * v[cols[k]];
    }
    out[r] = sum;
  }
}

template class AbstractMatrix<double>;
template class DenseMatrix<double>;
template class SparseMatrix<double>;

}  // namespace vexmag
