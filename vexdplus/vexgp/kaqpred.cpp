/*
 * Computes predictions from a triangular factor U. Two triangular solves with U^T on the device
 * give U^-T Y and U^-T Kx, and one product gives Kx^T (U^T U)^-1 Y. normalizeRes then divides each
 * new point's row by sqrt(1 + its predictive variance) on the host. findPosterior reads those
 * scaled means, so it must run after findResMatrix; with the posterior flag it passes them to the
 * device quadrature through a texture and normalises the returned probabilities per point.
 */
#include "vexgp/kaqpred.h"

#include <cmath>

#include "inc/vexargs.h"
#include "inc/vexexcept.h"
#include "vexgp/gpdevice.h"

#define VEX_SRC_KAQPRED "vexdplus/vexgp/kaqpred.cpp"

namespace vexgp {

namespace {

void checkPredictionBlas(cublasStatus_t status, int line) { vexlas::safeBlasCall(status, VEX_SRC_KAQPRED, line); }

// Host rows x cols matrix (leading dimension rows) to device memory.
template <typename T>
void upload(vex::DeviceVector<T>& dst, const T* src, size_t rows, size_t cols) {
  dst.alloc(rows * cols);
  // Host and device both use rows as the leading dimension, so the device copy is packed
  // column-major.
  checkPredictionBlas(cublasSetMatrix((int)rows, (int)cols, sizeof(T), src, (int)rows, dst.data, (int)rows), __LINE__);
}

}  // namespace

template <typename T>
KaqPredict<T>::KaqPredict(vexlas::BlasContext& context, vex::HVector<T>& nodes, vex::HVector<T>& weights,
                          bool posterior)
    : context(&context), posterior(posterior), rule(nodes, weights) {}

template <typename T>
KaqPredict<T>::~KaqPredict() {
  meanTexture.reset();
  meanArray.reset();
}

template <typename T>
void KaqPredict<T>::findResMatrix(vex::HostMatrix<T>& result, vex::HostMatrix<T>& factor, vex::HostMatrix<T>& targets,
                                  vex::HostMatrix<T>& cross, vex::MathVector<T>& selfKernel) {
  // N and M come from the cross kernel; factor must be N x N and targets N x K for the solves
  // below.
  const size_t N = cross.rows, M = cross.cols, K = targets.cols;
  vex::DeviceVector<T> first, solved;
  upload(first, factor.data.data, N, N);
  vex::DeviceVector<T> targetsOnDevice;
  upload(targetsOnDevice, targets.data.data, N, K);
  {
    vexlas::DenseMatrix<T> U(context, first, N, N, N);
    // Solves U^T Z = Y in place, so targetsOnDevice now holds U^-T Y; only the upper triangle of U
    // is read.
    U.trsm(CUBLAS_SIDE_LEFT, CUBLAS_FILL_MODE_UPPER, CUBLAS_OP_T, CUBLAS_DIAG_NON_UNIT, (int)K, T(1),
           targetsOnDevice.data, (int)N);
    upload(solved, cross.data.data, N, M);
    // Same solve for the cross kernel: column j of solved becomes U^-T k_j.
    U.trsm(CUBLAS_SIDE_LEFT, CUBLAS_FILL_MODE_UPPER, CUBLAS_OP_T, CUBLAS_DIAG_NON_UNIT, (int)M, T(1), solved.data,
           (int)N);
  }
  // U is no longer needed: its storage takes the M x K product.
  first.alloc(M * K);
  vexlas::DenseMatrix<T> B(context, solved, N, M, N);
  // first = solved^T (U^-T Y), entry (j, k) being k_j^T (U^T U)^-1 y_k, the M x K unscaled means.
  B.gemm_a(CUBLAS_OP_T, CUBLAS_OP_N, (int)K, T(1), targetsOnDevice.data, (int)N, T(0), first.data, (int)M);
  checkPredictionBlas(cublasGetMatrix((int)M, (int)K, sizeof(T), first.data, (int)M, result.data.data, (int)M), __LINE__);
  // B is passed on because the squared length of its column j is k_j^T (U^T U)^-1 k_j.
  normalizeRes(result, selfKernel, B);
}

template <typename T>
void KaqPredict<T>::normalizeRes(vex::HostMatrix<T>& result, vex::MathVector<T>& selfKernel,
                                 vexlas::DenseMatrix<T>& solvedCross) {
  const size_t N = solvedCross.rows, M = solvedCross.cols;
  vex::HostMatrix<T> B(N, M, vex::MEM_HOST);
  checkPredictionBlas(cublasGetMatrix((int)N, (int)M, sizeof(T), solvedCross.data.data, (int)solvedCross.ld, B.data.data, (int)N),
            __LINE__);
  vex::HVector<T> a(M, vex::MEM_HOST);
  for (size_t j = 0; j < M; ++j) {
    T sum = 0;
    const T* column = B.data.data + j * N;
    for (size_t i = 0; i < N; ++i) sum += column[i] * column[i];
    if (!std::isfinite(sum)) {
      vex::fault(
          "The predictive variance of new point %lu is not finite: Kx[, %lu]' (U'U)^-1 Kx[, %lu] is %s, beyond the "
          "double range (Kx too large, or U too near singular)",
          (unsigned long)j + 1, (unsigned long)j + 1, (unsigned long)j + 1, vex::valueText(sum).c_str());
    }
    // Example: v_j = 1 and a squared length of 0.36 give 1.64, so point j's means are divided by
    // about 1.2806.
    const T radicand = selfKernel.data[j] - sum + 1;
    // v_j + 1 - k_j' (U'U)^-1 k_j is at least 1 when U, Kx and v come from
    // one kernel; below 0 the scaled means are undefined.
    if (!(radicand > 0))
      vex::fault(
          "The predictive variance of new point %lu is %s, not above -1: v[%lu] = %g and Kx[, %lu]' (U'U)^-1 "
          "Kx[, %lu] = %g do not come from one kernel",
          (unsigned long)j + 1, vex::valueText(radicand - 1).c_str(), (unsigned long)j + 1, double(selfKernel.data[j]),
          (unsigned long)j + 1, (unsigned long)j + 1, double(sum));
    a.data[j] = std::sqrt(radicand);
  }
  for (size_t k = 0; k < result.cols; ++k)
    for (size_t j = 0; j < M; ++j) {
      // result is column-major M x K, so point j's mean for class k sits at j + k M.
      T& mean = result.data.data[j + k * M];
      mean /= a.data[j];
      if (!std::isfinite(mean))
        vex::fault("The scaled mean of new point %lu, class %lu is %s: Yhat or Kx is beyond the double range for U",
                   (unsigned long)j + 1, (unsigned long)k + 1, vex::valueText(mean).c_str());
    }
}

template <typename T>
void KaqPredict<T>::findPosterior(vex::HostMatrix<T>& result) {
  if (!posterior) return;
  const size_t M = result.rows, K = result.cols;
  device::setPredictSizes(M, K, rule.size());
  // The texture is built over the array, so it is released before the array, here and in the
  // destructor.
  meanTexture.reset();
  meanArray.reset();
  meanArray.reset(new vex::Array2D<T>(M, K));
  meanTexture.reset(new vex::ArrayTexture<T>(*meanArray));
  device::setMeanTexture(meanTexture->texture);
  // Copies K runs of M values, one class's means per run, from a host pitch of M values.
  __vexSafeCall(cudaMemcpy2DToArray(meanArray->array, 0, 0, result.data.data, M * sizeof(T), M * sizeof(T), K,
                                    cudaMemcpyHostToDevice),
                VEX_SRC_KAQPRED, __LINE__);
  vex::DeviceVector<T> probabilities(M * K);
  device::predictionQuad(probabilities.data, M * K);
  // Synchronising under __vexSafeCall reports any failure of the quadrature kernel before its
  // output is copied back.
  __vexSafeCall(cudaDeviceSynchronize(), VEX_SRC_KAQPRED, __LINE__);
  result.data.copy(probabilities, 0, 0, M * K);
  vex::HVector<T> sums(M, T(0), vex::MEM_HOST);
  for (size_t k = 0; k < K; ++k)
    for (size_t j = 0; j < M; ++j) sums.data[j] += result.data.data[j + k * M];
  // The test is negated so that a NaN sum also faults.
  for (size_t j = 0; j < M; ++j)
    if (!(sums.data[j] > 0 && std::isfinite(sums.data[j])))
      vex::fault(
          "The class probabilities of new point %lu add up to %s before normalising: the quadrature weights "
          "give them no positive total",
          (unsigned long)j + 1, vex::valueText(sums.data[j]).c_str());
  // Example: probabilities 0.2 and 0.6 for a point sum to 0.8 and become 0.25 and 0.75.
  for (size_t k = 0; k < K; ++k)
    for (size_t j = 0; j < M; ++j) result.data.data[j + k * M] /= sums.data[j];
}

template class KaqPredict<double>;

}  // namespace vexgp
