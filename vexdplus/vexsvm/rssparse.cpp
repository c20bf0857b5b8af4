/*
 * A row store in compressed sparse row form (values, column numbers, row pointers) for the kernel
 * products of an SVM solve, built either from its own arrays or as a subset that reaches its
 * parent's rows through rowsAt. onDevice builds the device side once and caches it; every product
 * then picks a path: a column-lookup kernel for few entries, a dense-row kernel when every row
 * stores the same columns, the engine's kernel for a subset read in place, or the library's
 * csrmm/csrmv over packed columns. The packing renumbers the used columns compactly and a subset
 * shares its parent's, so dense blocks of one matrix line up with the other's. Scaling, centring
 * (shifted) and norms run on the host arrays.
 */
#include "vexsvm/rssparse.h"

#include <algorithm>
#include <climits>
#include <vector>

#include "vexsvm/rsdevice.h"
#include "vexsvm/rsmatrixshared.h"
#include "vexsvm/rsterms.h"
#include "inc/vexsparse.h"

namespace vexmag {

// Where the device reads the rows: a matrix's own arrays (in place where
// the device reads host memory, else copies), or a subset's rows in the
// arrays that hold them, in place through their rows (at), or copied in
// order. The library takes rows in order only: the products of a subset
// read in place run on the engine's kernels, which sum as the library does.
template <typename T>
struct SparseMatrix<T>::Device {
  // Set once from vex::readsHostMemory(): when true the device arrays may stand on the host arrays
  // rather than being copied.
  bool inPlace;
  std::unique_ptr<vex::DeviceVector<T>> values;
  std::unique_ptr<vex::DeviceVector<int>> rowPointers;
  std::unique_ptr<vex::DeviceVector<int>> columns;
  // The packing's renumbered column of each stored entry, in the same layout as values; built only
  // by devicePackedColumns.
  std::unique_ptr<vex::DeviceVector<int>> packedColumns;
  // Of a subset read in place: the rows of the arrays that its rows are;
  // with full rows, where each one's values start.
  const unsigned long* rows = nullptr;
  // Filled by onDevice only for a subset read in place whose rows are full, so the dense-row
  // kernel finds each row through it.
  std::vector<unsigned long> fullStarts;
  // Of a subset copied in order: its row pointers there (rowPointers is
  // their device copy).
  std::vector<int> offsets;
  std::unique_ptr<vexlas::SparseMatrix<T>> matrix;  // over the stored columns
  std::unique_ptr<vexlas::SparseMatrix<T>> packed;  // over the packed columns
  std::unique_ptr<vex::DeviceVector<T>> denseRows;
  vexsvm::HostVector<T> hostRows{vex::MEM_HOST};  // the dense rows where the device reads them in place
  std::unique_ptr<vex::DeviceVector<T>> workRow;  // one packed row

