// Helpers of the dense and sparse linear-algebra tests: device buffers,
// seeded random host matrices, and the float/double routine tables that let
// one typed test exercise both precisions. Device memory goes through the
// runtime API only, so the tests build against either backend.
#pragma once

#include <cublas_v2.h>
#include <cuda_runtime.h>
#include <gtest/gtest.h>

#include <cmath>
#include <cstddef>
#include <limits>
#include <random>
#include <vector>

#ifndef VEX_BACKEND_CUDA
#include <cudahost/control.h>
#endif

namespace blastest {

// Guard mode makes any access to device memory outside an API call fault,
// which proves that every routine opens its API scope.
class GuardedTest : public ::testing::Test {
protected:
  void SetUp() override {
#ifndef VEX_BACKEND_CUDA
    cudahost::setGuardMode(true);
#endif
  }
  void TearDown() override {
#ifndef VEX_BACKEND_CUDA
    cudahost::setGuardMode(false);
#endif
  }
};

// A pool of the given number of threads for the object's lifetime, whatever
// the machine, so that large calls split into the same uneven panels
// everywhere; the default comes back afterwards.
class PoolWidth {
public:
  explicit PoolWidth(unsigned workers) {
#ifndef VEX_BACKEND_CUDA
    cudahost::setWorkerCount(workers);
#else
    (void)workers;
#endif
  }
  ~PoolWidth() {
#ifndef VEX_BACKEND_CUDA
    cudahost::setWorkerCount(0);
#endif
  }
  PoolWidth(const PoolWidth&) = delete;
  PoolWidth& operator=(const PoolWidth&) = delete;
};

template <class T>
class DeviceArray {
public:
  explicit DeviceArray(size_t n) : n_(n) {
    EXPECT_EQ(cudaMalloc(reinterpret_cast<void**>(&p_), (n ? n : 1) * sizeof(T)), cudaSuccess);
  }
  explicit DeviceArray(const std::vector<T>& host) : DeviceArray(host.size()) { upload(host); }
  ~DeviceArray() { cudaFree(p_); }
  DeviceArray(const DeviceArray&) = delete;
  DeviceArray& operator=(const DeviceArray&) = delete;

