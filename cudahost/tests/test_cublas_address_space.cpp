// The dense routines when the address space runs short, and OpenBLAS's own
// threads. OpenBLAS gives each level-2 and level-3 call a work buffer of
// 128 MiB and, when it cannot map one, retries for ever; calls of this layer
// must fail instead, or run on the buffers there are. Each limited case runs
// in a death-test child (a fresh process, whose OpenBLAS starts without
// threads and so without buffers), with an alarm that turns a hang into a
// failure.
#ifndef VEX_BACKEND_CUDA
#include <cblas.h>
#include <cublas_v2.h>
#include <cuda_runtime.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <vector>

#include <cudahost/control.h>
#include <cudahost/tasks.h>

#include "address_space.h"

extern "C" {
extern int blas_server_avail __attribute__((weak));
int blas_thread_shutdown_(void) __attribute__((weak));
}

namespace {

constexpr size_t kMiB = size_t(1) << 20;

// n x n matrices on the device: A all ones, B all twos, C zero, so that
// every element of A B is 2n.
struct Operands {
  int n;
  float *A = nullptr, *B = nullptr, *C = nullptr;
  explicit Operands(int n) : n(n) {
    const size_t bytes = size_t(n) * n * sizeof(float);
    std::vector<float> ones(size_t(n) * n, 1.0f), twos(size_t(n) * n, 2.0f);
    if (cudaMalloc(&A, bytes) != cudaSuccess || cudaMalloc(&B, bytes) != cudaSuccess ||
        cudaMalloc(&C, bytes) != cudaSuccess)
      std::_Exit(5);
    cudaMemcpy(A, ones.data(), bytes, cudaMemcpyHostToDevice);
    cudaMemcpy(B, twos.data(), bytes, cudaMemcpyHostToDevice);
    cudaMemset(C, 0, bytes);
  }
  cublasStatus_t product(cublasHandle_t h) const {
    const float one = 1, zero = 0;
    return cublasSgemm(h, CUBLAS_OP_N, CUBLAS_OP_N, n, n, n, &one, A, n, B, n, &zero, C, n);
  }
  // C's first column = A B's first column.
  cublasStatus_t vectorProduct(cublasHandle_t h) const {
    const float one = 1, zero = 0;
    return cublasSgemv(h, CUBLAS_OP_N, n, n, &one, A, n, B, 1, &zero, C, 1);
  }
  bool dotRight(cublasHandle_t h) const {
    float dot = 0;
    return cublasSdot(h, n, A, 1, B, 1, &dot) == CUBLAS_STATUS_SUCCESS && dot == 2.0f * n;
  }
  bool productRight() const {
    std::vector<float> c(size_t(n) * n);
    cudaMemcpy(c.data(), C, c.size() * sizeof(float), cudaMemcpyDeviceToHost);
    for (float v : c)
      if (v != 2.0f * n) return false;
    return true;
  }
};

// Starts the pool's threads, so that a product could split over all of them.
void wakePool() {
  cudahost::forEachTask(cudahost::workerCount(), [](uint64_t) {});
}

class BlasAddressSpaceDeathTest : public ::testing::Test {
protected:
  void SetUp() override {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
    GTEST_SKIP() << "the sanitizers' shadow memory needs more address space than any limit leaves";
#endif
    // The child runs the test binary again, and its OpenBLAS starts
    // without threads of its own.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    setenv("OPENBLAS_NUM_THREADS", "1", 1);
  }
};

// With no room for a work buffer, the routines that need one fail with
// CUBLAS_STATUS_ALLOC_FAILED; those that need none still compute, and once
// memory is there again the product is right.
TEST_F(BlasAddressSpaceDeathTest, NoRoomForAWorkBufferFailsTheCall) {
  EXPECT_EXIT(
      {
        alarm(20);
        cudahost::setWorkerCount(4);
        cublasHandle_t h;
        if (cublasCreate(&h) != CUBLAS_STATUS_SUCCESS) std::_Exit(6);
        Operands m(256);
        wakePool();
        addrtest::leaveRoom(64 * kMiB);
        if (m.product(h) != CUBLAS_STATUS_ALLOC_FAILED) std::_Exit(10);
        if (m.vectorProduct(h) != CUBLAS_STATUS_ALLOC_FAILED) std::_Exit(11);
        if (!m.dotRight(h)) std::_Exit(12);
        addrtest::limitAddressSpace(RLIM_INFINITY);
        if (m.product(h) != CUBLAS_STATUS_SUCCESS || !m.productRight()) std::_Exit(13);
        std::_Exit(0);
      },
      testing::ExitedWithCode(0), "");
}

// With room for one buffer, a product that would split over four threads
// runs on the one buffer, and right.
TEST_F(BlasAddressSpaceDeathTest, RoomForOneBufferRunsOnIt) {
  EXPECT_EXIT(
      {
        alarm(20);
        cudahost::setWorkerCount(4);
        cublasHandle_t h;
        if (cublasCreate(&h) != CUBLAS_STATUS_SUCCESS) std::_Exit(6);
        Operands m(1024);
        wakePool();
        addrtest::leaveRoom(200 * kMiB);
        if (m.product(h) != CUBLAS_STATUS_SUCCESS || !m.productRight()) std::_Exit(10);
        std::_Exit(0);
      },
      testing::ExitedWithCode(0), "");
}

// A call never starts OpenBLAS's threads (each would map a buffer, and a
// refused thread makes OpenBLAS raise SIGINT); it stops running ones, whose
// buffers then serve its work, and leaves the thread count that other users
// of OpenBLAS set.
TEST(BlasThreads, ACallNeverStartsOpenBlasThreads) {
  if (&blas_server_avail == nullptr || blas_thread_shutdown_ == nullptr) GTEST_SKIP() << "not OpenBLAS";
  cublasHandle_t h;
  ASSERT_EQ(CUBLAS_STATUS_SUCCESS, cublasCreate(&h));
  Operands m(64);
  openblas_set_num_threads(2);
  blas_thread_shutdown_();
  ASSERT_EQ(0, blas_server_avail);
  EXPECT_EQ(CUBLAS_STATUS_SUCCESS, m.product(h));
  EXPECT_TRUE(m.productRight());
  EXPECT_EQ(0, blas_server_avail);
  EXPECT_EQ(2, openblas_get_num_threads());

  openblas_set_num_threads(2);
  ASSERT_NE(0, blas_server_avail);
  EXPECT_EQ(CUBLAS_STATUS_SUCCESS, m.product(h));
  EXPECT_EQ(0, blas_server_avail);
  EXPECT_EQ(2, openblas_get_num_threads());
  EXPECT_EQ(CUBLAS_STATUS_SUCCESS, cublasDestroy(h));
}

}  // namespace
#endif
