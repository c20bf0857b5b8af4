// Handle, math mode, matrix copies and the vector routines, against plain
// loops. Index results are 1-based with the first index winning ties.
#include <algorithm>
#include <cmath>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

#include "address_space.h"
#include "test_cublas_support.h"

namespace {

using namespace blastest;

// Position of element i of a BLAS vector with stride inc (negative strides
// walk the storage backwards).
size_t at(int i, int n, int inc) {
  // For a positive stride element i sits at i * inc; for a negative one the vector starts at the
  // far end, so element i sits at (n - 1 - i) * |inc|. With n = 4 and inc = -2, element 0 is at 6
  // and element 3 at 0; with inc = 3, element 2 is at 6.
  return inc > 0 ? static_cast<size_t>(i) * inc : static_cast<size_t>(n - 1 - i) * -inc;
}

#ifndef VEX_BACKEND_CUDA
// Reads the process's memory map from /proc line by line and reports whether any mapping's path
// contains "libopenblas", that is, whether the library has been loaded into this process.
bool openBlasMapped() {
  std::ifstream maps("/proc/self/maps");
  std::string line;
  while (std::getline(maps, line)) {
    if (line.find("libopenblas") != std::string::npos) return true;
  }
  return false;
}

// A process that never calls a dense routine does not carry OpenBLAS: it is
// mapped by the first routine, not by creating a handle. (CTest runs each
// test in a process of its own.)
TEST(CublasHandle, OpenBlasIsLoadedByTheFirstRoutine) {
  // The check below only means something in a process where nothing has mapped the library yet, so
  // a process that already carries it skips instead of failing.
  if (openBlasMapped()) GTEST_SKIP() << "an earlier test of this process loaded it";
  BlasHandle h;
  // Creating the handle alone must not map the library.
  EXPECT_FALSE(openBlasMapped());
  DeviceArray<double> x(std::vector<double>{3, 4});
  double norm = 0;
  // The norm of (3, 4) is exactly 5, so the first dense routine has both loaded the library and
  // computed.
  ASSERT_EQ(cublasDnrm2(h, 2, x.get(), 1, &norm), CUBLAS_STATUS_SUCCESS);
  EXPECT_EQ(norm, 5.0);
  EXPECT_TRUE(openBlasMapped());
}

// A routine that cannot open OpenBLAS (an address-space limit leaves no
// room for it) answers CUBLAS_STATUS_NOT_INITIALIZED; the next one, with
// room for the library but not for a work buffer per CPU, opens it without
// hanging (OpenBLAS starts no threads of its own) and computes.
TEST(CublasHandleDeathTest, NoRoomToOpenOpenBlasFailsTheCallUntilThereIs) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  auto child = [] {
    // A hang becomes a death by SIGALRM instead of exit code 0, so EXPECT_EXIT reports it as a
    // failure.
    alarm(20);
    // Each step ends the child with a code of its own, so a non-zero exit names the step that
    // failed.
    if (openBlasMapped()) std::_Exit(5);
    cublasHandle_t h;
    if (cublasCreate(&h) != CUBLAS_STATUS_SUCCESS) std::_Exit(6);
    const double values[2] = {3, 4};
    double* x = nullptr;
    // The device vector is allocated and filled before the limit is set, so only the library's own
    // mapping runs short.
    if (cudaMalloc(reinterpret_cast<void**>(&x), sizeof values) != cudaSuccess) std::_Exit(7);
    if (cudaMemcpy(x, values, sizeof values, cudaMemcpyHostToDevice) != cudaSuccess) std::_Exit(8);
    double norm = 0;
    // leaveRoom measures the process now and sets the soft limit to that plus 4 MiB.
    addrtest::leaveRoom(size_t(4) << 20);  // OpenBLAS maps over 30 MB
    if (cublasDnrm2(h, 2, x, 1, &norm) != CUBLAS_STATUS_NOT_INITIALIZED) std::_Exit(10);
    // leaveRoom measures again, so this raises the soft limit to 200 MiB above the current size.
    addrtest::leaveRoom(size_t(200) << 20);
    if (cublasDnrm2(h, 2, x, 1, &norm) != CUBLAS_STATUS_SUCCESS || norm != 5) std::_Exit(11);
    if (!openBlasMapped()) std::_Exit(12);
    std::_Exit(0);
  };
  // ExitedWithCode(0) with an empty pattern passes on a clean exit whatever the child wrote to
  // stderr.
  EXPECT_EXIT(child(), testing::ExitedWithCode(0), "");
}
#endif

