#include "vexsvm/rsdense.h"

#include <algorithm>
#include <vector>

#include "vexsvm/rsdevice.h"
#include "vexsvm/rsmatrixshared.h"
#include "inc/vexlas.h"

namespace vexmag {

// On the device each sample is one column of a features x rows matrix.
template <typename T>
struct DenseMatrix<T>::Device {
  std::unique_ptr<vex::DeviceVector<T>> values;
  vexlas::DenseMatrix<T> matrix;
  std::unique_ptr<vex::DeviceVector<T>> view;  // the rows handed out by denseVector

  Device(const vexsvm::HostVector<T>& host, vexlas::BlasContext* context, unsigned long features, unsigned long rows)
      : values(shared::onDeviceOf(host.data, rows * features, vex::readsHostMemory())),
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
    for (unsigned long j = 0; j < this->features; ++j) shared::widen(store.bounds, j, row[j]);
  }
  shared::storeBounds(store.bounds, bounds);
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
    for (unsigned long j = 0; j < this->features; ++j) out[k++] = shared::scaleValue(row[j], j, range, bounds);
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

// The kernel rows of a block, each as innerProduct sums it (the library's
// matrix product sums in another order): the initial gradient and the
// whole kernel matrix are those of the rows one at a time, and of the same
// data held as compressed rows.
template <typename T>
void DenseMatrix<T>::selfProduct(unsigned long first, unsigned long count, const vex::DeviceVector<T>& C,
                                 unsigned long ldc) {
  const vex::DeviceVector<T>& v = *onDevice().values;
  vexsvm::device::launchDenseSelfProduct<T>(v.data, this->features, this->rows, first, count, C.data, ldc);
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
  return shared::keepingRoots<T>(copy, *this);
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

template class DenseMatrix<double>;

}  // namespace vexmag
