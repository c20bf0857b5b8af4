// Sparse products, expansion and scatter against dense plain loops, over all
// three operations on A and both on B; descriptor and product statuses.
// Outputs that beta = 0 says not to read hold NaN; padding that must not be
// written is checked unchanged.
#include <cusparse.h>

#include <cmath>
#include <cstring>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "test_cublas_support.h"

namespace {

using namespace blastest;

// Any T other than float maps to CUDA_R_64F.
template <class T>
constexpr cudaDataType valueType() {
  return std::is_same<T, float>::value ? CUDA_R_32F : CUDA_R_64F;
}

// Every operation is run through the product checks. The references below treat any operation
// other than NON_TRANSPOSE as a plain transpose, which is the same thing for real values.
constexpr cusparseOperation_t kSparseOps[] = {CUSPARSE_OPERATION_NON_TRANSPOSE, CUSPARSE_OPERATION_TRANSPOSE,
                                              CUSPARSE_OPERATION_CONJUGATE_TRANSPOSE};

// Owns one library handle. Copying is deleted so the handle is destroyed exactly once, and the
// conversion lets an instance be passed wherever cusparseHandle_t is expected.
class SparseHandle {
public:
  SparseHandle() { EXPECT_EQ(cusparseCreate(&h_), CUSPARSE_STATUS_SUCCESS); }
  ~SparseHandle() { cusparseDestroy(h_); }
  SparseHandle(const SparseHandle&) = delete;
  SparseHandle& operator=(const SparseHandle&) = delete;
  operator cusparseHandle_t() const { return h_; }

private:
  cusparseHandle_t h_ = nullptr;
};

// A random CSR matrix, with its dense form (column-major) for the references.
// Row emptyRow and column emptyCol store nothing.
template <class T>
struct HostCsr {
  // offsets has rows + 1 entries starting at 0. colInd and values hold one entry per stored
  // element, in row order with ascending columns. dense holds the same values column-major with
  // zeros elsewhere, widened to double.
  int rows, cols;
  std::vector<int> offsets, colInd;
  std::vector<T> values;
  std::vector<double> dense;
  // Column-major lookup: element (i, j) lies at i + j * rows.
  double at(int i, int j) const { return dense[i + static_cast<size_t>(j) * rows]; }
};

// Each cell outside emptyRow and emptyCol is stored with probability density, with a value drawn
// from [-1, 1). The default -1 matches no row or column. A fixed seed makes the matrix the same on
// every run.
template <class T>
HostCsr<T> randomCsr(int rows, int cols, double density, unsigned seed, int emptyRow = -1, int emptyCol = -1) {
  std::mt19937 gen(seed);
  std::uniform_real_distribution<double> u(0.0, 1.0);
  HostCsr<T> a{rows, cols, {0}, {}, {}, std::vector<double>(static_cast<size_t>(rows) * cols)};
  for (int i = 0; i < rows; ++i) {
    for (int j = 0; j < cols; ++j) {
      // Cells in the empty row or column skip the density draw, so the choice of emptyRow or
      // emptyCol shifts the random sequence for every later cell.
      if (i == emptyRow || j == emptyCol || u(gen) >= density) continue;
      const T v = static_cast<T>(2 * u(gen) - 1);
      a.colInd.push_back(j);
      a.values.push_back(v);
      // dense receives v after it has been rounded to T, so the reference uses exactly the stored
      // value.
      a.dense[i + static_cast<size_t>(j) * rows] = v;
    }
    // An offset is pushed after every row, including empty ones. For example, a first row with 2
    // entries turns {0} into {0, 2}.
    a.offsets.push_back(static_cast<int>(a.values.size()));
  }
  return a;
}

// The device arrays of a CSR matrix and its descriptor.
template <class T>
struct DeviceCsr {
  // The arrays are declared before descr, so they exist by the time the constructor builds the
  // descriptor that points into them. The descriptor must not be used after this object is gone.
  DeviceArray<int> offsets;
  DeviceArray<int> colInd;
  DeviceArray<T> values;
  cusparseSpMatDescr_t descr = nullptr;
  explicit DeviceCsr(const HostCsr<T>& a) : offsets(a.offsets), colInd(a.colInd), values(a.values) {
    // The stored count passed is values.size().
    EXPECT_EQ(cusparseCreateCsr(&descr, a.rows, a.cols, static_cast<int64_t>(a.values.size()), offsets.get(),
                                colInd.get(), values.get(), CUSPARSE_INDEX_32I, CUSPARSE_INDEX_32I,
                                CUSPARSE_INDEX_BASE_ZERO, valueType<T>()),
              CUSPARSE_STATUS_SUCCESS);
  }
  ~DeviceCsr() { EXPECT_EQ(cusparseDestroySpMat(descr), CUSPARSE_STATUS_SUCCESS); }
};

template <class T>
struct DenseVec {
  DeviceArray<T> data;
  cusparseDnVecDescr_t descr = nullptr;
  // The descriptor points at data, which this object owns.
  explicit DenseVec(const std::vector<T>& v) : data(v) {
    EXPECT_EQ(cusparseCreateDnVec(&descr, static_cast<int64_t>(v.size()), data.get(), valueType<T>()),
              CUSPARSE_STATUS_SUCCESS);
  }
  ~DenseVec() { EXPECT_EQ(cusparseDestroyDnVec(descr), CUSPARSE_STATUS_SUCCESS); }
};

template <class T>
struct DenseMat {
  DeviceArray<T> data;
  cusparseDnMatDescr_t descr = nullptr;
  // ld may exceed rows, leaving padding rows in each column of v.
  DenseMat(int rows, int cols, int ld, const std::vector<T>& v) : data(v) {
    EXPECT_EQ(cusparseCreateDnMat(&descr, rows, cols, ld, data.get(), valueType<T>(), CUSPARSE_ORDER_COL),
              CUSPARSE_STATUS_SUCCESS);
  }
  ~DenseMat() { EXPECT_EQ(cusparseDestroyDnMat(descr), CUSPARSE_STATUS_SUCCESS); }
};

// A work buffer of the size a query asked for (none for zero bytes).
struct WorkBuffer {
  void* p = nullptr;
  // A zero-byte request leaves p null; cudaFree of a null pointer does nothing.
  explicit WorkBuffer(size_t bytes) {
    if (bytes) {
      EXPECT_EQ(cudaMalloc(&p, bytes), cudaSuccess);
    }
  }
  ~WorkBuffer() { cudaFree(p); }
};

template <class T>
class Cusparse : public GuardedTest {
protected:
  // One library handle per test, created with the fixture.
  SparseHandle h;
};
TYPED_TEST_SUITE(Cusparse, Precisions);

// y = alpha op(A) x + beta y, checked against the dense form of A.
template <class T>
void checkSpMV(cusparseHandle_t h, const HostCsr<T>& a, cusparseOperation_t op, T alpha, T beta) {
  // For a 5 x 7 matrix, the transposed product takes x of length 5 and gives y of length 7; the
  // plain product is the reverse.
  const bool t = op != CUSPARSE_OPERATION_NON_TRANSPOSE;
  const int lx = t ? a.rows : a.cols, ly = t ? a.cols : a.rows;
  const auto xs = randomValues<T>(lx, 40);
  auto ys = randomValues<T>(ly, 41);
  // With beta zero, y is filled with NaN. Any read of y would carry NaN into the result and fail
  // the comparison.
  if (beta == T(0)) ys.assign(ly, nan<T>());
  // The reference is computed in double. scale grows with the sum of the term magnitudes and is
  // passed to expectClose for each element.
  std::vector<double> want(ly), scale(ly);
  for (int i = 0; i < ly; ++i) {
    double s = 0, mag = 0;
    for (int j = 0; j < lx; ++j) {
      const double term = (t ? a.at(j, i) : a.at(i, j)) * xs[j];
      s += term;
      mag += std::fabs(term);
    }
    // With beta zero the y term is taken as 0 rather than 0 * NaN.
    want[i] = alpha * s + (beta == T(0) ? 0.0 : beta * ys[i]);
    scale[i] = 2 * mag + 2;
  }
  DeviceCsr<T> da(a);
  DenseVec<T> x(xs), y(ys);
  // The size starts at 1, so a query that returned without writing it would fail the zero check
  // for the plain product.
  size_t bytes = 1;
  ASSERT_EQ(cusparseSpMV_bufferSize(h, op, &alpha, da.descr, x.descr, &beta, y.descr, valueType<T>(),
                                    CUSPARSE_SPMV_ALG_DEFAULT, &bytes),
            CUSPARSE_STATUS_SUCCESS);
  // Only the plain product's work size is pinned; the transposed ones may ask for space.
  if (!t) {
    EXPECT_EQ(bytes, 0u);  // the plain product needs no work space
  }
  WorkBuffer work(bytes);
  ASSERT_EQ(
      cusparseSpMV(h, op, &alpha, da.descr, x.descr, &beta, y.descr, valueType<T>(), CUSPARSE_SPMV_ALG_DEFAULT, work.p),
      CUSPARSE_STATUS_SUCCESS);
  expectClose(y.data.download(), want, scale);
}

TYPED_TEST(Cusparse, SpMVEveryOperation) {
  using T = TypeParam;
  // A 5 x 7 matrix at density 0.4, seed 1, with row 2 and column 4 empty.
  const HostCsr<T> a = randomCsr<T>(5, 7, 0.4, 1, 2, 4);
  for (cusparseOperation_t op : kSparseOps) {
    for (T beta : {T(-0.5), T(0)}) {
      SCOPED_TRACE(testing::Message() << "op " << op << " beta " << beta);
      checkSpMV(this->h, a, op, T(1.5), beta);
    }
  }
}

// C = alpha op(A) op(B) + beta C with padded leading dimensions.
template <class T>
void checkSpMM(cusparseHandle_t h, const HostCsr<T>& a, cusparseOperation_t opA, cusparseOperation_t opB, int n,
               T alpha, T beta) {
  const bool ta = opA != CUSPARSE_OPERATION_NON_TRANSPOSE;
  const bool tb = opB != CUSPARSE_OPERATION_NON_TRANSPOSE;
  // m x k is the shape of op(A): for a 4 x 3 A, transposing gives m = 3 and k = 4.
  const int m = ta ? a.cols : a.rows, k = ta ? a.rows : a.cols;
  // B is stored in the shape of op's input, n x k when transposed. Its leading dimension has one
  // padding row, which poisonPadding fills.
  HostMatrix<T> b(tb ? n : k, tb ? k : n, (tb ? n : k) + 1, 50);
  poisonPadding(b);
  HostMatrix<T> c(m, n, m + 2, 51);
  // Only the m x n block is set to NaN. Padding rows keep their seeded values.
  if (beta == T(0)) {
    for (int j = 0; j < n; ++j) {
      for (int i = 0; i < m; ++i) c(i, j) = nan<T>();
    }
  }
  // want starts as a copy of all of C, so padding rows are expected to come back unchanged.
  std::vector<double> want(c.data.begin(), c.data.end()), scale(c.data.size(), 0.0);
  for (int j = 0; j < n; ++j) {
    for (int i = 0; i < m; ++i) {
      double s = 0, mag = 0;
      for (int p = 0; p < k; ++p) {
        const double term = (ta ? a.at(p, i) : a.at(i, p)) * opAt(b, tb, p, j);
        s += term;
        mag += std::fabs(term);
      }
      const size_t at = i + static_cast<size_t>(j) * c.ld;
      want[at] = alpha * s + (beta == T(0) ? 0.0 : beta * c.data[at]);
      scale[at] = 2 * mag + 2;
    }
  }
  DeviceCsr<T> da(a);
  DenseMat<T> db(b.rows, b.cols, b.ld, b.data), dc(m, n, c.ld, c.data);
  size_t bytes = 1;
  ASSERT_EQ(cusparseSpMM_bufferSize(h, opA, opB, &alpha, da.descr, db.descr, &beta, dc.descr, valueType<T>(),
                                    CUSPARSE_SPMM_ALG_DEFAULT, &bytes),
            CUSPARSE_STATUS_SUCCESS);
  // As in checkSpMV, only the untransposed product must report zero work bytes.
  if (!ta) {
    EXPECT_EQ(bytes, 0u);
  }
  WorkBuffer work(bytes);
  ASSERT_EQ(cusparseSpMM(h, opA, opB, &alpha, da.descr, db.descr, &beta, dc.descr, valueType<T>(),
                         CUSPARSE_SPMM_ALG_DEFAULT, work.p),
            CUSPARSE_STATUS_SUCCESS);
  expectClose(dc.data.download(), want, scale);
}

TYPED_TEST(Cusparse, SpMMEveryOperationPair) {
  using T = TypeParam;
  // A 4 x 3 matrix at density 0.5 with row 1 and column 2 empty, run for all nine operation pairs
  // with two columns in op(B).
  const HostCsr<T> a = randomCsr<T>(4, 3, 0.5, 2, 1, 2);
  for (cusparseOperation_t opA : kSparseOps) {
    for (cusparseOperation_t opB : kSparseOps) {
      for (T beta : {T(2), T(0)}) {
        SCOPED_TRACE(testing::Message() << "ops " << opA << opB << " beta " << beta);
        checkSpMM(this->h, a, opA, opB, 2, T(-0.5), beta);
      }
    }
  }
}

// Large enough for the rows to be split over threads.
TYPED_TEST(Cusparse, LargeProductsMatchAndRepeatExactly) {
  using T = TypeParam;
  // With 3001 rows, which do not divide evenly among the three workers used below, 203 columns and
  // density 0.1.
  const HostCsr<T> a = randomCsr<T>(3001, 203, 0.1, 3, 17, 5);
  for (cusparseOperation_t op : {CUSPARSE_OPERATION_NON_TRANSPOSE, CUSPARSE_OPERATION_TRANSPOSE}) {
    SCOPED_TRACE(testing::Message() << "op " << op);
    checkSpMV(this->h, a, op, T(1), T(0.25));
    // beta zero is tried with an untransposed B, and beta one with a transposed B.
    checkSpMM(this->h, a, op, CUSPARSE_OPERATION_NON_TRANSPOSE, 19, T(1), T(0));
    checkSpMM(this->h, a, op, CUSPARSE_OPERATION_TRANSPOSE, 19, T(2), T(1));
  }
  // The split over threads does not change a single bit: one thread, three,
  // and three again.
  DeviceCsr<T> da(a);
  const auto bs = randomValues<T>(static_cast<size_t>(a.cols) * 19, 60);
  DenseMat<T> b(a.cols, 19, a.cols, bs);
  std::vector<std::vector<T>> runs;
  // Two runs at width 3 check that the result repeats; comparing them with the width-1 run checks
  // that the split does not matter.
  for (unsigned workers : {1u, 3u, 3u}) {
    PoolWidth pool(workers);
    // A fresh zero C for every run, with beta zero, so no run depends on a previous one.
    DenseMat<T> c(a.rows, 19, a.rows, std::vector<T>(static_cast<size_t>(a.rows) * 19));
    const T one = 1, zero = 0;
    // The plain product gets no work buffer, matching the zero bytes checked above.
    ASSERT_EQ(cusparseSpMM(this->h, CUSPARSE_OPERATION_NON_TRANSPOSE, CUSPARSE_OPERATION_NON_TRANSPOSE, &one, da.descr,
                           b.descr, &zero, c.descr, valueType<T>(), CUSPARSE_SPMM_ALG_DEFAULT, nullptr),
              CUSPARSE_STATUS_SUCCESS);
    runs.push_back(c.data.download());
  }
  for (size_t run = 1; run < runs.size(); ++run) {
    // memcmp compares bits, so even +0 against -0 would fail here, unlike ==.
    EXPECT_EQ(0, std::memcmp(runs[0].data(), runs[run].data(), runs[0].size() * sizeof(T)));
  }
}

// A matrix without rows has no arrays; one without stored entries is all
// zero, so the product only scales y.
TYPED_TEST(Cusparse, EmptyMatricesOnlyScale) {
  using T = TypeParam;
  const T alpha = 3, beta = T(0.5);
  cusparseSpMatDescr_t noRows = nullptr;
  // Zero rows and three columns, with no arrays at all.
  ASSERT_EQ(cusparseCreateCsr(&noRows, 0, 3, 0, nullptr, nullptr, nullptr, CUSPARSE_INDEX_32I, CUSPARSE_INDEX_32I,
                              CUSPARSE_INDEX_BASE_ZERO, valueType<T>()),
            CUSPARSE_STATUS_SUCCESS);
  // For the transposed product of a 0 x 3 matrix, x has length 0 and y has length 3.
  DenseVec<T> none(std::vector<T>{}), y(std::vector<T>{2, 4, 6});
  size_t bytes = 0;
  ASSERT_EQ(cusparseSpMV_bufferSize(this->h, CUSPARSE_OPERATION_TRANSPOSE, &alpha, noRows, none.descr, &beta, y.descr,
                                    valueType<T>(), CUSPARSE_SPMV_ALG_DEFAULT, &bytes),
            CUSPARSE_STATUS_SUCCESS);
  // A 1-byte buffer stands in when the query returns zero, so the call always gets a non-null work
  // pointer.
  WorkBuffer work(bytes ? bytes : 1);
  ASSERT_EQ(cusparseSpMV(this->h, CUSPARSE_OPERATION_TRANSPOSE, &alpha, noRows, none.descr, &beta, y.descr,
                         valueType<T>(), CUSPARSE_SPMV_ALG_DEFAULT, work.p),
            CUSPARSE_STATUS_SUCCESS);
  // alpha times an empty sum adds nothing, so y = 0.5 * {2, 4, 6} = {1, 2, 3}.
  EXPECT_EQ(y.data.download(), (std::vector<T>{1, 2, 3}));
  // Untransposed, the 3-long y serves as x and the empty vector as output, so there is nothing to
  // write.
  ASSERT_EQ(cusparseSpMV(this->h, CUSPARSE_OPERATION_NON_TRANSPOSE, &alpha, noRows, y.descr, &beta, none.descr,
                         valueType<T>(), CUSPARSE_SPMV_ALG_DEFAULT, nullptr),
            CUSPARSE_STATUS_SUCCESS);
  EXPECT_EQ(cusparseDestroySpMat(noRows), CUSPARSE_STATUS_SUCCESS);

  // A 3 x 2 matrix whose offsets are all zero: no stored entries and an all-zero dense form.
  const HostCsr<T> noEntries{3, 2, {0, 0, 0, 0}, {}, {}, std::vector<double>(6, 0.0)};
  DeviceCsr<T> da(noEntries);
  // The NaN in B would reach C if the product read B anywhere; with no stored entries it must not.
  DenseMat<T> b(2, 2, 2, std::vector<T>{nan<T>(), 1, 1, 1});
  DenseMat<T> c(3, 2, 3, std::vector<T>{2, 4, 6, 8, 10, 12});
  ASSERT_EQ(cusparseSpMM(this->h, CUSPARSE_OPERATION_NON_TRANSPOSE, CUSPARSE_OPERATION_NON_TRANSPOSE, &alpha, da.descr,
                         b.descr, &beta, c.descr, valueType<T>(), CUSPARSE_SPMM_ALG_DEFAULT, nullptr),
            CUSPARSE_STATUS_SUCCESS);
  // C = 0.5 * {2, ..., 12}.
  EXPECT_EQ(c.data.download(), (std::vector<T>{1, 2, 3, 4, 5, 6}));
}

TYPED_TEST(Cusparse, SparseToDenseClearsTheBlockAndKeepsPadding) {
  using T = TypeParam;
  // Row 0 and column 3 are empty, so zeros must be written into the NaN-filled block.
  const HostCsr<T> a = randomCsr<T>(5, 4, 0.5, 4, 0, 3);
  const int ld = 7;
  // The 5 x 4 block starts as NaN, so every cell, zeros included, must be written. Padding rows 5
  // and 6 hold 42 and must stay untouched.
  std::vector<T> init(static_cast<size_t>(ld) * a.cols, nan<T>());
  for (int j = 0; j < a.cols; ++j) {
    for (int i = a.rows; i < ld; ++i) init[i + j * ld] = T(42);
  }
  DeviceCsr<T> da(a);
  DenseMat<T> d(a.rows, a.cols, ld, init);
  size_t bytes = 1;
  ASSERT_EQ(cusparseSparseToDense_bufferSize(this->h, da.descr, d.descr, CUSPARSE_SPARSETODENSE_ALG_DEFAULT, &bytes),
            CUSPARSE_STATUS_SUCCESS);
  WorkBuffer work(bytes);
  ASSERT_EQ(cusparseSparseToDense(this->h, da.descr, d.descr, CUSPARSE_SPARSETODENSE_ALG_DEFAULT, work.p),
            CUSPARSE_STATUS_SUCCESS);
  const auto got = d.data.download();
  for (int j = 0; j < a.cols; ++j) {
    for (int i = 0; i < ld; ++i) {
      // The comparison is exact, since dense holds values already rounded to T.
      EXPECT_EQ(got[i + j * ld], i < a.rows ? T(a.at(i, j)) : T(42)) << i << "," << j;
    }
  }
}

TYPED_TEST(Cusparse, ScatterWritesOnlyTheStoredPositions) {
  using T = TypeParam;
  // The indices are not ascending; each value goes to y[idx[i]].
  const std::vector<int> idx = {5, 0, 3};
  const std::vector<T> vals = {T(1.5), T(-2), T(7)};
  DeviceArray<int> di(idx);
  DeviceArray<T> dv(vals);
  cusparseSpVecDescr_t x = nullptr;
  ASSERT_EQ(
      cusparseCreateSpVec(&x, 7, 3, di.get(), dv.get(), CUSPARSE_INDEX_32I, CUSPARSE_INDEX_BASE_ZERO, valueType<T>()),
      CUSPARSE_STATUS_SUCCESS);
  DenseVec<T> y(std::vector<T>(7, T(9)));
  ASSERT_EQ(cusparseScatter(this->h, x, y.descr), CUSPARSE_STATUS_SUCCESS);
  // y[0] = -2, y[3] = 7 and y[5] = 1.5; the other cells keep 9.
  EXPECT_EQ(y.data.download(), (std::vector<T>{T(-2), 9, 9, T(7), 9, T(1.5), 9}));
  EXPECT_EQ(cusparseScatter(nullptr, x, y.descr), CUSPARSE_STATUS_NOT_INITIALIZED);
  EXPECT_EQ(cusparseScatter(this->h, nullptr, y.descr), CUSPARSE_STATUS_INVALID_VALUE);
  EXPECT_EQ(cusparseDestroySpVec(x), CUSPARSE_STATUS_SUCCESS);
}

TYPED_TEST(Cusparse, ProductStatuses) {
  using T = TypeParam;
  // A 4 x 3 matrix, so plain products need x of length 3 and y of length 4.
  const HostCsr<T> a = randomCsr<T>(4, 3, 0.5, 5);
  DeviceCsr<T> da(a);
  DenseVec<T> x3(std::vector<T>(3, T(1))), x4(std::vector<T>(4, T(1))), y4(std::vector<T>(4, T(5)));
  DenseMat<T> b32(3, 2, 3, std::vector<T>(6, T(1))), c42(4, 2, 4, std::vector<T>(8, T(5))),
      c32(3, 2, 3, std::vector<T>(6, T(5)));
  const T one = 1;
  const auto N = CUSPARSE_OPERATION_NON_TRANSPOSE, Tr = CUSPARSE_OPERATION_TRANSPOSE;
  const auto ct = valueType<T>();
  const auto mv = CUSPARSE_SPMV_ALG_DEFAULT;
  const auto mm = CUSPARSE_SPMM_ALG_DEFAULT;
  size_t bytes = 0;
  // Sizes that do not fit the operation.
  EXPECT_EQ(cusparseSpMV(this->h, N, &one, da.descr, x4.descr, &one, y4.descr, ct, mv, nullptr),
            CUSPARSE_STATUS_INVALID_VALUE);
  // The transposed product needs x of length 4, the row count, but gets 3.
  EXPECT_EQ(cusparseSpMV_bufferSize(this->h, Tr, &one, da.descr, x3.descr, &one, y4.descr, ct, mv, &bytes),
            CUSPARSE_STATUS_INVALID_VALUE);
  // C must be 4 x 2, but c32 is 3 x 2.
  EXPECT_EQ(cusparseSpMM(this->h, N, N, &one, da.descr, b32.descr, &one, c32.descr, ct, mm, nullptr),
            CUSPARSE_STATUS_INVALID_VALUE);
  // The transposed 3 x 2 B is 2 x 3, which does not have the k = 3 rows needed.
  EXPECT_EQ(cusparseSpMM(this->h, N, Tr, &one, da.descr, b32.descr, &one, c42.descr, ct, mm, nullptr),
            CUSPARSE_STATUS_INVALID_VALUE);
  // Missing scalars, buffers, handle, or a size query without a result.
  EXPECT_EQ(cusparseSpMV(this->h, N, nullptr, da.descr, x3.descr, &one, y4.descr, ct, mv, nullptr),
            CUSPARSE_STATUS_INVALID_VALUE);
  // For the transposed product, x4 and x3 fit as x and y, while the work buffer is null.
  EXPECT_EQ(cusparseSpMV(this->h, Tr, &one, da.descr, x4.descr, &one, x3.descr, ct, mv, nullptr),
            CUSPARSE_STATUS_INVALID_VALUE);
  // A size query with no place to put the result.
  EXPECT_EQ(cusparseSpMV_bufferSize(this->h, N, &one, da.descr, x3.descr, &one, y4.descr, ct, mv, nullptr),
            CUSPARSE_STATUS_INVALID_VALUE);
  EXPECT_EQ(cusparseSpMV(nullptr, N, &one, da.descr, x3.descr, &one, y4.descr, ct, mv, nullptr),
            CUSPARSE_STATUS_NOT_INITIALIZED);
  EXPECT_EQ(cusparseSpMM(nullptr, N, N, &one, da.descr, b32.descr, &one, c42.descr, ct, mm, nullptr),
            CUSPARSE_STATUS_NOT_INITIALIZED);
  // A compute type other than the values' type.
  const auto other = std::is_same<T, float>::value ? CUDA_R_64F : CUDA_R_32F;
  EXPECT_EQ(cusparseSpMV(this->h, N, &one, da.descr, x3.descr, &one, y4.descr, other, mv, nullptr),
            CUSPARSE_STATUS_NOT_SUPPORTED);
  // Every call on y4 and c42 failed, so their fives must remain.
  EXPECT_EQ(y4.data.download(), std::vector<T>(4, T(5)));
  EXPECT_EQ(c42.data.download(), std::vector<T>(8, T(5)));

  // A 3 x 3 destination cannot hold the 4 x 3 matrix.
  DenseMat<T> wrong(3, 3, 3, std::vector<T>(9));
  EXPECT_EQ(cusparseSparseToDense(this->h, da.descr, wrong.descr, CUSPARSE_SPARSETODENSE_ALG_DEFAULT, nullptr),
            CUSPARSE_STATUS_INVALID_VALUE);
}

TEST(CusparseDescriptors, CreationStatuses) {
  DeviceArray<int> offsets(std::vector<int>{0, 1, 2}), cols(std::vector<int>{0, 1});
  DeviceArray<double> vals(std::vector<double>{1, 2});
  const auto I32 = CUSPARSE_INDEX_32I;
  const auto B0 = CUSPARSE_INDEX_BASE_ZERO;
  cusparseSpMatDescr_t m = nullptr;
  struct Case {
    const char* what;
    cusparseStatus_t got, want;
  };
  // Every creation runs while the array is built, before any status is checked.
  const Case cases[] = {
      {"csr rows<0", cusparseCreateCsr(&m, -1, 2, 2, offsets.get(), cols.get(), vals.get(), I32, I32, B0, CUDA_R_64F),
       CUSPARSE_STATUS_INVALID_VALUE},
      {"csr nnz<0", cusparseCreateCsr(&m, 2, 2, -1, offsets.get(), cols.get(), vals.get(), I32, I32, B0, CUDA_R_64F),
       CUSPARSE_STATUS_INVALID_VALUE},
      {"csr no values", cusparseCreateCsr(&m, 2, 2, 2, offsets.get(), cols.get(), nullptr, I32, I32, B0, CUDA_R_64F),
       CUSPARSE_STATUS_INVALID_VALUE},
      {"csr 64-bit",
       cusparseCreateCsr(&m, 2, 2, 2, offsets.get(), cols.get(), vals.get(), CUSPARSE_INDEX_64I, CUSPARSE_INDEX_64I, B0,
                         CUDA_R_64F),
       CUSPARSE_STATUS_NOT_SUPPORTED},
      {"csr base one",
       cusparseCreateCsr(&m, 2, 2, 2, offsets.get(), cols.get(), vals.get(), I32, I32, CUSPARSE_INDEX_BASE_ONE,
                         CUDA_R_64F),
       CUSPARSE_STATUS_NOT_SUPPORTED},
      {"csr half", cusparseCreateCsr(&m, 2, 2, 2, offsets.get(), cols.get(), vals.get(), I32, I32, B0, CUDA_R_16F),
       CUSPARSE_STATUS_NOT_SUPPORTED},
      {"csr no out",
       cusparseCreateCsr(nullptr, 2, 2, 2, offsets.get(), cols.get(), vals.get(), I32, I32, B0, CUDA_R_64F),
       CUSPARSE_STATUS_INVALID_VALUE},
  };
  for (const Case& c : cases) EXPECT_EQ(c.got, c.want) << c.what;
  // None of the failed creations wrote a descriptor.
  EXPECT_EQ(m, nullptr);

  cusparseDnMatDescr_t d = nullptr;
  // The leading dimension 2 is smaller than the 3 rows.
  EXPECT_EQ(cusparseCreateDnMat(&d, 3, 2, 2, vals.get(), CUDA_R_64F, CUSPARSE_ORDER_COL),
            CUSPARSE_STATUS_INVALID_VALUE);
  EXPECT_EQ(cusparseCreateDnMat(&d, -1, 2, 2, vals.get(), CUDA_R_64F, CUSPARSE_ORDER_COL),
            CUSPARSE_STATUS_INVALID_VALUE);
  EXPECT_EQ(cusparseCreateDnMat(&d, 1, 2, 2, vals.get(), CUDA_R_64F, CUSPARSE_ORDER_ROW),
            CUSPARSE_STATUS_NOT_SUPPORTED);
  cusparseDnVecDescr_t v = nullptr;
  EXPECT_EQ(cusparseCreateDnVec(&v, -1, vals.get(), CUDA_R_64F), CUSPARSE_STATUS_INVALID_VALUE);
  EXPECT_EQ(cusparseCreateDnVec(&v, 2, nullptr, CUDA_R_64F), CUSPARSE_STATUS_INVALID_VALUE);
  EXPECT_EQ(cusparseCreateDnVec(&v, 2, vals.get(), CUDA_R_16F), CUSPARSE_STATUS_NOT_SUPPORTED);
  cusparseSpVecDescr_t s = nullptr;
  // Two stored entries do not fit a vector of size 1.
  EXPECT_EQ(cusparseCreateSpVec(&s, 1, 2, cols.get(), vals.get(), I32, B0, CUDA_R_64F), CUSPARSE_STATUS_INVALID_VALUE);
  EXPECT_EQ(cusparseCreateSpVec(&s, 3, 2, cols.get(), vals.get(), CUSPARSE_INDEX_64I, B0, CUDA_R_64F),
            CUSPARSE_STATUS_NOT_SUPPORTED);

  // An empty matrix needs no arrays at all.
  ASSERT_EQ(cusparseCreateCsr(&m, 0, 4, 0, nullptr, nullptr, nullptr, I32, I32, B0, CUDA_R_32F),
            CUSPARSE_STATUS_SUCCESS);
  EXPECT_EQ(cusparseDestroySpMat(m), CUSPARSE_STATUS_SUCCESS);
}

TEST(CusparseHandle, LifetimeAndStatusTexts) {
  cusparseHandle_t h = nullptr;
  ASSERT_EQ(cusparseCreate(&h), CUSPARSE_STATUS_SUCCESS);
  EXPECT_EQ(cusparseDestroy(h), CUSPARSE_STATUS_SUCCESS);
  EXPECT_EQ(cusparseDestroy(nullptr), CUSPARSE_STATUS_NOT_INITIALIZED);
  EXPECT_EQ(cusparseCreate(nullptr), CUSPARSE_STATUS_INVALID_VALUE);

  std::set<std::string> texts;
  // The loop walks the status values as ints from SUCCESS to INSUFFICIENT_RESOURCES. Because the
  // set keeps only distinct texts, a size of 12 means no two statuses share a text.
  for (int s = CUSPARSE_STATUS_SUCCESS; s <= CUSPARSE_STATUS_INSUFFICIENT_RESOURCES; ++s) {
    const char* text = cusparseGetErrorString(static_cast<cusparseStatus_t>(s));
    ASSERT_NE(text, nullptr);
    EXPECT_GT(std::strlen(text), 0u);
    texts.insert(text);
  }
  EXPECT_EQ(texts.size(), 12u);
  EXPECT_STREQ(cusparseGetErrorString(CUSPARSE_STATUS_INVALID_VALUE), "invalid value");
  // Even a value outside the enumeration gets a non-null text.
  EXPECT_NE(cusparseGetErrorString(static_cast<cusparseStatus_t>(99)), nullptr);
}

}  // namespace