TEST(CublasHandle, CreateDestroyAndStatuses) {
  cublasHandle_t h = nullptr;
  ASSERT_EQ(cublasCreate(&h), CUBLAS_STATUS_SUCCESS);
  ASSERT_NE(h, nullptr);
  EXPECT_EQ(cublasDestroy(h), CUBLAS_STATUS_SUCCESS);
  // Destroying a null handle reports NOT_INITIALIZED instead of succeeding.
  EXPECT_EQ(cublasDestroy(nullptr), CUBLAS_STATUS_NOT_INITIALIZED);
}

TEST(CublasHandle, MathModeKeepsBaseAndFlag) {
  BlasHandle h;
  cublasMath_t mode;
  ASSERT_EQ(cublasGetMathMode(h, &mode), CUBLAS_STATUS_SUCCESS);
  // A fresh handle starts in the default mode.
  EXPECT_EQ(mode, CUBLAS_DEFAULT_MATH);
  const auto pedanticStrict =
      static_cast<cublasMath_t>(CUBLAS_PEDANTIC_MATH | CUBLAS_MATH_DISALLOW_REDUCED_PRECISION_REDUCTION);
  ASSERT_EQ(cublasSetMathMode(h, pedanticStrict), CUBLAS_STATUS_SUCCESS);
  ASSERT_EQ(cublasGetMathMode(h, &mode), CUBLAS_STATUS_SUCCESS);
  EXPECT_EQ(mode, pedanticStrict);
  // The base mode sits in the low four bits, below the flag.
  EXPECT_EQ(mode & 0xF, CUBLAS_PEDANTIC_MATH);

  // Values that are neither a base mode nor a base mode plus a known flag are rejected.
  for (int bad : {4, 7, 32, -1}) {
    EXPECT_EQ(cublasSetMathMode(h, static_cast<cublasMath_t>(bad)), CUBLAS_STATUS_INVALID_VALUE) << bad;
  }
  ASSERT_EQ(cublasGetMathMode(h, &mode), CUBLAS_STATUS_SUCCESS);
  // The rejected values left the earlier mode in place.
  EXPECT_EQ(mode, pedanticStrict);
  // With a valid handle a null output pointer is INVALID_VALUE; with a null handle,
  // NOT_INITIALIZED.
  EXPECT_EQ(cublasGetMathMode(h, nullptr), CUBLAS_STATUS_INVALID_VALUE);
  EXPECT_EQ(cublasGetMathMode(nullptr, &mode), CUBLAS_STATUS_NOT_INITIALIZED);
  EXPECT_EQ(cublasSetMathMode(nullptr, CUBLAS_DEFAULT_MATH), CUBLAS_STATUS_NOT_INITIALIZED);
}

class CublasMatrixCopy : public GuardedTest {};