  // Row r's first entry in the device arrays.
  int first(const SparseMatrix& m, unsigned long r) const { return offsets.empty() ? m.begin(r) : offsets[r]; }
};

namespace {

// The stored entries of a subset's rows, copied in order into device memory.
template <typename V, typename T>
std::unique_ptr<vex::DeviceVector<V>> entriesInOrder(const SparseMatrix<T>& m, const V* source) {
  // Rows are laid back to back with one copy per row, so row r starts at the summed lengths of
  // rows before it (lengths 3, 0, 2 give starts 0, 3, 3), the same prefix sums onDevice keeps in
  // offsets.
  auto out = std::make_unique<vex::DeviceVector<V>>(m.nnz());
  unsigned long next = 0;
  for (unsigned long r = 0; r < m.rows; ++r) {
    const unsigned long n = (unsigned long)(m.end(r) - m.begin(r));
    __vexSafeCall(cudaMemcpy(out->data + next, source + m.begin(r), n * sizeof(V), cudaMemcpyHostToDevice), __FILE__,
                  __LINE__);
    next += n;
  }
  return out;
}

}  // namespace

// Owns the three arrays; entries is the count of stored values, and computeNorms fills each row's
// squared norm right away.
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
      entries(this->values->length()) {
  computeNorms();
}

// A subset over list: it reads the parent's arrays, and the parent's packing is taken at
// construction so its packed column numbers agree with the parent's.
template <typename T>
SparseMatrix<T>::SparseMatrix(const SparseMatrix& parent, const vex::IndexList<unsigned long>& list)
    : AbstractMatrix<T>(parent.features, list.length(), parent.index, parent.norms, list),
      values(std::make_unique<vexsvm::HostVector<T>>(parent.values->data, parent.values->length())),
      columns(std::make_unique<vexsvm::HostVector<int>>(parent.columns->data, parent.columns->length())),
      rowPointers(std::make_unique<vexsvm::HostVector<int>>(parent.rowPointers->data, parent.rowPointers->length())),
      rowsAt(list.length()),
      context(parent.context),
      workRow(vex::MEM_HOST),
      entries(0),
      packs(parent.sharedPacking()) {
  // rowsAt[j] is the row of the arrays that subset row j is, so begin(j)/end(j) can be read
  // through it and entries sums the lengths of the chosen rows.
  for (unsigned long j = 0; j < this->rows; ++j) {
    rowsAt[j] = parent.at(list.data[j]);
    entries += (unsigned long)(end(j) - begin(j));
  }
  this->keepFar(parent, list.data, 0);
}

template <typename T>
SparseMatrix<T>::~SparseMatrix() = default;

template <typename T>
void SparseMatrix<T>::computeNorms() {
  // Squared Euclidean norm from the stored entries only; a row holding 3 and 4 gets 25, an empty
  // row 0.
  for (unsigned long r = 0; r < this->rows; ++r) {
    T sum = 0;
    for (int k = begin(r); k < end(r); ++k) sum += values->data[k] * values->data[k];
    this->norms.data[r] = sum;
  }
}

template <typename T>
AbstractMatrix<T>* SparseMatrix<T>::create(const vex::IndexList<unsigned long>& list) const {
  return new SparseMatrix<T>(*this, list);
}

template <typename T>
AbstractMatrix<T>* SparseMatrix<T>::create(const double2& range, const vexsvm::HostVector<double2>& bounds) const {
  // Two passes over the same scaled values: preScale counts the nonzero results so the arrays get
  // exactly n slots, then applyScale fills them; values that scale to 0 are not stored.
  const unsigned long n = preScale(range, bounds);
  auto v = std::make_unique<vexsvm::HostVector<T>>(n, vex::MEM_HOST);
  auto c = std::make_unique<vexsvm::HostVector<int>>(n, vex::MEM_HOST);
  auto p = std::make_unique<vexsvm::HostVector<int>>(this->rows + 1, vex::MEM_HOST);
  applyScale(v->data, c->data, p->data, range, bounds);
  const unsigned long features = vexsvm::scaledFeatures(this->features, bounds.length());
  return new SparseMatrix<T>(std::move(v), std::move(c), std::move(p), features, this->rows, context);
}

template <typename T>
const vexsvm::HostVector<T>& SparseMatrix<T>::rowBuffer() const {
  // One host buffer of features values, reallocated only when its length differs; measure,
  // preScale and applyScale each refill it per row before reading.
  if (workRow.length() != this->features) workRow.alloc(this->features);
  return workRow;
}

template <typename T>
void SparseMatrix<T>::sctr(const vexsvm::HostVector<T>& dst, unsigned long row, bool clear) const {
  // With clear false the earlier contents stay, so only the row's stored columns are overwritten;
  // every stored column must be below features.
  if (clear) std::fill(dst.data, dst.data + this->features, T(0));
  for (int k = begin(row); k < end(row); ++k) dst.data[columns->data[k]] = values->data[k];
}

template <typename T>
void SparseMatrix<T>::measure(const vexsvm::HostVector<double2>& bounds) const {
  // Bounds are widened over each row's dense image, so a column a row does not store counts as the
  // value 0 for that row.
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
  const unsigned long features = vexsvm::scaledFeatures(this->features, bounds.length());
  for (unsigned long r = 0; r < this->rows; ++r) {
    sctr(dense, r, true);
    // features may exceed this->features; those extra columns are read as 0, yet scaling can map 0
    // to a nonzero value, so they can still be counted.
    for (unsigned long j = 0; j < features; ++j) {
      if (shared::scaleValue(j < this->features ? dense.data[j] : T(0), j, range, bounds) != 0) ++count;
    }
  }
  return count;
}

template <typename T>
void SparseMatrix<T>::applyScale(T* out, int* colIdx, int* rowPtr, const double2& range,
                                 const vexsvm::HostVector<double2>& bounds) const {
  // Must visit the same values in the same order as preScale, else count would pass the n slots
  // allocated for out and colIdx.
  int count = 0;
  const vexsvm::HostVector<T>& dense = rowBuffer();
  const unsigned long features = vexsvm::scaledFeatures(this->features, bounds.length());
  for (unsigned long r = 0; r < this->rows; ++r) {
    rowPtr[r] = count;
    sctr(dense, r, true);
    for (unsigned long j = 0; j < features; ++j) {
      const T v = shared::scaleValue(j < this->features ? dense.data[j] : T(0), j, range, bounds);
      if (v != 0) {
        out[count] = v;
        colIdx[count] = (int)j;
        ++count;
      }
    }
  }
  // The closing row pointer is the total, so row r spans rowPtr[r] to rowPtr[r + 1].
  rowPtr[this->rows] = count;
}

template <typename T>
typename SparseMatrix<T>::Device& SparseMatrix<T>::onDevice() {
  // Built once per matrix and kept until release(); later calls return the cached layout.
  if (device != nullptr) return *device;
  auto d = std::make_unique<Device>();
  d->inPlace = vex::readsHostMemory();
  // Three layouts: a whole matrix passes its own arrays; a subset read in place passes the whole
  // parent arrays plus rows = rowsAt; otherwise the subset's rows are copied in order with fresh
  // row pointers in offsets.
  if (rowsAt.empty()) {
    d->values = shared::onDeviceOf(values->data, values->length(), d->inPlace);
    d->rowPointers = shared::onDeviceOf(rowPointers->data, rowPointers->length(), d->inPlace);
  } else if (d->inPlace) {
    d->values = shared::onDeviceOf(values->data, values->length(), true);
    d->rowPointers = shared::onDeviceOf(rowPointers->data, rowPointers->length(), true);
    d->rows = rowsAt.data();
  } else {
    d->values = entriesInOrder(*this, values->data);
    d->offsets.resize(this->rows + 1);
    d->offsets[0] = 0;
    // Prefix sums of the row lengths, matching the order entriesInOrder copied them in; first()
    // reads row starts from here when offsets is not empty.
    for (unsigned long r = 0; r < this->rows; ++r) d->offsets[r + 1] = d->offsets[r] + (end(r) - begin(r));
    d->rowPointers = std::make_unique<vex::DeviceVector<int>>(
        vex::HVector<int>(d->offsets.data(), d->offsets.size(), vex::MEM_HOST));
  }
  device = std::move(d);
  // fullRows is only set here, so code that reads it must have called onDevice first.
  fullRows = storesFullRows();
  if (fullRows && device->rows != nullptr) {
    device->fullStarts.resize(this->rows);
    for (unsigned long r = 0; r < this->rows; ++r) device->fullStarts[r] = (unsigned long)begin(r);
  }
  return *device;
}

template <typename T>
const int* SparseMatrix<T>::deviceColumns() {
  Device& d = onDevice();
  // Columns follow the values' layout: copied in order when offsets exists, else the whole array
  // passed like values.
  if (d.columns == nullptr) {
    d.columns = d.offsets.empty() ? shared::onDeviceOf(columns->data, columns->length(), d.inPlace)
                                  : entriesInOrder(*this, columns->data);
  }
  return d.columns->data;
}

template <typename T>
const int* SparseMatrix<T>::devicePackedColumns() {
  const Packing& p = packing();
  // An empty packing column list means the stored numbers are kept, so the raw device columns
  // serve.
  if (p.columns.length() == 0) return deviceColumns();
  Device& d = onDevice();
  if (d.packedColumns == nullptr) {
    d.packedColumns = d.offsets.empty() ? shared::onDeviceOf(p.columns.data, p.columns.length(), d.inPlace)
                                        : entriesInOrder(*this, p.columns.data);
  }
  return d.packedColumns->data;
}

template <typename T>
vexlas::SparseMatrix<T>& SparseMatrix<T>::raw() {
  Device& d = onDevice();
  if (d.matrix == nullptr) {
    // Ensures d.columns exists before the library matrix is built over it, with width features.
    deviceColumns();
    d.matrix = std::make_unique<vexlas::SparseMatrix<T>>(*context, *d.values, *d.columns, *d.rowPointers, this->rows,
                                                         this->features);
  }
  return *d.matrix;
}

template <typename T>
vexlas::SparseMatrix<T>& SparseMatrix<T>::packed() {
  Device& d = onDevice();
  if (d.packed == nullptr) {
    devicePackedColumns();
    // When the packing keeps the stored numbering no packed copy exists and the raw columns are
    // used, with width top + 1.
    const vex::DeviceVector<int>& columnsThere = d.packedColumns != nullptr ? *d.packedColumns : *d.columns;
    d.packed = std::make_unique<vexlas::SparseMatrix<T>>(*context, *d.values, columnsThere, *d.rowPointers, this->rows,
                                                         packing().width);
  }
  return *d.packed;
}

template <typename T>
const std::shared_ptr<const typename SparseMatrix<T>::Packing>& SparseMatrix<T>::sharedPacking() const {
  // A subset has its parent's from the start.
  std::call_once(packOnce, [this] {
    // packs is non-null already for a subset, so only a matrix built from its own arrays computes
    // pack().
    if (packs == nullptr) packs = pack();
  });
  return packs;
}

template <typename T>
std::shared_ptr<const typename SparseMatrix<T>::Packing> SparseMatrix<T>::pack() const {
  auto p = std::make_shared<Packing>();
  const unsigned long n = columns->length();
  std::vector<int>& used = p->space;
  const int* cols = columns->data;
  // top is the largest column number; with no entries it is 0.
  const unsigned long top = n == 0 ? 0 : (unsigned long)*std::max_element(cols, cols + n);
  std::vector<int> position;
  // The table path numbers used columns in ascending order: position first marks each used column
  // with 0, then gets its rank. The sort path gets the same ascending list from sort and unique.
  if (top < 4 * n + 1024) {
    // Column numbers within a few times the stored values: a table by
    // column number instead of sorting them.
    position.assign(top + 1, -1);
    for (unsigned long k = 0; k < n; ++k) position[cols[k]] = 0;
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
  // No renumbering when there are no entries or more than half the range 0..top is used: width is
  // then top + 1 and columns stays empty. Columns {2, 900, 2}: top 900 is under 4*3 + 1024, used =
  // {2, 900}, 4 is not above 901, so width 2 and packed columns {0, 1, 0}.
  if (n == 0 || 2 * used.size() > top + 1) {
    p->width = top + 1;
    return p;
  }
  p->width = used.size();
  p->columns.alloc(n);
  for (unsigned long k = 0; k < n; ++k) {
    // position is left empty only on the sort path, where the rank comes from a binary search in
    // used.
    p->columns.data[k] = !position.empty() ? position[cols[k]]
                                           : (int)(std::lower_bound(used.begin(), used.end(), cols[k]) - used.begin());
  }
  return p;
}

template <typename T>
const int* SparseMatrix<T>::packedAt() const {
  const Packing& p = packing();
  // Host column numbers in the same numbering that devicePackedColumns sends to the device.
  return p.columns.length() == 0 ? columns->data : p.columns.data;
}

template <typename T>
bool SparseMatrix<T>::storesFullRows() const {
  const std::vector<int>& space = packing().space;
  const unsigned long width = space.size();
  // A quick reject on the total: 3 rows over 4 used columns need exactly 12 entries; an empty
  // space gives false.
  if (width == 0 || entries != this->rows * width) return false;
  for (unsigned long r = 0; r < this->rows; ++r) {
    const int b = begin(r);
    if ((unsigned long)(end(r) - b) != width) return false;
    for (int k = b; k < end(r); ++k) {
      // Each row must store every used column, in ascending order, so its values are its dense
      // image at packed width.
      if (columns->data[k] != space[k - b]) return false;
    }
  }
  return true;
}

template <typename T>
vexsvm::SmoCsrRows<T> SparseMatrix<T>::kernelRows(bool packedColumns) {
  const int* c = packedColumns ? devicePackedColumns() : deviceColumns();
  Device& d = onDevice();
  // d.rows is null except for a subset read in place, whose rows the kernel finds through it.
  return {d.values->data, c, d.rowPointers->data, d.rows, this->rows};
}

template <typename T>
void SparseMatrix<T>::denseProduct(bool packedColumns, const T* D, unsigned long ldd, unsigned long count, T* C,
                                   unsigned long ldc) {
  // A subset read in place goes through the engine's kernel; otherwise the library computes C = M
  // * D (alpha 1, beta 0, so C is overwritten) over count columns of D.
  if (onDevice().rows != nullptr) {
    vexsvm::device::launchCsrDenseProduct<T>(kernelRows(packedColumns), entries, D, ldd, count, C, ldc);
    return;
  }
  vexlas::SparseMatrix<T>& m = packedColumns ? packed() : raw();
  m.csrmm(T(1), (int)count, const_cast<T*>(D), (int)ldd, T(0), C, (int)ldc);
}

// A row product sums the row's stored entries in stored order, each times
// the other row's value in its column (0 where it stores none).
template <typename T>
void SparseMatrix<T>::innerProduct(const vex::DeviceVector<T>& y, unsigned long row) {
  // A matrix of few entries: one kernel instead of a scatter and the
  // library's product, which cost more than the arithmetic.
  if (lookUpProduct(*this, row, 1, y, this->rows)) return;
  // y[i] becomes the product of row row with row i; s is where that row's values start in the
  // device arrays.
  Device& d = onDevice();
  const int s = d.first(*this, row);
  const T* stored = d.values->data;
  if (fullRows) {
    // The same sums, in the same order, over rows that are dense: the row's
    // values are its dense image in the stored columns.
    const unsigned long width = packing().space.size();
    // Indirect rows are found through fullStarts; rows copied in order or whole sit width apart
    // from row 0's start.
    if (d.rows != nullptr) {
      vexsvm::device::launchDenseRowProduct<T>(stored, width, d.fullStarts.data(), this->rows, stored + s, y.data);
    } else {
      vexsvm::device::launchDenseRowProduct<T>(stored + d.first(*this, 0), width, nullptr, this->rows, stored + s,
                                               y.data);
    }
    return;
  }
  const unsigned long width = packing().width;
  if (d.rows != nullptr) {
    // The row's dense image made on the host, as for a block of rows.
    selfProduct(row, 1, y, this->rows);
    return;
  }
  // Library path: the row's entries are scattered at packed width into a zeroed work row and one
  // csrmv multiplies the whole matrix by it.
  vexlas::SparseMatrix<T>& m = packed();
  const int count = end(row) - begin(row);
  std::unique_ptr<vex::DeviceVector<T>>& work = d.workRow;
  if (work == nullptr) work = std::make_unique<vex::DeviceVector<T>>(width);
  // The work row is kept between calls, so without zeroing the previous row's entries would add
  // into this product.
  __vexSafeCall(cudaMemset(work->data, 0, width * sizeof(T)), __FILE__, __LINE__);
  if (count > 0) m.sctr(work->data, s, count);
  m.csrmv(T(1), work->data, T(0), y.data);
}

template <typename T>
void SparseMatrix<T>::transProduct(const vex::DeviceVector<T>& B, const vex::DeviceVector<T>& C, unsigned long ldc,
                                   unsigned long n) {
  // C = M * B, where each of B's n columns holds features values.
  denseProduct(false, B.data, this->features, n, C.data, ldc);
}

template <typename T>
template <typename Column>
vex::DeviceVector<T>* SparseMatrix<T>::denseRows(unsigned long first, unsigned long count, unsigned long width,
                                                 Column column) {
  Device& d = onDevice();
  const unsigned long n = count * width;
  // column maps a stored entry to its place in the dense row; a negative result drops the entry.
  auto fill = [&](unsigned long r, T* dense) {
    std::fill(dense, dense + width, T(0));
    for (int k = begin(first + r); k < end(first + r); ++k) {
      const long c = column(k);
      if (c >= 0) dense[c] = values->data[k];
    }
  };
  std::unique_ptr<vex::DeviceVector<T>>& rows = d.denseRows;
  // In place, the host buffer only grows and the block is handed to the device from it; the result
  // lives in d.denseRows, which the next call replaces or reuses.
  if (d.inPlace) {
    if (d.hostRows.capacity < n) d.hostRows.alloc(n);
    for (unsigned long r = 0; r < count; ++r) fill(r, d.hostRows.data + r * width);
    rows = std::make_unique<vex::DeviceVector<T>>(d.hostRows.data, n);
    return rows.get();
  }
  // The device buffer is reused while its capacity holds count * width values; rows go over one
  // copy each.
  if (rows != nullptr && rows->capacity < n) rows.reset();
  if (rows == nullptr) {
    rows = std::make_unique<vex::DeviceVector<T>>(n);
  } else if (rows->len < n) {
    rows->alloc(n);
  }
  std::vector<T> dense(width);
  for (unsigned long r = 0; r < count; ++r) {
    fill(r, dense.data());
    __vexSafeCall(cudaMemcpy(rows->data + r * width, dense.data(), width * sizeof(T), cudaMemcpyHostToDevice), __FILE__,
                  __LINE__);
  }
  return rows.get();
}

template <typename T>
vex::DeviceVector<T>* SparseMatrix<T>::denseVector(unsigned long first, unsigned long count) {
  const int* cols = columns->data;
  // Dense rows over the stored column numbers, features wide.
  return denseRows(first, count, this->features, [cols](int k) { return long(cols[k]); });
}

template <typename T>
void SparseMatrix<T>::selfProduct(unsigned long first, unsigned long count, const vex::DeviceVector<T>& C,
                                  unsigned long ldc) {
  const unsigned long width = packing().width;
  // Rows in packed numbering at packed width, so denseProduct(true, ...) multiplies against the
  // same numbering.
  const int* cols = packedAt();
  const T* D = denseRows(first, count, width, [cols](int k) { return long(cols[k]); })->data;
  denseProduct(true, D, width, count, C.data, ldc);
}

namespace {
// Products of matrices of up to this many entries (per row of the other
// matrix) come from the kernel that looks each entry's column up: beyond
// it the lookups cost more than the library's dense rows.
constexpr unsigned long LOOKUP_ENTRIES = 128;
}  // namespace

template <typename T>
bool SparseMatrix<T>::lookUpProduct(SparseMatrix& other, unsigned long first, unsigned long count,
                                    const vex::DeviceVector<T>& C, unsigned long ldc) {
  // Only when this matrix stores at most 128 entries and the other's rows average at most 128; 4
  // rows holding 600 entries exceed 512 and fall back.
  if (this->nnz() > LOOKUP_ENTRIES) return false;
  unsigned long theirs = 0;
  for (unsigned long r = first; r < first + count; ++r) theirs += (unsigned long)(other.end(r) - other.begin(r));
  if (theirs > LOOKUP_ENTRIES * count) return false;
  vexsvm::device::launchCsrCrossProduct<T>(kernelRows(false), other.kernelRows(false), first, count, C.data, ldc);
  return true;
}

template <typename T>
void SparseMatrix<T>::wholeSelfProduct(const vex::DeviceVector<T>& C, unsigned long ldc) {
  // The full Gram matrix of the rows, C row stride ldc.
  if (!lookUpProduct(*this, 0, this->rows, C, ldc)) selfProduct(0, this->rows, C, ldc);
}

template <typename T>
void SparseMatrix<T>::crossProduct(SparseMatrix& samples, unsigned long first, unsigned long count,
                                   const vex::DeviceVector<T>& C, unsigned long ldc) {
  // The samples' rows are laid out in this matrix's packed column space; columns this matrix never
  // stores are dropped, as they would only meet zeros.
  if (lookUpProduct(samples, first, count, C, ldc)) return;
  const Packing& p = packing();
  const std::vector<int>& space = p.space;
  const bool packs = p.columns.length() != 0;
  const long width = (long)p.width;
  const int* cols = samples.columns->data;
  const T* D = samples
                   .denseRows(first, count, p.width,
                              [&](int k) {
                                // Without packing any column at or past width is dropped; with
                                // packing the column's rank is found by binary search in space.
                                if (!packs) return cols[k] < width ? long(cols[k]) : -1L;
                                const auto at = std::lower_bound(space.begin(), space.end(), cols[k]);
                                return at != space.end() && *at == cols[k] ? long(at - space.begin()) : -1L;
                              })
                   ->data;
  denseProduct(true, D, p.width, count, C.data, ldc);
}

template <typename T>
void SparseMatrix<T>::release() {
  // Drops the cached device layout and far copy; the next product builds them again.
  device.reset();
  this->farDevice.reset();
}

template <typename T>
NonZeros<T> SparseMatrix<T>::nonZeros() const {
  NonZeros<T> tally(this->features);
  for (unsigned long r = 0; r < this->rows; ++r) {
    // Counts every stored entry per column, stored zeros included.
    for (int k = begin(r); k < end(r); ++k) tally.add((unsigned long)columns->data[k], values->data[k]);
  }
  return tally;
}

template <typename T>
std::vector<T> SparseMatrix<T>::columnReach(const std::vector<T>& centre) const {
  const int* cols = columns->data;
  std::vector<T> reach(this->features, T(0));
  std::vector<unsigned long> stored(this->features, 0);
  auto centreAt = [&](unsigned long j) { return j < centre.size() ? centre[j] : T(0); };
  for (unsigned long r = 0; r < this->rows; ++r) {
    for (int k = begin(r); k < end(r); ++k) {
      // The largest squared distance from the centre per column over stored entries; columns past
      // centre's size have centre 0.
      const T d = values->data[k] - centreAt(cols[k]);
      reach[cols[k]] = std::max(reach[cols[k]], d * d);
      ++stored[cols[k]];
    }
  }
  for (unsigned long j = 0; j < this->features; ++j) {
    // A column some row does not store also reaches its implicit 0: centre 2 with 5 stored in one
    // of two rows gives max(9, 4) = 9.
    if (stored[j] < this->rows) reach[j] = std::max(reach[j], centreAt(j) * centreAt(j));
  }
  return reach;
}

namespace {

// How shifted(centre, apart) lays out the rows of its copy: each row's
// entries less the centre, those of the columns kept apart taken out, and
// an entry of -centre for each centred column that the row lacks, before
// its first stored column past it (a row in column order stays so, and its
// products sum as those of the same row held dense).
template <typename T>
class ShiftedRows {
public:
  ShiftedRows(const std::vector<T>& centre, const std::vector<unsigned long>& apart, unsigned long width)
      : centre(centre), place(width, 0), seen(centre.size(), 0) {
    // place is 1-based so 0 means not kept apart; centred lists, ascending, the columns with a
    // nonzero centre that stay in the rows.
    for (unsigned long t = 0; t < apart.size(); ++t) place[apart[t]] = t + 1;
    for (unsigned long j = 0; j < centre.size(); ++j) {
      if (centre[j] != 0 && place[j] == 0) centred.push_back(j);
    }
  }

  // Row r of m as the copy holds it: entry(column, value) for each of its
  // entries in order, apart(t, value) for its value in the t-th column kept
  // apart.
  template <typename Entry, typename Apart>
  void row(const SparseMatrix<T>& m, unsigned long r, Entry entry, Apart apart) {
    const int* cols = m.columns->data;
    const T* values = m.values->data;
    // A new stamp per row marks which columns the row stores without clearing seen.
    ++stamp;
    for (int k = m.begin(r); k < m.end(r); ++k) {
      if ((unsigned long)cols[k] < centre.size()) seen[cols[k]] = stamp;
    }
    auto lacking = centred.begin();
    // lacking only moves forward, so each centred column is emitted at most once per row, in
    // ascending order, as long as the row's columns ascend.
    auto fillBelow = [&](unsigned long column) {
      for (; lacking != centred.end() && *lacking < column; ++lacking) {
        if (seen[*lacking] != stamp) entry(*lacking, -centre[*lacking]);
      }
    };
    for (int k = m.begin(r); k < m.end(r); ++k) {
      const unsigned long j = (unsigned long)cols[k];
      // Values of columns kept apart go out raw, without the centre taken off.
      if (place[j] != 0) {
        apart(place[j] - 1, values[k]);
        continue;
      }
      fillBelow(j);
      entry(j, values[k] - (j < centre.size() ? centre[j] : T(0)));
    }
    // Centre {0, 1, 0, 3} and a row storing only column 2 as 5 give (1, -1), (2, 5), then here (3,
    // -3).
    fillBelow(place.size());
  }

private:
  const std::vector<T>& centre;
  std::vector<unsigned long> place;  // 1 + the place of a column in apart, 0 for the others
  std::vector<unsigned long> centred;
  std::vector<unsigned long> seen;  // == stamp: the row stores the column
  unsigned long stamp = 0;
};

}  // namespace

template <typename T>
AbstractMatrix<T>* SparseMatrix<T>::shifted(const std::vector<T>& centre,
                                            const std::vector<unsigned long>& apart) const {
  // The copy is as wide as the wider of the features and the centre.
  const unsigned long width = std::max<unsigned long>(this->features, centre.size());
  ShiftedRows<T> layout(centre, apart, width);
  auto none = [](unsigned long, T) {};
  unsigned long total = 0;
  auto count = [&](unsigned long, T) { ++total; };
  for (unsigned long r = 0; r < this->rows; ++r) layout.row(*this, r, count, none);
  // The count pass sizes the arrays; row pointers are int, so totals past INT_MAX are refused
  // before allocation.
  if (total > (unsigned long)INT_MAX) {
    throw vex::RuntimeException(
        "Unable to allocate memory: the shifted rows hold more values than 32-bit offsets reach");
  }
  auto v = std::make_unique<vexsvm::HostVector<T>>(total, vex::MEM_HOST);
  auto c = std::make_unique<vexsvm::HostVector<int>>(total, vex::MEM_HOST);
  auto p = std::make_unique<vexsvm::HostVector<int>>(this->rows + 1, vex::MEM_HOST);
  // The far values, column by column, until the copy takes them.
  std::vector<T> added(this->rows * apart.size(), T(0));
  int next = 0;
  p->data[0] = 0;
  for (unsigned long r = 0; r < this->rows; ++r) {
    layout.row(
        *this, r,
        [&](unsigned long j, T value) {
          v->data[next] = value;
          c->data[next++] = (int)j;
        },
        [&](unsigned long t, T value) { added[t * this->rows + r] = value; });
    p->data[r + 1] = next;
  }
  auto* copy = new SparseMatrix<T>(std::move(v), std::move(c), std::move(p), width, this->rows, context);
  copy->keepFar(*this, nullptr, apart.size());
  // The kept-apart values land after the farCount * rows values ahead of them in the copy's far.
  std::copy(added.begin(), added.end(), copy->far.begin() + this->farCount * this->rows);
  return shared::keepingRoots<T>(copy, *this);
}

template <typename T>
T SparseMatrix<T>::largestShiftedNorm(const std::vector<T>& centre) const {
  // Each centred row's squared norm is summed on the fly with nothing kept apart, and the largest
  // is returned without building the copy.
  ShiftedRows<T> layout(centre, {}, std::max<unsigned long>(this->features, centre.size()));
  T sum = 0;
  auto square = [&](unsigned long, T value) { sum += value * value; };
  auto none = [](unsigned long, T) {};
  return shared::largestOf<T>(this->rows, [&](unsigned long r) {
    sum = 0;
    layout.row(*this, r, square, none);
    return sum;
  });
}

template <typename T>
void SparseMatrix<T>::dotRows(const std::vector<T>& v, T* hi, T* lo) const {
  const int* cols = columns->data;
  for (unsigned long r = 0; r < this->rows; ++r) {
    // Each row's dot product with v is accumulated as a hi and lo pair; columns at or past v's
    // size count as 0.
    vexsvm::TwoFold<T> sum;
    for (int k = begin(r); k < end(r); ++k) {
      if ((unsigned long)cols[k] < v.size()) sum.addProduct(values->data[k], v[cols[k]]);
    }
    hi[r] = sum.hi;
    lo[r] = sum.lo;
  }
}

// Only double is instantiated here.
template class SparseMatrix<double>;

}  // namespace vexmag
