#include "vexgp/kaqard2.h"

#include <algorithm>
#include <cfloat>
#include <cmath>
#include <limits>
#include <vector>

#include "inc/vexargs.h"
#include "inc/vexdev.h"
#include "inc/vexexcept.h"

#define VEX_SRC_KAQARD2 "vexdplus/vexgp/kaqard2.cpp"

namespace vexgp {

namespace {

uint64_t ceilDiv(uint64_t a, uint64_t b) { return (a + b - 1) / b; }

template <typename T>
T largestMagnitude(const vex::HostMatrix<T>& M) {
  T top = 0;
  for (uint64_t i = 0; i < M.rows * M.cols; ++i) top = std::max(top, std::fabs(M.data.data[i]));
  return top;
}

// Element operations of one candidate: the packed kernel matrix (N2 Kd
// products), its factorisation (N^3 / 6 multiply-adds) and the forward
// substitutions that ride along with it (K N2).
uint64_t candidateWork(uint64_t N, uint64_t N2, uint64_t Kd, uint64_t K) {
  return N2 * (Kd + K) + N * N * N / 6;
}

}  // namespace

template <typename T>
KaqARD2<T>::~KaqARD2() {
  candidateTexture.reset();
  covariateTexture.reset();
  covariates.reset();
}

template <typename T>
uint64_t KaqARD2<T>::initialize(vex::HostMatrix<T>& x, vex::HostMatrix<T>& t, vex::HostMatrix<T>& samples) {
  // A candidate's kernel matrix and its class columns are factorised as one
  // matrix of order N + K of the batched Cholesky, whose offsets are 32-bit;
  // refuse larger N before allocating.
  const uint64_t most = vxq_multichol::MultiCholesky<T>::MAX_ORDER;
  if (x.rows + t.cols > most)
    vex::fault("Too many points for relevance determination: N = %lu, at most %lu with K = %lu", (unsigned long)x.rows,
               (unsigned long)(t.cols < most ? most - t.cols : 0), (unsigned long)t.cols);
  N = x.rows;
  Kd = x.cols;
  K = t.cols;
  N2 = N * (N + 1) / 2;
  stride = (N + K) * (N + K + 1) / 2;
  const uint64_t S = samples.cols;
  cholesky.reset();
  cholesky.reset(new vxq_multichol::MultiCholesky<T>(N + K, N));
  device::setMardDims(N, Kd, K, stride);
  covariateTexture.reset();
  covariates.reset();
  covariates.reset(new vex::Array2D<T>(N, Kd));
  covariateTexture.reset(new vex::ArrayTexture<T>(*covariates));
  const T* moved = x.data.data;
  vex::HVector<T> centre, centred;
  if (centres(x, samples)) {
    columnMeans(x.data.data, N, Kd, centre);
    centred.alloc(N * Kd);
    for (uint64_t c = 0; c < Kd; ++c)
      for (uint64_t i = 0; i < N; ++i) centred.data[c * N + i] = moved[c * N + i] - centre.data[c];
    moved = centred.data;
  }
  __vexSafeCall(
      cudaMemcpy2DToArray(covariates->array, 0, 0, moved, N * sizeof(T), N * sizeof(T), Kd, cudaMemcpyHostToDevice),
      VEX_SRC_KAQARD2, __LINE__);
  const bool distances = dependsOnDistance(config.type);
  const uint64_t usable = 3 * vex::memsize() / 4, shared = sizeof(T) * N * (K + (distances ? Kd : 0));
  const uint64_t perCandidate = stride + N * (Kd + 1) + Kd + 1 + (distances ? 2 * Kd : 0);
  const uint64_t F = usable > shared ? (usable - shared) / (sizeof(T) * perCandidate) : 0;
  B = std::min<uint64_t>(S, 4 * ceilDiv(std::min<uint64_t>(F, 1024), 4));
  // Interrupts are polled once per batch, so a batch holds no more work than
  // a fraction of a second takes, but enough candidates for one block of the
  // factorisation (one matrix) on every multiprocessor: fewer would leave
  // multiprocessors idle without polling sooner.
  const uint64_t fill = uint64_t(vex::mpcount());
  if (B > 0) B = std::min<uint64_t>(B, std::max<uint64_t>(fill, WORK_PER_BATCH / candidateWork(N, N2, Kd, K)));
  if (B == 0)
    vex::fault("Not enough device memory for the kernel matrix of one candidate (%lu points)", (unsigned long)N);
  candidates.alloc(B * Kd);
  norms.alloc(B * N);
  scaled.alloc(B * N * Kd);
  kernels.alloc(B * stride);
  classes.alloc(N * K);
  classes.copy(t.data, 0, 0, N * K);
  forms.alloc(B);
  hostForms.alloc(B);
  rows.len = 0;
  scales.len = 0;
  if (distances) {
    rows.alloc(N * Kd);
    rows.copy(x.data, 0, 0, N * Kd);
    hostScales.alloc(B * Kd);
    scales.alloc(B * Kd);
  }
  scaledCandidate.alloc(Kd);
  candidateTexture.reset();
  candidateTexture.reset(new vex::LinearTexture<T>(candidates));
  device::setMardTextures(covariateTexture->texture, candidateTexture->texture);
  // The kernel parameters share their device constant with the kernel
  // matrices; write them again in case another computation changed them.
  const double kappa[2] = {double(config.params.data[0]), double(config.params.data[1])};
  device::setKernelParams(kappa);
  return B;
}

template <typename T>
void KaqARD2<T>::loadCandidates(const vex::HostMatrix<T>& samples, uint64_t start, uint64_t count) {
  candidates.copy(samples.data, 0, start * Kd, count * Kd);
  if (scales.length() == 0) return;
  const T* theta = samples.data.data + start * Kd;
  for (uint64_t i = 0; i < count * Kd; ++i) hostScales.data[i] = differenceScale(theta[i]);
  scales.copy(hostScales, 0, 0, count * Kd);
}

template <typename T>
void KaqARD2<T>::findKernelValues(unsigned long count) {
  device::mardScale(scaled.data, norms.data, N, count);
  device::mardKernel(config.type, kernels.data, scaled.data, norms.data, rows.data, scales.data, N, count);
  device::mardClasses(kernels.data, classes.data, N * K, count);
  __vexSafeCall(cudaDeviceSynchronize(), VEX_SRC_KAQARD2, __LINE__);
}

template <typename T>
void KaqARD2<T>::update(vex::HostMatrix<T>& x, vex::HostMatrix<T>& t, vex::HostMatrix<T>& samples,
                        vex::HVector<T>& result) {
  const uint64_t S = samples.cols;
  for (uint64_t i = 0; i < Kd; ++i) result.data[i] = 0;
  // Weights exp(-q/2) are kept relative to the largest exponent seen so far,
  // so that they cannot all underflow; when a later batch raises the
  // largest, what was accumulated is rescaled.
  T total = 0;
  T top = -std::numeric_limits<T>::infinity();
  for (uint64_t start = 0; start < S; start += B) {
    const uint64_t count = std::min(B, S - start);
    loadCandidates(samples, start, count);
    findKernelValues(count);
    vex::DeviceVector<T> factors(kernels.data, count * stride);
    try {
      cholesky->find(factors);
    } catch (const vex::AppException&) {
      checkOverflow(x, samples, start, count);
      throw;
    }
    vex::checkUserInterrupt();
    device::mardWeight(forms.data, kernels.data, count);
    __vexSafeCall(cudaDeviceSynchronize(), VEX_SRC_KAQARD2, __LINE__);
    hostForms.copy(forms, 0, 0, B);
    T batchTop = top;
    for (uint64_t s = 0; s < count; ++s) {
      if (std::isnan(hostForms.data[s]))
        vex::fault(
            "The quadratic form Yhat' C^-1 Yhat of candidate %lu is NaN: Yhat is beyond the double range for "
            "its kernel matrix C",
            (unsigned long)(start + s + 1));
      batchTop = std::max(batchTop, T(-0.5) * hostForms.data[s]);
    }
    if (batchTop > top) {
      const T rescale = top == -std::numeric_limits<T>::infinity() ? T(0) : std::exp(top - batchTop);
      total *= rescale;
      for (uint64_t i = 0; i < Kd; ++i) result.data[i] *= rescale;
      top = batchTop;
    }
    T batchWeight = 0;
    for (uint64_t s = 0; s < count; ++s) {
      const T w = std::exp(T(-0.5) * hostForms.data[s] - top);
      batchWeight += w;
      const T* theta = samples.data.data + (start + s) * Kd;
      for (uint64_t i = 0; i < Kd; ++i) scaledCandidate.data[i] = w * theta[i];
      for (uint64_t i = 0; i < Kd; ++i) result.data[i] += scaledCandidate.data[i];
    }
    total += batchWeight;
  }
  // Every form infinite: no candidate has a weight, and the mean is undefined.
  if (top == -std::numeric_limits<T>::infinity())
    vex::fault(
        "Every candidate's quadratic form Yhat' C^-1 Yhat is infinite: Yhat is beyond the double range for the "
        "kernel matrices (largest |Yhat| %g)",
        double(largestMagnitude(t)));
  const T reciprocal = T(1) / total;
  for (uint64_t i = 0; i < Kd; ++i) {
    result.data[i] *= reciprocal;
    if (!std::isfinite(result.data[i]))
      vex::fault("The new scale %lu is %s: the weighted mean of theta[%lu, ] is beyond the double range",
                 (unsigned long)i + 1, vex::valueText(result.data[i]).c_str(), (unsigned long)i + 1);
  }
}

template <typename T>
bool KaqARD2<T>::centres(const vex::HostMatrix<T>& x, const vex::HostMatrix<T>& samples) const {
  if (!dependsOnDistance(config.type)) return false;
  const uint64_t S = samples.cols;
  std::vector<T> norms(N), inverse(Kd, T(0));
  // The largest squared norm of a row with covariate c times inverse[c], the
  // reciprocal of the square root of its scale (finite for every scale
  // above 0, where 1 / theta overflows below 5.6e-309).
  auto largest = [&] {
    std::fill(norms.begin(), norms.end(), T(0));
    for (uint64_t c = 0; c < Kd; ++c) {
      const T* column = x.data.data + c * N;
      for (uint64_t i = 0; i < N; ++i) {
        const T v = column[i] * inverse[c];
        norms[i] += v * v;
      }
    }
    return *std::max_element(norms.begin(), norms.end());
  };
  // Under the smallest scale of each covariate the norms bound every
  // candidate's: rows near the origin are settled in one pass.
  for (uint64_t s = 0; s < S; ++s)
    for (uint64_t c = 0; c < Kd; ++c)
      inverse[c] = std::max(inverse[c], T(1) / std::sqrt(samples.data.data[s * Kd + c]));
  if (!(largest() > T(CENTRING_GAIN))) return false;
  T top = 0;
  for (uint64_t s = 0; s < S; ++s) {
    for (uint64_t c = 0; c < Kd; ++c) inverse[c] = T(1) / std::sqrt(samples.data.data[s * Kd + c]);
    top = std::max(top, largest());
  }
  return centringPays(top);
}

template <typename T>
void KaqARD2<T>::checkOverflow(const vex::HostMatrix<T>& x, const vex::HostMatrix<T>& samples, uint64_t start,
                               uint64_t count) const {
  // The distance kernels take the distances that the norms cannot give from
  // the rows' differences: their matrices are finite whatever the norms.
  if (dependsOnDistance(config.type)) return;
  for (uint64_t s = start; s < start + count; ++s) {
    const T* theta = samples.data.data + s * Kd;
    for (uint64_t i = 0; i < N; ++i) {
      // As the device scales the rows.
      T norm = 0;
      for (uint64_t c = 0; c < Kd; ++c) {
        const T v = x.data.data[i + c * N] / std::sqrt(theta[c]);
        norm += v * v;
      }
      if (!std::isfinite(norm))
        vex::fault(
            "The kernel matrix of candidate %lu is not finite: the squared norm of row %lu of X divided by "
            "theta[, %lu] is beyond the double range",
            (unsigned long)s + 1, (unsigned long)i + 1, (unsigned long)s + 1);
      // The polynomial's power is formed in single precision.
      const double kappa0 = config.params.data[0], kappa1 = config.params.data[1];
      if (config.type == TGKKERN_POLYNOMIAL && std::pow(std::fabs(norm + kappa1), kappa0) > FLT_MAX)
        vex::fault(
            "The kernel matrix of candidate %lu is not finite: (g + kappa[2])^kappa[1] of row %lu is beyond the "
            "single-precision range (about 3.4e38)",
            (unsigned long)s + 1, (unsigned long)i + 1);
    }
  }
}

template class KaqARD2<double>;

}  // namespace vexgp