// A 3 x 4 block of 3-byte elements into a device matrix with leading
// dimension 5 and back into a host matrix with leading dimension 6: the
// padding rows are never written.
TEST_F(CublasMatrixCopy, RoundTripKeepsPadding) {
  // Every leading dimension is larger than rows, so each layout has padding rows: one in the
  // source, two on the device, three in the host copy. Element (i, j) byte b sits at (i + j * ld)
  // * elem + b; for i = 1, j = 2 in the source that is bytes 27 to 29.
  const int rows = 3, cols = 4, elem = 3, lda = 4, ldd = 5, ldb = 6;
  std::vector<unsigned char> src(static_cast<size_t>(lda) * cols * elem);
  // The source holds 4 * 4 * 3 = 48 bytes numbered 1 to 48, so a byte landing in the wrong place
  // shows up as a wrong value.
  for (size_t i = 0; i < src.size(); ++i) src[i] = static_cast<unsigned char>(i + 1);
  // 0xEE marks device bytes that the copy must leave alone.
  DeviceArray<unsigned char> dev(std::vector<unsigned char>(static_cast<size_t>(ldd) * cols * elem, 0xEE));
  ASSERT_EQ(cublasSetMatrix(rows, cols, elem, src.data(), lda, dev.get(), ldd), CUBLAS_STATUS_SUCCESS);
  // 0xAA marks host bytes that the copy back must leave alone.
  std::vector<unsigned char> back(static_cast<size_t>(ldb) * cols * elem, 0xAA);
  ASSERT_EQ(cublasGetMatrix(rows, cols, elem, dev.get(), ldd, back.data(), ldb), CUBLAS_STATUS_SUCCESS);

  const auto onDevice = dev.download();
  for (int j = 0; j < cols; ++j) {
    for (int i = 0; i < ldd; ++i) {
      for (int b = 0; b < elem; ++b) {
        // Rows below `rows` must carry the source bytes; padding rows must still hold the fill.
        const unsigned char want = i < rows ? src[(i + j * lda) * elem + b] : 0xEE;
        EXPECT_EQ(onDevice[(i + j * ldd) * elem + b], want) << i << "," << j;
      }
    }
    for (int i = 0; i < ldb; ++i) {
      for (int b = 0; b < elem; ++b) {
        const unsigned char want = i < rows ? src[(i + j * lda) * elem + b] : 0xAA;
        EXPECT_EQ(back[(i + j * ldb) * elem + b], want) << i << "," << j;
      }
    }
  }
}

// Blocks of a few MB are copied by several workers: every element lands in
// its place and the padding is left alone, strided or contiguous.
TEST_F(CublasMatrixCopy, LargeBlocksSplitOverWorkers) {
#ifndef VEX_BACKEND_CUDA
  // Four workers, so a block of this size is split.
  cudahost::setWorkerCount(4);
#endif
  struct Case {
    int rows, cols, lda, ldd;
  };
  // The first case has padding rows on both sides (lda 303, ldd 301); the second is contiguous (ld
  // = rows = 300). Either is 300 * 700 * 8 bytes, about 1.7 MB.
  for (const Case& c : {Case{300, 700, 303, 301}, Case{300, 700, 300, 300}}) {
    std::vector<double> src(static_cast<size_t>(c.lda) * c.cols);
    // Every index fits a double exactly, so each element's value is its position in the source.
    for (size_t i = 0; i < src.size(); ++i) src[i] = double(i);
    DeviceArray<double> dev(std::vector<double>(static_cast<size_t>(c.ldd) * c.cols, -1.0));
    ASSERT_EQ(cublasSetMatrix(c.rows, c.cols, 8, src.data(), c.lda, dev.get(), c.ldd), CUBLAS_STATUS_SUCCESS);
    std::vector<double> back(src.size(), -2.0);
    ASSERT_EQ(cublasGetMatrix(c.rows, c.cols, 8, dev.get(), c.ldd, back.data(), c.lda), CUBLAS_STATUS_SUCCESS);
    const auto onDevice = dev.download();
    // Mismatches are counted and reported once, instead of an expectation per element, which could
    // print hundreds of thousands of failures.
    size_t wrong = 0;
    for (int j = 0; j < c.cols; ++j) {
      for (int i = 0; i < c.ldd; ++i)
        wrong += onDevice[i + size_t(j) * c.ldd] != (i < c.rows ? src[i + size_t(j) * c.lda] : -1.0);
      for (int i = 0; i < c.lda; ++i)
        wrong += back[i + size_t(j) * c.lda] != (i < c.rows ? src[i + size_t(j) * c.lda] : -2.0);
    }
    EXPECT_EQ(wrong, 0u) << c.lda << " " << c.ldd;
  }
#ifndef VEX_BACKEND_CUDA
  // Sets the worker count back to 0 before the next test.
  cudahost::setWorkerCount(0);
#endif
}