  void upload(const std::vector<T>& host) {
    ASSERT_EQ(host.size(), n_);
    ASSERT_EQ(cudaMemcpy(p_, host.data(), n_ * sizeof(T), cudaMemcpyHostToDevice), cudaSuccess);
  }
  std::vector<T> download() const {
    std::vector<T> host(n_);
    EXPECT_EQ(cudaMemcpy(host.data(), p_, n_ * sizeof(T), cudaMemcpyDeviceToHost), cudaSuccess);
    return host;
  }
  T* get() const { return p_; }

private:
  T* p_ = nullptr;
  size_t n_;
};

class BlasHandle {
public:
  BlasHandle() { EXPECT_EQ(cublasCreate(&h_), CUBLAS_STATUS_SUCCESS); }
  ~BlasHandle() { cublasDestroy(h_); }
  BlasHandle(const BlasHandle&) = delete;
  BlasHandle& operator=(const BlasHandle&) = delete;
  operator cublasHandle_t() const { return h_; }

private:
  cublasHandle_t h_ = nullptr;
};

template <class T>
std::vector<T> randomValues(size_t n, unsigned seed) {
  std::mt19937 gen(seed);
  std::uniform_real_distribution<double> dist(-1.0, 1.0);
  std::vector<T> v(n);
  for (auto& x : v) x = static_cast<T>(dist(gen));
  return v;
}

// A column-major host matrix with a leading dimension of its own.
template <class T>
struct HostMatrix {
  int rows;
  int cols;
  int ld;
  std::vector<T> data;
  HostMatrix(int r, int c, int ldim, unsigned seed)
      : rows(r), cols(c), ld(ldim), data(randomValues<T>(static_cast<size_t>(ldim) * c, seed)) {}
  T& operator()(int i, int j) { return data[i + static_cast<size_t>(j) * ld]; }
  T operator()(int i, int j) const { return data[i + static_cast<size_t>(j) * ld]; }
};

template <class T>
constexpr T nan() {
  return std::numeric_limits<T>::quiet_NaN();
}

// NaN in the rows between rows and ld: a routine that reads them, through a
// wrong leading dimension, spreads NaN into its result.
template <class T>
void poisonPadding(HostMatrix<T>& m) {
  for (int j = 0; j < m.cols; ++j) {
    for (int i = m.rows; i < m.ld; ++i) m(i, j) = nan<T>();
  }
}

// Element (i, j) of op(X) for real X.
template <class T>
T opAt(const HostMatrix<T>& x, bool trans, int i, int j) {
  return trans ? x(j, i) : x(i, j);
}

template <class T>
constexpr double tolerance() {
  return std::is_same<T, float>::value ? 2e-5 : 1e-13;
}

// |got - want| within the precision's tolerance, scaled by the magnitude of
// the terms that were summed.
template <class T>
void expectClose(const std::vector<T>& got, const std::vector<double>& want, const std::vector<double>& scale) {
  ASSERT_EQ(got.size(), want.size());
  for (size_t i = 0; i < got.size(); ++i) {
    if (std::isnan(want[i])) {
      EXPECT_TRUE(std::isnan(got[i])) << "element " << i;
      continue;
    }
    EXPECT_NEAR(got[i], want[i], tolerance<T>() * (1.0 + scale[i])) << "element " << i;
  }
}

constexpr cublasOperation_t kOps[] = {CUBLAS_OP_N, CUBLAS_OP_T, CUBLAS_OP_C};
constexpr cublasFillMode_t kFills[] = {CUBLAS_FILL_MODE_LOWER, CUBLAS_FILL_MODE_UPPER};
constexpr cublasDiagType_t kDiags[] = {CUBLAS_DIAG_NON_UNIT, CUBLAS_DIAG_UNIT};
constexpr cublasSideMode_t kSides[] = {CUBLAS_SIDE_LEFT, CUBLAS_SIDE_RIGHT};

// The routines of one precision, so that typed tests can name them once.
template <class T>
struct Routines;

template <>
struct Routines<float> {
  static constexpr auto iamax = cublasIsamax;
  static constexpr auto iamin = cublasIsamin;
  static constexpr auto asum = cublasSasum;
  static constexpr auto nrm2 = cublasSnrm2;
  static constexpr auto scal = cublasSscal;
  static constexpr auto dot = cublasSdot;
  static constexpr auto axpy = cublasSaxpy;
  static constexpr auto copy = cublasScopy;
  static constexpr auto gemv = cublasSgemv;
  static constexpr auto ger = cublasSger;
  static constexpr auto symv = cublasSsymv;
  static constexpr auto trmv = cublasStrmv;
  static constexpr auto trsv = cublasStrsv;
  static constexpr auto gemm = cublasSgemm;
  static constexpr auto symm = cublasSsymm;
  static constexpr auto syrk = cublasSsyrk;
  static constexpr auto trsm = cublasStrsm;
  static constexpr auto geam = cublasSgeam;
  static constexpr auto gemmStridedBatched = cublasSgemmStridedBatched;
  static constexpr cudaDataType dataType = CUDA_R_32F;
  static constexpr cublasComputeType_t computeType = CUBLAS_COMPUTE_32F;
  static constexpr cublasComputeType_t pedanticType = CUBLAS_COMPUTE_32F_PEDANTIC;
};

template <>
struct Routines<double> {
  static constexpr auto iamax = cublasIdamax;
  static constexpr auto iamin = cublasIdamin;
  static constexpr auto asum = cublasDasum;
  static constexpr auto nrm2 = cublasDnrm2;
  static constexpr auto scal = cublasDscal;
  static constexpr auto dot = cublasDdot;
  static constexpr auto axpy = cublasDaxpy;
  static constexpr auto copy = cublasDcopy;
  static constexpr auto gemv = cublasDgemv;
  static constexpr auto ger = cublasDger;
  static constexpr auto symv = cublasDsymv;
  static constexpr auto trmv = cublasDtrmv;
  static constexpr auto trsv = cublasDtrsv;
  static constexpr auto gemm = cublasDgemm;
  static constexpr auto symm = cublasDsymm;
  static constexpr auto syrk = cublasDsyrk;
  static constexpr auto trsm = cublasDtrsm;
  static constexpr auto geam = cublasDgeam;
  static constexpr auto gemmStridedBatched = cublasDgemmStridedBatched;
  static constexpr cudaDataType dataType = CUDA_R_64F;
  static constexpr cublasComputeType_t computeType = CUBLAS_COMPUTE_64F;
  static constexpr cublasComputeType_t pedanticType = CUBLAS_COMPUTE_64F_PEDANTIC;
};

using Precisions = ::testing::Types<float, double>;

}  // namespace blastest
