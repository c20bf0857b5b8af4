// Dense functions over sequences.
#include "dnxnet/common/dnxlaunch.h"
#include "dnxnet/components/dnxdfn.h"
#include "inc/vexdev.h"
#include "inc/vexdevutil.cuh"
#include "inc/vexlaunch.h"

#define DNX_SRC_DFN "vexdplus/dnxnet/components/dnxdfn.cu"

namespace dnxnet {

unsigned long gMAX_GRID_dfnHadamardProductKernel = 0;

namespace {

constexpr unsigned HADAMARD_THREADS = 512;
constexpr unsigned HADAMARD_BLOCK = vex::laneThreads<HADAMARD_THREADS>;

template <typename T>
__global__ void dfnHadamardProductKernel(T* dst, const T* a, const T* b, unsigned units, unsigned stride, unsigned n) {
  vex::gridStrideLanes<HADAMARD_THREADS>(
      n, [&](unsigned i) { dst[i] = (units >= stride || i % stride < units) ? a[i] * b[i] : T(0); });
}

}  // namespace

template <typename T>
DNXDfnUtil<T>::DNXDfnUtil(vexlas::BlasContext* blas) : blas(blas) {
  launchCap(gMAX_GRID_dfnHadamardProductKernel, dfnHadamardProductKernel<float>, HADAMARD_BLOCK);
}

template <typename T>
void DNXDfnUtil<T>::hadamardProduct(const DSequence<T>& dst, SCType dstSc, const DSequence<T>& a, SCType aSc,
                                    const DSequence<T>& b, SCType bSc) {
  const size_t n = dst.length();
  if (n == 0) return;
  VEX_LAUNCH(dfnHadamardProductKernel<T>, gridSize(gMAX_GRID_dfnHadamardProductKernel, n, HADAMARD_THREADS),
             HADAMARD_BLOCK)
  (dst.frameData(dstSc), a.frameData(aSc), b.frameData(bSc), b.units, b.stride, (unsigned)n);
}

template <typename T>
void DNXDfnUtil<T>::initMultBuffer(size_t n) {
  if (ones.capacity >= n) {
    ones.alloc(n);
    return;
  }
  // The old ones may still feed queued products.
  dnxnet::synchronize(DNX_SRC_DFN, __LINE__);
  ones.alloc(n);
  vex::vecScalarOp<T, vex::VEC_FILL>(ones.data, T(1), ones.capacity);
}

template <typename T>
void DNXDfnUtil<T>::replicateRow(const vexlas::DenseMatrix<T>& M, const vex::DeviceVector<T>& v) {
  initMultBuffer(M.rows);
  M.gemm(CUBLAS_OP_N, CUBLAS_OP_T, 1, T(1), ones.data, (int)M.rows, v.data, (int)v.length(), T(0));
}

template <typename T>
void DNXDfnUtil<T>::replicateRow(const DSequence<T>& S, const vex::DeviceVector<T>& v, SCType sc) {
  if (S.units == S.stride) {
    replicateRow(vexlas::DenseMatrix<T>(blas, S.frameData(sc), S.features, (size_t)S.frames * S.batch, S.features), v);
    return;
  }
  for (uint32_t t = 0; t < S.frames; ++t)
    replicateRow(DSequencePart<T>(blas, S, sc, t), vex::DeviceVector<T>(v.data + (size_t)t * S.batch, S.batch));
}

template <typename T>
void DNXDfnUtil<T>::replicateCol(const vexlas::DenseMatrix<T>& M, const vex::DeviceVector<T>& v) {
  initMultBuffer(M.cols);
  M.gemm(CUBLAS_OP_N, CUBLAS_OP_T, 1, T(1), v.data, (int)M.rows, ones.data, (int)M.cols, T(0));
}

template <typename T>
void DNXDfnUtil<T>::replicateCol(const DSequence<T>& S, const vex::DeviceVector<T>& v, SCType sc) {
  if (S.frames == 1 || S.units == S.stride) {
    replicateCol(vexlas::DenseMatrix<T>(blas, S.frameData(sc), S.features, (size_t)S.frames * S.batch, S.features), v);
    return;
  }
  replicateCol(DSequencePart<T>(blas, S, sc, 0), v);
  for (uint32_t t = 1; t < S.frames; ++t)
    __vexSafeCall(cudaMemcpy(S.frameData(sc, t), S.frameData(sc, 0), S.units * sizeof(T), cudaMemcpyDeviceToDevice),
                  DNX_SRC_DFN, __LINE__);
}

template <typename T>
void DNXDfnUtil<T>::findRowSum(const vex::DeviceVector<T>& out, const vexlas::DenseMatrix<T>& M, T alpha, T beta) {
  initMultBuffer(M.cols);
  M.gemv(CUBLAS_OP_N, alpha, ones.data, beta, out.data);
}

template <typename T>
void DNXDfnUtil<T>::findRowSum(const vex::DeviceVector<T>& out, const DSequence<T>& S, T alpha, bool accumulate,
                               SCType sc) {
  if (S.units == S.stride) {
    findRowSum(out, vexlas::DenseMatrix<T>(blas, S.frameData(sc), S.features, (size_t)S.frames * S.batch, S.features),
               alpha, accumulate ? T(1) : T(0));
    return;
  }
  initMultBuffer(S.batch);
  for (uint32_t t = 0; t < S.frames; ++t)
    DSequencePart<T>(blas, S, sc, t).gemv(CUBLAS_OP_N, alpha, ones.data, (t > 0 || accumulate) ? T(1) : T(0), out.data);
}

template class DNXDfnUtil<float>;

}  // namespace dnxnet
