// Kernel matrices: one cuBLAS product for the inner products, then an
// element-wise transform on the device reading the squared norms.
#include "vexgp/tgkkern.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <limits>

#include "inc/vexargs.h"
#include "inc/vexexcept.h"

#define VEX_SRC_TGKKERN "vexdplus/vexgp/tgkkern.cpp"

namespace vexgp {

namespace {

// kernelCode maps entry c to code c + 1, so linear is 1 and sigmoid 6; code 0 stands for no match
// and makes GPKConfig throw.
const char* const KERNEL_NAMES[] = {"linear", "polynomial", "cauchy", "gaussian", "laplacian", "sigmoid"};

void checkKernelBlas(cublasStatus_t status, int line) { vexlas::safeBlasCall(status, VEX_SRC_TGKKERN, line); }

// Squared norm of row i of an n x d column-major matrix.
template <typename T>
T squaredNorm(const T* x, size_t n, size_t d, size_t i) {
  T sum = 0;
  for (size_t c = 0; c < d; ++c) sum += x[i + c * n] * x[i + c * n];
  return sum;
}

}  // namespace

bool dependsOnDistance(TGKKERN_TYPE type) {
  // Only these three kernels get centring, their rows as given on the device and difference
  // scales.
  return type == TGKKERN_CAUCHY || type == TGKKERN_GAUSSIAN || type == TGKKERN_LAPLACIAN;
}

template <typename T>
bool centringPays(T largest) {
  // Centring is chosen only for a largest squared norm above CENTRING_GAIN and at most a quarter
  // of the largest double; NaN fails both comparisons.
  return largest > T(CENTRING_GAIN) && largest <= std::numeric_limits<T>::max() / 4;
}

template <typename T>
void columnMeans(const T* x, size_t rows, size_t d, vex::HVector<T>& means) {
  means.alloc(d);
  for (size_t c = 0; c < d; ++c) {
    const T* column = x + c * rows;
    T sum = 0;
    for (size_t i = 0; i < rows; ++i) sum += column[i];
    // A finite sum gives the mean directly; only a column whose sum overflowed takes the scaled
    // pass below.
    if (std::isfinite(sum)) {
      means.data[c] = sum / T(rows);
      continue;
    }
    // The sum of finite values overflowed (200 values near 1e306): sum them
    // times 2^-k, rows < 2^k, which is exact and keeps every partial sum
    // below the largest double, and scale the mean back.
    const int k = std::ilogb(double(rows)) + 1;
    const T shrink = std::ldexp(T(1), -k);
    sum = 0;
    for (size_t i = 0; i < rows; ++i) sum += column[i] * shrink;
    means.data[c] = std::ldexp(sum / T(rows), k);
  }
}

template <typename T>
device::DifferenceScale<T> differenceScale(T s) {
  // s = m 4^h with 1 <= m < 4: h is half the exponent, rounded down.
  const int e = std::ilogb(s);
  // Integer division truncates towards zero, so odd negative exponents are lowered by one: e = -3
  // gives h = -2, not -1. Example: s = 0.1 has e = -4, h = -2 and m = 1.6, returning 4 and 0.625;
  // 1/s = (2^-h)^2 / m, here 16 / 1.6 = 10.
  const int h = e / 2 - (e < 0 && e % 2 != 0 ? 1 : 0);
  return {std::ldexp(T(1), -h), T(1) / std::ldexp(s, -2 * h)};
}

TGKKERN_TYPE kernelCode(const char* name) {
  if (name == nullptr) return TGKKERN_TYPE(0);
  for (int c = 0; c < 6; ++c)
    if (std::strcmp(name, KERNEL_NAMES[c]) == 0) return TGKKERN_TYPE(c + 1);
  return TGKKERN_TYPE(0);
}

template <typename T>
GPKConfig<T>::GPKConfig(vex::HVector<T>& params, const char* name) : type(kernelCode(name)), params(params) {
  if (type == 0) throw vex::AppException("Undefined kernel type");
  // params[0] is the degree: 2.5 truncates to 2 and fails the comparison, 3.0 passes.
  const double degree = params.data[0];
  // Truncation to a 32-bit integer and back keeps only positive whole numbers
  // in range (NaN and out-of-range values fail the comparison).
  const bool whole = degree > 0 && degree < 2147483648.0 && double(int32_t(degree)) == degree;
  if (!whole) throw vex::AppException("The degree of a kernel should be a positive integer");
  vex::checkScalar(params.data[1], "kappa[2]", vex::Domain::ANY);
  const double kappa[2] = {double(params.data[0]), double(params.data[1])};
  device::setKernelParams(kappa);
}

template <typename T>
GPKernel<T>::GPKernel(vexlas::BlasContext* context, vex::HVector<T>& params, const char* name)
    : context(context), config(params, name) {}

template <typename T>
GPKernel<T>::~GPKernel() {
  txNorm.reset();
  tyNorm.reset();
}

template <typename T>
bool GPKernel<T>::initScale(vex::HVector<T>& s, size_t d) {
  // Cleared first, so a call that returns false leaves no scales of an earlier call behind.
  scale.len = 0;
  const size_t p = s.length();
  if (p == 0) return false;
  // Covariate c uses s[c % p]: with d = 6 and p = 3, columns 0 and 3 share s[0].
  if (d < p || d % p != 0)
    throw vex::AppException("The number of covariates must be a multiple of the number of scale parameters");
  bool unit = true;
  for (size_t i = 0; i < p; ++i) {
    // Negated so that NaN is rejected along with zero and negative values.
    if (!(s.data[i] > 0)) throw vex::AppException("All scale parameters need to be positive");
    // An infinite scale would turn the scaled covariates into 0 * Inf = NaN.
    if (std::isinf(s.data[i])) {
      vex::fault("Invalid s[%llu] Inf: every element must be a finite number above 0", (unsigned long long)i + 1);
    }
    if (s.data[i] != 1.0) unit = false;
  }
  // Scales that are all 1 change nothing, so the rows are used unscaled.
  if (unit) return false;
  scale.alloc(d);
  differenceScales.alloc(d);
  for (size_t c = 0; c < d; ++c) {
    // Dividing a column by sqrt(s) divides its squared differences by s, the same factor the
    // difference scale carries.
    scale.data[c] = std::sqrt(s.data[c % p]);
    differenceScales.data[c] = differenceScale(s.data[c % p]);
  }
  return true;
}

template <typename T>
bool GPKernel<T>::initCentre(vex::HostMatrix<T>& X, T largest) {
  centre.len = 0;
  if (!dependsOnDistance(config.type) || !centringPays(largest)) return false;
  columnMeans(X.data.data, X.rows, X.cols, centre);
  // All-zero means would leave the rows as they are, so centring is reported only when some mean
  // is nonzero.
  for (size_t c = 0; c < X.cols; ++c)
    if (centre.data[c] != 0) return true;
  return false;
}

template <typename T>
T GPKernel<T>::rowNorms(const T* x, size_t rows, size_t d, const T* divisors, vex::HVector<T>& norms) {
  // norms is zeroed, then each column adds to it, reading the column-major input one contiguous
  // column at a time.
  norms.alloc(rows);
  std::memset(norms.data, 0, rows * sizeof(T));
  for (size_t c = 0; c < d; ++c) {
    const T* column = x + c * rows;
    if (divisors == nullptr) {
      for (size_t i = 0; i < rows; ++i) norms.data[i] += column[i] * column[i];
    } else {
      const T divisor = divisors[c];
      for (size_t i = 0; i < rows; ++i) {
        const T v = column[i] / divisor;
        norms.data[i] += v * v;
      }
    }
  }
  T largest = 0;
  // std::max keeps its first argument when the comparison with NaN is false, so NaN norms never
  // become the largest.
  for (size_t i = 0; i < rows; ++i) largest = std::max(largest, norms.data[i]);
  return largest;
}

// Centring comes before scaling (which divides each column by its own
// value, so the order does not change the distances): a far value less a
// centre near it is exact, where its scaled copy would already have rounded
// away the digits that the distances keep.
template <typename T>
const T* GPKernel<T>::prepared(vex::HostMatrix<T>& src, vex::HVector<T>& dst, bool scaling, bool centring) {
  // Neither step applies: the caller reads src itself and dst is left as it was.
  if (!scaling && !centring) return src.data.data;
  const size_t rows = src.rows, d = src.cols;
  dst.alloc(rows * d);
  for (size_t c = 0; c < d; ++c) {
    const T* in = src.data.data + c * rows;
    T* out = dst.data + c * rows;
    if (!centring) {
      const T divisor = scale.data[c];
      for (size_t i = 0; i < rows; ++i) out[i] = in[i] / divisor;
    } else {
      const T shift = centre.data[c], divisor = scaling ? scale.data[c] : T(1);
      for (size_t i = 0; i < rows; ++i) out[i] = (in[i] - shift) / divisor;
    }
  }
  return dst.data;
}

template <typename T>
void GPKernel<T>::uploadRows(vex::HostMatrix<T>& src, vex::DeviceVector<T>& dst, bool scaling, bool centring) {
  dst.len = 0;
  // An empty dst makes rowsOf fall back to the prepared copy; the rows as given are uploaded only
  // when they differ from it and the kernel reads distances.
  if (dependsOnDistance(config.type) && (scaling || centring)) upload(dst, src.data.data, src.rows, src.cols);
}

template <typename T>
void GPKernel<T>::uploadScales(bool scaling, size_t d) {
  dScales.len = 0;
  // Left empty, dScales makes scalesOf return nullptr.
  if (!dependsOnDistance(config.type) || !scaling) return;
  dScales.alloc(d);
  dScales.copy(differenceScales, 0, 0, d);
}

template <typename T>
const T* GPKernel<T>::rowsOf(const vex::DeviceVector<T>& moved, const vex::DeviceVector<T>& rows) const {
  return rows.length() > 0 ? rows.data : moved.data;
}

template <typename T>
const device::DifferenceScale<T>* GPKernel<T>::scalesOf() const {
  return dScales.length() > 0 ? dScales.data : nullptr;
}

template <typename T>
void GPKernel<T>::upload(vex::DeviceVector<T>& dst, const T* src, size_t rows, size_t d) {
  dst.alloc(rows * d);
  checkKernelBlas(cublasSetMatrix((int)rows, (int)d, sizeof(T), src, (int)rows, dst.data, (int)rows), __LINE__);
}

template <typename T>
void GPKernel<T>::growNorms(vex::DeviceVector<T>& norms, std::unique_ptr<vex::LinearTexture<T>>& texture, size_t n,
                            bool x) {
  // When alloc reports false and a texture exists, the current texture stays in use; otherwise it
  // is rebuilt over norms and handed to the device as the x or y norm texture.
  if (!norms.alloc(n) && texture) return;
  texture.reset();
  texture.reset(new vex::LinearTexture<T>(norms));
  if (x)
    device::setXNormTexture(texture->texture);
  else
    device::setYNormTexture(texture->texture);
}

template <typename T>
void GPKernel<T>::find(vex::HostMatrix<T>& K, vex::HostMatrix<T>& X, vex::HVector<T>& s) {
  const size_t n = X.rows, d = X.cols;
  covariates = d;
  const bool scaling = initScale(s, d);
  const T* divisors = scaling ? scale.data : nullptr;
  // rowNorms fills hxNorm and returns the largest scaled squared norm, which decides centring; the
  // device norms are taken below from the Gram diagonal instead.
  const bool centring = dependsOnDistance(config.type) && initCentre(X, rowNorms(X.data.data, n, d, divisors, hxNorm));
  const T* x = prepared(X, hx, scaling, centring);
  upload(dx, x, n, d);
  uploadRows(X, dxRows, scaling, centring);
  uploadScales(scaling, d);
  dk.alloc(n * n);
  vexlas::DenseMatrix<T> gram(context, dx, n, d, n);
  // Only the upper triangle of dk gets x x^T; the lower one is filled on the host after the
  // transform.
  gram.syrk(CUBLAS_FILL_MODE_UPPER, CUBLAS_OP_N, T(1), T(0), dk.data, (int)n);
  growNorms(dxNorm, txNorm, n, true);
  // The squared norms are the Gram diagonal, so they match the inner products they are combined
  // with.
  device::copyNorm(dxNorm.data, dk.data, n);
  __vexSafeCall(cudaDeviceSynchronize(), VEX_SRC_TGKKERN, __LINE__);
  computeKernelMatrix(dk, n);
  T* k = K.data.data;
  checkKernelBlas(cublasGetMatrix((int)n, (int)n, sizeof(T), dk.data, (int)n, k, (int)n), __LINE__);
  // Mirror the upper triangle in tiles, so that both the rows read and the
  // columns written stay in cache.
  constexpr size_t TILE = 64;
  // Within each tile the entries with i < j are copied from row i, column j to row j, column i;
  // tiles with i0 > j0 hold no upper entries and are skipped.
  for (size_t j0 = 0; j0 < n; j0 += TILE)
    for (size_t i0 = 0; i0 <= j0; i0 += TILE)
      for (size_t j = j0; j < j0 + TILE && j < n; ++j)
        for (size_t i = i0; i < i0 + TILE && i < j; ++i) k[j + i * n] = k[i + j * n];
  // Faults on the first entry that is not finite, using the prepared rows for its diagnosis.
  checkValues(K, x, x, d);
}

template <typename T>
void GPKernel<T>::find(vex::HostMatrix<T>& K, vex::HostMatrix<T>& X, vex::HostMatrix<T>& Y, vex::HVector<T>& s) {
  const size_t n = X.rows, m = Y.rows, d = X.cols;
  covariates = d;
  const bool scaling = initScale(s, d);
  const T* divisors = scaling ? scale.data : nullptr;
  // The squared norms of the scaled rows, bit for bit those of the scaled
  // copies; formed again from the rows less the centre when they are centred.
  const T largest =
      std::max(rowNorms(X.data.data, n, d, divisors, hxNorm), rowNorms(Y.data.data, m, d, divisors, hyNorm));
  // The centre is X's column means applied to Y as well, so both sets shift by one vector and
  // their differences are unchanged.
  const bool centring = initCentre(X, largest);
  const T* x = prepared(X, hx, scaling, centring);
  const T* y = prepared(Y, hy, scaling, centring);
  if (centring) {
    // Recomputed from the centred rows, so the uploaded norms match the uploaded rows.
    rowNorms(x, n, d, nullptr, hxNorm);
    rowNorms(y, m, d, nullptr, hyNorm);
  }
  upload(dx, x, n, d);
  upload(dy, y, m, d);
  uploadRows(X, dxRows, scaling, centring);
  uploadRows(Y, dyRows, scaling, centring);
  uploadScales(scaling, d);
  dk.alloc(n * m);
  vexlas::DenseMatrix<T> left(context, dx, n, d, n);
  // dk = x y^T, n x m, column-major with leading dimension n.
  left.gemm_a(CUBLAS_OP_N, CUBLAS_OP_T, (int)m, T(1), dy.data, (int)m, T(0), dk.data, (int)n);
  growNorms(dxNorm, txNorm, n, true);
  // Unlike the symmetric case, the norms come from the host, computed by rowNorms.
  dxNorm.copy(hxNorm, 0, 0, n);
  growNorms(dyNorm, tyNorm, m, false);
  dyNorm.copy(hyNorm, 0, 0, m);
  computeKernelMatrix(dk, n, m);
  checkKernelBlas(cublasGetMatrix((int)n, (int)m, sizeof(T), dk.data, (int)n, K.data.data, (int)n), __LINE__);
  checkValues(K, x, y, d);
}

template <typename T>
void GPKernel<T>::checkValues(const vex::HostMatrix<T>& K, const T* x, const T* y, size_t d) const {
  const size_t n = K.rows, m = K.cols;
  for (size_t e = 0; e < n * m; ++e) {
    const T value = K.data.data[e];
    if (std::isfinite(value)) continue;
    // K is column-major, so element e is row e % n and column e / n.
    const size_t i = e % n, j = e / n;
    // The distance kernels' values lie in [0, 1], and the linear and sigmoid
    // kernels of rows with finite squared norms are finite: what remains is
    // the polynomial's power.
    char cause[160];
    // Causes are tested in order: row i of x, row j of y, and otherwise the power.
    if (!std::isfinite(squaredNorm(x, n, d, i)))
      std::snprintf(cause, sizeof cause, "the squared norm of row %lu of X (after scaling) is beyond the double range",
                    i + 1);
    else if (!std::isfinite(squaredNorm(y, m, d, j)))
      std::snprintf(cause, sizeof cause, "the squared norm of row %lu of %s (after scaling) is beyond the double range",
                    j + 1, y == x ? "X" : "Y");
    else
      std::snprintf(cause, sizeof cause, "the power is beyond the single-precision range (about 3.4e38)");
    vex::fault("Kernel value (%lu, %lu) is %s: %s", (unsigned long)i + 1, (unsigned long)j + 1,
               vex::valueText(value).c_str(), cause);
  }
}

template <typename T>
void GPKernel<T>::computeKernelMatrix(vex::DeviceVector<T>& K, size_t n) {
  // The linear kernel's values are the inner products already in K.
  if (config.type == TGKKERN_LINEAR) return;
  const T* x = rowsOf(dx, dxRows);
  // Both row sets are x for the symmetric matrix.
  device::transformKernelMatrix(config.type, K.data, device::KernelRows<T>{x, x, n, covariates, scalesOf()}, n, true);
  __vexSafeCall(cudaDeviceSynchronize(), VEX_SRC_TGKKERN, __LINE__);
}

template <typename T>
void GPKernel<T>::computeKernelMatrix(vex::DeviceVector<T>& K, size_t n, size_t m) {
  if (config.type == TGKKERN_LINEAR) return;
  const device::KernelRows<T> rows{rowsOf(dx, dxRows), rowsOf(dy, dyRows), m, covariates, scalesOf()};
  device::transformKernelMatrix(config.type, K.data, rows, n, false);
  __vexSafeCall(cudaDeviceSynchronize(), VEX_SRC_TGKKERN, __LINE__);
}

// Only double is instantiated.
template bool centringPays<double>(double);
template void columnMeans<double>(const double*, size_t, size_t, vex::HVector<double>&);
template device::DifferenceScale<double> differenceScale<double>(double);
template class GPKConfig<double>;
template class GPKernel<double>;

}  // namespace vexgp