TEST_F(CublasMatrixCopy, InvalidArgumentsAndEmptyBlocks) {
  double host[4] = {1, 2, 3, 4};
  DeviceArray<double> dev(std::vector<double>(4, -1.0));
  struct Case {
    int rows, cols, elem, lda, ldb;
  };
  for (const Case& c :
       {Case{-1, 1, 8, 2, 2}, Case{1, -1, 8, 2, 2}, Case{2, 2, 0, 2, 2}, Case{2, 2, 8, 0, 2}, Case{2, 2, 8, 2, 0}}) {
    EXPECT_EQ(cublasSetMatrix(c.rows, c.cols, c.elem, host, c.lda, dev.get(), c.ldb), CUBLAS_STATUS_INVALID_VALUE);
    EXPECT_EQ(cublasGetMatrix(c.rows, c.cols, c.elem, dev.get(), c.lda, host, c.ldb), CUBLAS_STATUS_INVALID_VALUE);
  }
  EXPECT_EQ(cublasSetMatrix(0, 2, 8, host, 1, dev.get(), 1), CUBLAS_STATUS_SUCCESS);
  EXPECT_EQ(cublasSetMatrix(2, 0, 8, host, 2, dev.get(), 2), CUBLAS_STATUS_SUCCESS);
  EXPECT_EQ(dev.download(), std::vector<double>(4, -1.0));
}

template <class T>
class CublasLevel1 : public GuardedTest {
protected:
  // Each typed test gets a handle of its own through the fixture.
  BlasHandle h;
};
TYPED_TEST_SUITE(CublasLevel1, Precisions);

TYPED_TEST(CublasLevel1, ExtremeMagnitudeIndicesAreOneBasedFirstOfTies) {
  using T = TypeParam;
  struct Case {
    std::vector<double> x;
    int n, inc, wantMax, wantMin;
  };
  // A long vector with ties far apart, beyond any vector-register width.
  std::vector<double> longTies(41, 0.5);
  longTies[6] = -9;
  longTies[30] = 9;
  longTies[11] = 0.25;
  longTies[35] = -0.25;
  // Rows are {data, n, inc, 1-based index of the largest |x|, of the smallest}. First: |7| ties at
  // 2 and 3 and |2| at 4 and 5, so the answers are 2 and 4. Second: stride 2 reads 1, -5, 5, 0.5
  // and skips the 100s, giving 2 and 4. longTies: |9| at 0-based 6 and 30 gives 7; |0.25| at 11
  // and 35 gives 12. n = 0 and a zero or negative stride give 0.
  const Case cases[] = {
      {{3, -7, 7, 2, -2}, 5, 1, 2, 4},
      {{1, 100, -5, 100, 5, 100, 0.5, 100}, 4, 2, 2, 4},
      {longTies, 41, 1, 7, 12},
      {{4}, 1, 1, 1, 1},
      {{1, 2}, 0, 1, 0, 0},
      {{1, 2}, 2, 0, 0, 0},
      {{1, 2}, 2, -1, 0, 0},
  };
  for (const Case& c : cases) {
    std::vector<T> host(c.x.begin(), c.x.end());
    DeviceArray<T> x(host);
    // The output starts at -5 so a routine that never writes it fails the check.
    int result = -5;
    ASSERT_EQ(Routines<T>::iamax(this->h, c.n, x.get(), c.inc, &result), CUBLAS_STATUS_SUCCESS);
    EXPECT_EQ(result, c.wantMax) << "n=" << c.n << " inc=" << c.inc;
    result = -5;
    ASSERT_EQ(Routines<T>::iamin(this->h, c.n, x.get(), c.inc, &result), CUBLAS_STATUS_SUCCESS);
    EXPECT_EQ(result, c.wantMin) << "n=" << c.n << " inc=" << c.inc;
  }
}

TYPED_TEST(CublasLevel1, ReductionsMatchPlainLoops) {
  using T = TypeParam;
  for (int n : {1, 7, 33}) {
    for (int incx : {1, 3}) {
      for (int incy : {1, 2, -2}) {
        // The vectors are sized n * |inc|, so the strided and the backwards walks both stay in
        // range.
        const auto xs = randomValues<T>(static_cast<size_t>(n) * incx, 11 + n);
        const auto ys = randomValues<T>(static_cast<size_t>(n) * std::abs(incy), 29 + n);
        DeviceArray<T> x(xs), y(ys);
        double asum = 0, sq = 0, dot = 0, scale = 0;
        for (int i = 0; i < n; ++i) {
          const double xi = xs[at(i, n, incx)];
          asum += std::fabs(xi);
          sq += xi * xi;
          dot += xi * ys[at(i, n, incy)];
          // The sum of |x_i y_i| is the scale for the dot product: it still bounds the rounding
          // error when the terms cancel and the result is small.
          scale += std::fabs(xi * ys[at(i, n, incy)]);
        }
        T got[3];
        ASSERT_EQ(Routines<T>::asum(this->h, n, x.get(), incx, &got[0]), CUBLAS_STATUS_SUCCESS);
        ASSERT_EQ(Routines<T>::nrm2(this->h, n, x.get(), incx, &got[1]), CUBLAS_STATUS_SUCCESS);
        ASSERT_EQ(Routines<T>::dot(this->h, n, x.get(), incx, y.get(), incy, &got[2]), CUBLAS_STATUS_SUCCESS);
        // References are built in double, one value per routine: asum, nrm2, dot.
        expectClose(std::vector<T>(got, got + 3), {asum, std::sqrt(sq), dot}, {asum, std::sqrt(sq), scale});
      }
    }
  }
}

