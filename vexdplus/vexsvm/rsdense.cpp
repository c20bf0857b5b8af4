#include "vexsvm/rsdense.h"

#include <algorithm>
#include <vector>

#include "vexsvm/rsdevice.h"
#include "vexsvm/rsmatrixshared.h"
#include "vexsvm/rsterms.h"
#include "inc/vexlas.h"

namespace vexmag {

// On the device each sample is one column of a features x rows matrix. The
// kernels read the rows in place where the device reads host memory (a
// subset's where its parent holds them, by their starts), else a device
// copy of the rows in order.
template <typename T>
struct DenseMatrix<T>::Device {
  std::unique_ptr<vex::DeviceVector<T>> values;
  const unsigned long* starts = nullptr;        // of rows read in place in a parent's values
  std::unique_ptr<vex::DeviceVector<T>> view;   // the rows handed out by denseVector
  std::unique_ptr<vex::DeviceVector<T>> batch;  // such rows copied in order
  std::unique_ptr<vex::DeviceVector<T>> across;  // the other rows of a product, feature by feature
};

namespace {

// Values of the other rows of a product turned at once (4 MiB).
constexpr unsigned long CROSS_BUDGET = 1ul << 19;

// count rows from first of a matrix, in order, into device memory at out.
template <typename T>
void copyRows(const DenseMatrix<T>& m, unsigned long first, unsigned long count, T* out) {
  const unsigned long f = m.features;
  for (unsigned long r = 0; r < count; ++r) {
    __vexSafeCall(cudaMemcpy(out + r * f, m.rowAt(first + r), f * sizeof(T), cudaMemcpyHostToDevice), __FILE__,
                  __LINE__);
  }
}

// Column j of a row of features values less the centre (either read as 0
// past its end).
template <typename T>
T lessCentre(const T* row, unsigned long features, const std::vector<T>& centre, unsigned long j) {
  return (j < features ? row[j] : T(0)) - (j < centre.size() ? centre[j] : T(0));
}

template <typename T>
std::unique_ptr<vex::DeviceVector<T>> rowsInOrder(const DenseMatrix<T>& m) {
  auto out = std::make_unique<vex::DeviceVector<T>>(m.rows * m.features);
  copyRows(m, 0, m.rows, out->data);
  return out;
}

}  // namespace

template <typename T>
DenseMatrix<T>::DenseMatrix(std::unique_ptr<vexsvm::HostVector<T>> values, unsigned long features, unsigned long rows,
                            vexlas::BlasContext* context)
    : AbstractMatrix<T>(features, rows), values(std::move(values)), context(context) {
  computeNorms();
}

template <typename T>
DenseMatrix<T>::DenseMatrix(const DenseMatrix& parent, const vex::IndexList<unsigned long>& list)
    : AbstractMatrix<T>(parent.features, list.length(), parent.index, parent.norms, list),
      values(std::make_unique<vexsvm::HostVector<T>>(parent.values->data, parent.values->length())),
      starts(list.length()),
      context(parent.context) {
  const unsigned long f = this->features;
  for (unsigned long j = 0; j < this->rows; ++j) {
    const unsigned long s = list.data[j];
    starts[j] = parent.starts.empty() ? s * f : parent.starts[s];
  }
  this->keepFar(parent, list.data, 0);
}

template <typename T>
DenseMatrix<T>::~DenseMatrix() = default;

template <typename T>
void DenseMatrix<T>::computeNorms() {
  for (unsigned long r = 0; r < this->rows; ++r) {
    T sum = 0;
    const T* row = rowAt(r);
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
  const unsigned long features = vexsvm::scaledFeatures(this->features, bounds.length());
  auto scaled = std::make_unique<vexsvm::HostVector<T>>(this->rows * features, vex::MEM_HOST);
  applyScale(scaled->data, nullptr, nullptr, range, bounds);
  return new DenseMatrix<T>(std::move(scaled), features, this->rows, context);
}

template <typename T>
void DenseMatrix<T>::sctr(const vexsvm::HostVector<T>& dst, unsigned long row, bool) const {
  __vexSafeCall(cudaMemcpy(dst.data, rowAt(row), this->features * sizeof(T), cudaMemcpyDefault), __FILE__, __LINE__);
}

template <typename T>
void DenseMatrix<T>::measure(const vexsvm::HostVector<double2>& bounds) const {
  Multibound<T> store;
  for (unsigned long r = 0; r < this->rows; ++r) {
    const T* row = rowAt(r);
    for (unsigned long j = 0; j < this->features; ++j) shared::widen(store.bounds, j, row[j]);
  }
  shared::storeBounds(store.bounds, bounds);
}

template <typename T>
unsigned long DenseMatrix<T>::preScale(const double2&, const vexsvm::HostVector<double2>& bounds) const {
  return this->rows * vexsvm::scaledFeatures(this->features, bounds.length());
}

template <typename T>
void DenseMatrix<T>::applyScale(T* out, int*, int*, const double2& range,
                                const vexsvm::HostVector<double2>& bounds) const {
  unsigned long k = 0;
  const unsigned long features = vexsvm::scaledFeatures(this->features, bounds.length());
  for (unsigned long r = 0; r < this->rows; ++r) {
    const T* row = rowAt(r);
    for (unsigned long j = 0; j < features; ++j) {
      out[k++] = shared::scaleValue(j < this->features ? row[j] : T(0), j, range, bounds);
    }
  }
}

template <typename T>
typename DenseMatrix<T>::Device& DenseMatrix<T>::onDevice() {
  if (device != nullptr) return *device;
  auto d = std::make_unique<Device>();
  const bool inPlace = vex::readsHostMemory();
  if (starts.empty()) {
    d->values = shared::onDeviceOf(values->data, this->rows * this->features, inPlace);
  } else if (inPlace) {
    d->values = std::make_unique<vex::DeviceVector<T>>(values->data, values->length());
    d->starts = starts.data();
  } else {
    d->values = rowsInOrder(*this);
  }
  device = std::move(d);
  return *device;
}

template <typename T>
void DenseMatrix<T>::innerProduct(const vex::DeviceVector<T>& y, unsigned long row) {
  // One row per solver step: a product of its own rather than the library's
  // matrix product, whose packing of the whole matrix costs more than the
  // row itself.
  Device& d = onDevice();
  const T* v = d.values->data;
  const T* x = v + (d.starts != nullptr ? d.starts[row] : row * this->features);
  vexsvm::device::launchDenseRowProduct<T>(v, this->features, d.starts, this->rows, x, y.data);
}

// The products of samples with the rows, each summed as the kernel rows
// sum it (the library's matrix product sums in another order): the
// decision values of the probability fit's folds, and of any prediction,
// are those of the same data held as compressed rows.
template <typename T>
void DenseMatrix<T>::transProduct(const vex::DeviceVector<T>& B, const vex::DeviceVector<T>& C, unsigned long ldc,
                                  unsigned long n) {
  Device& d = onDevice();
  const unsigned long f = this->features;
  // The rows turned for the product take at most a batch of 256 rows of
  // 2,048 features (4 MiB): wider rows go in fewer at a time.
  const unsigned long step = std::max(1ul, CROSS_BUDGET / f);
  if (d.across == nullptr) d.across = std::make_unique<vex::DeviceVector<T>>();
  d.across->alloc(f * vexsvm::device::crossRows(std::min(n, step)));
  for (unsigned long r = 0; r < n; r += step) {
    vexsvm::device::launchDenseCrossProduct<T>(d.values->data, f, d.starts, this->rows, B.data + r * f,
                                               std::min(step, n - r), d.across->data, C.data + r * ldc, ldc);
  }
}

template <typename T>
vex::DeviceVector<T>* DenseMatrix<T>::denseVector(unsigned long first, unsigned long count) {
  Device& d = onDevice();
  const unsigned long n = count * this->features;
  if (d.starts == nullptr) {
    d.view = std::make_unique<vex::DeviceVector<T>>(d.values->data + first * this->features, n);
    return d.view.get();
  }
  if (d.batch == nullptr) d.batch = std::make_unique<vex::DeviceVector<T>>();
  d.batch->alloc(n);
  copyRows(*this, first, count, d.batch->data);
  return d.batch.get();
}

// The kernel rows of a block, each as innerProduct sums it (the library's
// matrix product sums in another order): the initial gradient and the
// whole kernel matrix are those of the rows one at a time, and of the same
// data held as compressed rows.
template <typename T>
void DenseMatrix<T>::selfProduct(unsigned long first, unsigned long count, const vex::DeviceVector<T>& C,
                                 unsigned long ldc) {
  Device& d = onDevice();
  vexsvm::device::launchDenseSelfProduct<T>(d.values->data, this->features, d.starts, this->rows, first, count, C.data,
                                            ldc);
}

template <typename T>
void DenseMatrix<T>::release() {
  device.reset();
  this->farDevice.reset();
}

template <typename T>
NonZeros<T> DenseMatrix<T>::nonZeros() const {
  NonZeros<T> tally(this->features);
  for (unsigned long r = 0; r < this->rows; ++r) {
    const T* row = rowAt(r);
    for (unsigned long j = 0; j < this->features; ++j) tally.add(j, row[j]);
  }
  return tally;
}

template <typename T>
std::vector<T> DenseMatrix<T>::columnReach(const std::vector<T>& centre) const {
  const unsigned long f = this->features;
  std::vector<T> reach(f, T(0));
  for (unsigned long r = 0; r < this->rows; ++r) {
    const T* row = rowAt(r);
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
    const T* row = rowAt(r);
    for (unsigned long j = 0; j < width; ++j) {
      *o++ = isApart[j] ? T(0) : lessCentre(row, f, centre, j);
    }
  }
  auto* copy = new DenseMatrix<T>(std::move(out), width, this->rows, context);
  copy->keepFar(*this, nullptr, apart.size());
  for (unsigned long t = 0; t < apart.size(); ++t) {
    for (unsigned long r = 0; r < this->rows; ++r) {
      copy->farValue(r, this->farCount + t) = apart[t] < f ? rowAt(r)[apart[t]] : T(0);
    }
  }
  return shared::keepingRoots<T>(copy, *this);
}

template <typename T>
T DenseMatrix<T>::largestShiftedNorm(const std::vector<T>& centre) const {
  const unsigned long f = this->features;
  const unsigned long width = std::max<unsigned long>(f, centre.size());
  return shared::largestOf<T>(this->rows, [&](unsigned long r) {
    const T* row = rowAt(r);
    T sum = 0;
    for (unsigned long j = 0; j < width; ++j) {
      const T v = lessCentre(row, f, centre, j);
      sum += v * v;
    }
    return sum;
  });
}

template <typename T>
void DenseMatrix<T>::dotRows(const std::vector<T>& v, T* hi, T* lo) const {
  const unsigned long f = this->features;
  const unsigned long m = std::min<unsigned long>(f, v.size());
  for (unsigned long r = 0; r < this->rows; ++r) {
    const T* row = rowAt(r);
    vexsvm::TwoFold<T> sum;
    for (unsigned long j = 0; j < m; ++j) sum.addProduct(row[j], v[j]);
    hi[r] = sum.hi;
    lo[r] = sum.lo;
  }
}

template class DenseMatrix<double>;

}  // namespace vexmag
