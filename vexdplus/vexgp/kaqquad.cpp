#include "vexgp/kaqquad.h"

#include <algorithm>
#include <cmath>

#include "inc/vexargs.h"
#include "inc/vexdev.h"
#include "inc/vexexcept.h"
#include "vexgp/gpdevice.h"

#define VEX_SRC_KAQQUAD "vexdplus/vexgp/kaqquad.cpp"

namespace vexgp {

template <typename T>
KaqMQuad<T>::KaqMQuad(vex::HVector<T>& nodes, vex::HVector<T>& weights) : rule(nodes, weights) {}

template <typename T>
KaqMQuad<T>::~KaqMQuad() {
  meanTexture.reset();
  meanArray.reset();
  classTexture.reset();
}

template <typename T>
T KaqMQuad<T>::find(vex::HostMatrix<T>& result, vex::HostMatrix<T>& means, vex::HVector<int>& y) {
  const uint64_t N = means.rows, K = means.cols, L = rule.size();
  device::setQuadSizes(K, L);
  // Chunk capacity: three quarters of the free device memory, in multiples of
  // 512 points and never below 1024 (or N). A point takes L log products and
  // K expectations in the work buffer, K means, its normaliser as scale and
  // sum, and its class.
  const uint64_t D = L + 2 * K + 3;
  const uint64_t fit = (3 * vex::memsize() / 4 + sizeof(T) * D - 1) / (sizeof(T) * D);
  const uint64_t H = std::min<uint64_t>(N, std::max<uint64_t>(1024, 512 * ((fit + 511) / 512)));
  classes.alloc(H);
  classTexture.reset(new vex::LinearTexture<int>(classes));
  work.alloc((L + K) * H);
  hostNormalisers.alloc(2 * H);
  normalisers.alloc(2 * H);
  meanTexture.reset();
  meanArray.reset(new vex::Array2D<T>(H, K));
  meanTexture.reset(new vex::ArrayTexture<T>(*meanArray));
  device::setQuadClassTexture(classTexture->texture);
  device::setMeanTexture(meanTexture->texture);
  const T lowest = std::log(T(MIN_NORMALISER)), highest = std::log(T(MAX_NORMALISER));
  T logSum = 0;
  for (uint64_t start = 0; start < N; start += H) {
    const uint64_t h = std::min(H, N - start);
    device::setQuadChunk(h, K, L);
    classes.copy(y, 0, start, h);
    __vexSafeCall(cudaMemcpy2DToArray(meanArray->array, 0, 0, means.data.data + start, N * sizeof(T), h * sizeof(T), K,
                                      cudaMemcpyHostToDevice),
                  VEX_SRC_KAQQUAD, __LINE__);
    device::quadLogProducts(work.data, h, L);
    __vexSafeCall(cudaDeviceSynchronize(), VEX_SRC_KAQQUAD, __LINE__);
    device::quadNormalisers(normalisers.data, work.data, h);
    __vexSafeCall(cudaDeviceSynchronize(), VEX_SRC_KAQQUAD, __LINE__);
    hostNormalisers.copy(normalisers, 0, 0, 2 * h);
    // The expectations follow the chunk's h L log products, which they read.
    T* expectations = work.data + h * L;
    device::quadMeans(expectations, work.data, h, K);
    __vexSafeCall(cudaDeviceSynchronize(), VEX_SRC_KAQQUAD, __LINE__);
    __vexSafeCall(cudaMemcpy2D(result.data.data + start, N * sizeof(T), expectations, h * sizeof(T), h * sizeof(T), K,
                               cudaMemcpyDeviceToHost),
                  VEX_SRC_KAQQUAD, __LINE__);
    for (uint64_t n = 0; n < h; ++n)
      if (!(hostNormalisers.data[h + n] > 0))
        vex::fault("The normaliser Z of row %lu is not positive: the quadrature weights give it no positive value",
                   (unsigned long)(start + n + 1));
    T chunkSum = 0;
    for (uint64_t n = 0; n < h; ++n) {
      // log Z_n = scale + log(scaled sum); NaN and values at or below the
      // lower bound count as the bound.
      const T logZ = hostNormalisers.data[n] + std::log(hostNormalisers.data[h + n]);
      chunkSum += logZ > lowest ? std::min(logZ, highest) : lowest;
    }
    logSum += chunkSum;
  }
  restoreRowSums(result, means, y);
  for (uint64_t e = 0; e < N * K; ++e)
    if (!std::isfinite(result.data.data[e]))
      vex::fault("Expectation (%lu, %lu) is %s: the latent means of row %lu are beyond the double range",
                 (unsigned long)(e % N + 1), (unsigned long)(e / N + 1), vex::valueText(result.data.data[e]).c_str(),
                 (unsigned long)(e % N + 1));
  return logSum;
}

// The observed class's entry is m_ny plus what the other classes' entries
// fall short of their means, m_nk - y_nk: the row sum of the means less that
// of the other entries, without subtracting two sums of the size of the
// largest mean (a row (-1e300, 0, 1) would lose its observed entry whole).
template <typename T>
void KaqMQuad<T>::restoreRowSums(vex::HostMatrix<T>& result, vex::HostMatrix<T>& means, vex::HVector<int>& y) {
  const uint64_t N = means.rows;
  vex::HVector<T> a(N, vex::MEM_HOST);
  for (uint64_t n = 0; n < N; ++n) a.data[n] = means.data.data[n + uint64_t(y.data[n]) * N];
  for (uint64_t k = 0; k < means.cols; ++k)
    for (uint64_t n = 0; n < N; ++n)
      if (uint64_t(y.data[n]) != k) a.data[n] += means.data.data[n + k * N] - result.data.data[n + k * N];
  for (uint64_t n = 0; n < N; ++n) result.data.data[n + uint64_t(y.data[n]) * N] = a.data[n];
}

template class KaqMQuad<double>;

}  // namespace vexgp