TYPED_TEST(CublasLevel1, NormDoesNotOverflowOrUnderflow) {
  using T = TypeParam;
  // Squaring 3s or 4s overflows for the big s (1e60 in float, 1e400 in double) and underflows to
  // zero for the tiny one, so summing squares directly would give infinity or 0 instead of 5s.
  const T big = std::is_same<T, float>::value ? T(1e30) : T(1e200);
  const T tiny = std::is_same<T, float>::value ? T(1e-30) : T(1e-200);
  for (T s : {big, tiny}) {
    DeviceArray<T> x(std::vector<T>{3 * s, -4 * s});
    T got = 0;
    ASSERT_EQ(Routines<T>::nrm2(this->h, 2, x.get(), 1, &got), CUBLAS_STATUS_SUCCESS);
    // Dividing by s compares the result with 5 on a unit scale.
    EXPECT_NEAR(got / s, 5.0, 1e-5);
  }
}

TYPED_TEST(CublasLevel1, EmptyOrNonPositiveStrideGivesZero) {
  using T = TypeParam;
  DeviceArray<T> x(std::vector<T>{1, -2, 3});
  // n = 0, stride 0 and stride -1 each give zero for asum and nrm2.
  for (auto [n, inc] : {std::pair{0, 1}, std::pair{3, 0}, std::pair{3, -1}}) {
    // Outputs start at 9, so a zero result has to be written.
    T a = 9, b = 9;
    ASSERT_EQ(Routines<T>::asum(this->h, n, x.get(), inc, &a), CUBLAS_STATUS_SUCCESS);
    ASSERT_EQ(Routines<T>::nrm2(this->h, n, x.get(), inc, &b), CUBLAS_STATUS_SUCCESS);
    EXPECT_EQ(a, T(0));
    EXPECT_EQ(b, T(0));
  }
  T d = 9;
  ASSERT_EQ(Routines<T>::dot(this->h, 0, x.get(), 1, x.get(), 1, &d), CUBLAS_STATUS_SUCCESS);
  EXPECT_EQ(d, T(0));
  const T alpha = 5;
  for (int inc : {0, -1}) {
    ASSERT_EQ(Routines<T>::scal(this->h, 3, &alpha, x.get(), inc), CUBLAS_STATUS_SUCCESS);
  }
  EXPECT_EQ(x.download(), (std::vector<T>{1, -2, 3}));
}

