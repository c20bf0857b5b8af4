#include "vexsvm/rssparse.h"

#include <algorithm>
#include <climits>
#include <vector>

#include "vexsvm/rsdevice.h"
#include "vexsvm/rsmatrixshared.h"
#include "inc/vexsparse.h"

namespace vexmag {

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

  Device(const vexsvm::HostVector<T>& v, const vexsvm::HostVector<int>& p)
      : inPlace(vex::readsHostMemory()),
        values(shared::onDeviceOf(v.data, v.length(), inPlace)),
        rowPointers(shared::onDeviceOf(p.data, p.length(), inPlace)) {}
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
    for (unsigned long j = 0; j < this->features; ++j) shared::widen(store.bounds, j, dense.data[j]);
  }
  shared::storeBounds(store.bounds, bounds);
}

template <typename T>
unsigned long SparseMatrix<T>::preScale(const double2& range, const vexsvm::HostVector<double2>& bounds) const {
  unsigned long count = 0;
  const vexsvm::HostVector<T>& dense = rowBuffer();
  for (unsigned long r = 0; r < this->rows; ++r) {
    sctr(dense, r, true);
    for (unsigned long j = 0; j < this->features; ++j) {
      if (shared::scaleValue(dense.data[j], j, range, bounds) != 0) ++count;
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
      const T v = shared::scaleValue(dense.data[j], j, range, bounds);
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
    deviceColumns();
    d.matrix = std::make_unique<vexlas::SparseMatrix<T>>(*context, *d.values, *d.columns, *d.rowPointers, this->rows,
                                                         this->features);
  }
  return *d.matrix;
}

template <typename T>
const int* SparseMatrix<T>::packedAt() const {
  return packedColumns.length() == 0 ? columns->data : packedColumns.data;
}

template <typename T>
vexlas::SparseMatrix<T>& SparseMatrix<T>::packed() {
  Device& d = onDevice();
  if (d.packed == nullptr) {
    const unsigned long n = columns->length();
    if (packedFeatures == 0) {
      std::vector<int>& used = packedSpace;
      const int* cols = columns->data;
      const unsigned long top = n == 0 ? 0 : (unsigned long)*std::max_element(cols, cols + n);
      std::vector<int> position;
      if (top < 4 * n + 1024) {
        // Column numbers within a few times the stored values (every pair
        // of a many-class problem packs its own): a table by column number
        // instead of sorting them.
        position.assign(top + 1, -1);
        for (unsigned long k = 0; k < n; ++k) position[cols[k]] = 0;
        used.clear();
        for (unsigned long c = 0; c <= top; ++c) {
          if (position[c] == 0) {
            position[c] = (int)used.size();
            used.push_back((int)c);
          }
        }
      } else {
        used.assign(cols, cols + n);
        std::sort(used.begin(), used.end());
        used.erase(std::unique(used.begin(), used.end()), used.end());
      }
      packedFeatures = std::max<unsigned long>(used.size(), 1);
      // Not every column up to the largest holds an entry: the renumbered
      // columns (4 bytes an entry) are held beside the stored ones.
      if (n != 0 && used.size() != top + 1) {
        packedColumns.alloc(n);
        for (unsigned long k = 0; k < n; ++k) {
          packedColumns.data[k] = !position.empty() ? position[cols[k]]
                                                    : (int)(std::lower_bound(used.begin(), used.end(), cols[k]) -
                                                            used.begin());
        }
      }
      fullRows = storesFullRows();
    }
    const vex::DeviceVector<int>* packedDevice;
    if (packedColumns.length() == 0) {
      deviceColumns();
      packedDevice = d.columns.get();
    } else {
      d.packedColumns = shared::onDeviceOf(packedColumns.data, n, d.inPlace);
      packedDevice = d.packedColumns.get();
    }
    d.packed = std::make_unique<vexlas::SparseMatrix<T>>(*context, *d.values, *packedDevice, *d.rowPointers, this->rows,
                                                         packedFeatures);
  }
  return *d.packed;
}

template <typename T>
bool SparseMatrix<T>::storesFullRows() const {
  const unsigned long n = this->rows, width = packedFeatures;
  const int* rp = rowPointers->data;
  if ((unsigned long)(rp[n] - rp[0]) != n * width) return false;
  const int* at = packedAt();
  for (unsigned long r = 0; r < n; ++r) {
    if ((unsigned long)(rp[r + 1] - rp[r]) != width) return false;
    for (int k = rp[r]; k < rp[r + 1]; ++k) {
      if ((unsigned long)at[k] != (unsigned long)(k - rp[r])) return false;
    }
  }
  return true;
}

// A row product sums the row's stored entries in stored order, each times
// the other row's value in its column (0 where it stores none).
template <typename T>
void SparseMatrix<T>::innerProduct(const vex::DeviceVector<T>& y, unsigned long row) {
  // A matrix of few entries: one kernel instead of a scatter and the
  // library's product, which cost more than the arithmetic.
  if (lookUpProduct(*this, row, 1, y, this->rows)) return;
  vexlas::SparseMatrix<T>& m = packed();
  const int* rp = rowPointers->data;
  const int s = rp[row];
  const int count = rp[row + 1] - s;
  const T* stored = device->values->data;
  if (fullRows) {
    // The same sums, in the same order, over rows that are dense: the row's
    // values are its dense image.
    vexsvm::device::launchDenseRowProduct<T>(stored + rp[0], packedFeatures, this->rows, stored + s, y.data);
    return;
  }
  std::unique_ptr<vex::DeviceVector<T>>& work = device->workRow;
  if (work == nullptr) work = std::make_unique<vex::DeviceVector<T>>(packedFeatures);
  __vexSafeCall(cudaMemset(work->data, 0, packedFeatures * sizeof(T)), __FILE__, __LINE__);
  if (count > 0) m.sctr(work->data, s, count);
  m.csrmv(T(1), work->data, T(0), y.data);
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
  const int* cols = packedAt();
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
  if (d.columns == nullptr) d.columns = shared::onDeviceOf(columns->data, columns->length(), d.inPlace);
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
  return shared::keepingRoots<T>(copy, *this);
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

template class SparseMatrix<double>;

}  // namespace vexmag