TYPED_TEST(CublasLevel1, UpdatesMatchPlainLoops) {
  using T = TypeParam;
  const int n = 9;
  for (int incx : {1, 2, -3}) {
    for (int incy : {1, 3, -1}) {
      const auto xs = randomValues<T>(static_cast<size_t>(n) * std::abs(incx), 3);
      const auto ys = randomValues<T>(static_cast<size_t>(n) * std::abs(incy), 4);
      const T alpha = T(-1.75);
      // z starts as a copy of y, so copy must leave the elements between strided positions as they
      // were.
      DeviceArray<T> x(xs), y(ys), z(ys);
      ASSERT_EQ(Routines<T>::axpy(this->h, n, &alpha, x.get(), incx, y.get(), incy), CUBLAS_STATUS_SUCCESS);
      ASSERT_EQ(Routines<T>::copy(this->h, n, x.get(), incx, z.get(), incy), CUBLAS_STATUS_SUCCESS);
      // Both references start from y's contents, so gap elements keep their original values.
      std::vector<double> wantAxpy(ys.begin(), ys.end()), wantCopy(ys.begin(), ys.end());
      std::vector<double> scale(ys.size(), 2.0);
      for (int i = 0; i < n; ++i) {
        const double xi = xs[at(i, n, incx)];
        // Through `at`, axpy and copy both walk each vector from the far end when its stride is
        // negative.
        wantAxpy[at(i, n, incy)] += alpha * xi;
        wantCopy[at(i, n, incy)] = xi;
      }
      expectClose(y.download(), wantAxpy, scale);
      expectClose(z.download(), wantCopy, scale);
    }
  }
  for (int incx : {1, 4}) {
    const auto xs = randomValues<T>(static_cast<size_t>(n) * incx, 5);
    const T alpha = T(0.5);
    DeviceArray<T> x(xs);
    ASSERT_EQ(Routines<T>::scal(this->h, n, &alpha, x.get(), incx), CUBLAS_STATUS_SUCCESS);
    std::vector<double> want(xs.begin(), xs.end());
    // Only every incx-th element is halved; the ones between keep their values.
    for (int i = 0; i < n; ++i) want[i * incx] *= 0.5;
    expectClose(x.download(), want, std::vector<double>(xs.size(), 1.0));
  }
}

TYPED_TEST(CublasLevel1, StatusesForMissingHandleAndPointers) {
  using T = TypeParam;
  DeviceArray<T> x(std::vector<T>{1, 2});
  T r = 0;
  int ir = 0;
  const T alpha = 1;
  const cublasHandle_t none = nullptr;
  // A null handle gives NOT_INITIALIZED for every routine, whatever the other arguments are.
  EXPECT_EQ(Routines<T>::iamax(none, 2, x.get(), 1, &ir), CUBLAS_STATUS_NOT_INITIALIZED);
  EXPECT_EQ(Routines<T>::iamin(none, 2, x.get(), 1, &ir), CUBLAS_STATUS_NOT_INITIALIZED);
  EXPECT_EQ(Routines<T>::asum(none, 2, x.get(), 1, &r), CUBLAS_STATUS_NOT_INITIALIZED);
  EXPECT_EQ(Routines<T>::nrm2(none, 2, x.get(), 1, &r), CUBLAS_STATUS_NOT_INITIALIZED);
  EXPECT_EQ(Routines<T>::dot(none, 2, x.get(), 1, x.get(), 1, &r), CUBLAS_STATUS_NOT_INITIALIZED);
  EXPECT_EQ(Routines<T>::scal(none, 2, &alpha, x.get(), 1), CUBLAS_STATUS_NOT_INITIALIZED);
  EXPECT_EQ(Routines<T>::axpy(none, 2, &alpha, x.get(), 1, x.get(), 1), CUBLAS_STATUS_NOT_INITIALIZED);
  EXPECT_EQ(Routines<T>::copy(none, 2, x.get(), 1, x.get(), 1), CUBLAS_STATUS_NOT_INITIALIZED);

  // With a valid handle, a null result pointer or a null alpha gives INVALID_VALUE; copy has
  // neither, so it has no case here.
  EXPECT_EQ(Routines<T>::iamax(this->h, 2, x.get(), 1, nullptr), CUBLAS_STATUS_INVALID_VALUE);
  EXPECT_EQ(Routines<T>::iamin(this->h, 2, x.get(), 1, nullptr), CUBLAS_STATUS_INVALID_VALUE);
  EXPECT_EQ(Routines<T>::asum(this->h, 2, x.get(), 1, nullptr), CUBLAS_STATUS_INVALID_VALUE);
  EXPECT_EQ(Routines<T>::nrm2(this->h, 2, x.get(), 1, nullptr), CUBLAS_STATUS_INVALID_VALUE);
  EXPECT_EQ(Routines<T>::dot(this->h, 2, x.get(), 1, x.get(), 1, nullptr), CUBLAS_STATUS_INVALID_VALUE);
  EXPECT_EQ(Routines<T>::scal(this->h, 2, nullptr, x.get(), 1), CUBLAS_STATUS_INVALID_VALUE);
  EXPECT_EQ(Routines<T>::axpy(this->h, 2, nullptr, x.get(), 1, x.get(), 1), CUBLAS_STATUS_INVALID_VALUE);
}

}  // namespace
