// Dense BLAS records: every vector and matrix operation in both precisions
// against plain loops, on matrices whose leading dimension exceeds their
// rows; the null-handle rule, the status texts and the place named by a
// failed call.
#include "inc/vexlas.h"

#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "inc/vexsparse.h"

namespace {

// Wraps a vex::DeviceVector sized to the host vector and copies the host data in; get() copies
// length() elements back. Both copies are skipped when the data is empty. A failed cudaMemcpy is
// recorded as a non-fatal test failure, so the test goes on with whatever the device holds.
template <typename T>
struct Dev {
  explicit Dev(const std::vector<T>& h) : v(h.size()) {
    if (!h.empty()) {
      EXPECT_EQ(cudaMemcpy(v.data, h.data(), h.size() * sizeof(T), cudaMemcpyHostToDevice), cudaSuccess);
    }
  }
  std::vector<T> get() const {
    std::vector<T> h(v.length());
    if (!h.empty()) {
      EXPECT_EQ(cudaMemcpy(h.data(), v.data, h.size() * sizeof(T), cudaMemcpyDeviceToHost), cudaSuccess);
    }
    return h;
  }
  T* p() const { return v.data; }
  vex::DeviceVector<T> v;
};

// Each raw draw in [0, 2^32) is divided by 2^32 to give [0, 1), then mapped to [-1, 1); for
// example a draw of 2^31 gives 0.5 * 2 - 1 = 0. A fixed seed gives the same draws for float and
// double, which differ only by rounding.
template <typename T>
std::vector<T> randomValues(size_t n, unsigned seed) {
  std::mt19937 g(seed);
  std::vector<T> x(n);
  for (T& v : x) v = (T)((double)g() / 4294967296.0 * 2.0 - 1.0);
  return x;
}

// Float (4-byte) results get a looser bound than double. expectClose scales the bound by 1 +
// |expected|.
template <typename T>
double tolerance() {
  return sizeof(T) == 4 ? 2e-5 : 1e-13;
}

// The whole storage is compared, padding rows and stride gaps included, so an operation that
// writes outside its block fails here. The bound is absolute near zero and relative for large
// values; for float, an expected 3 allows 2e-5 * 4 = 8e-5. ASSERT returns from this helper at the
// first mismatch, not from the calling test.
template <typename T>
void expectClose(const std::vector<double>& expected, const std::vector<T>& actual, const std::string& what) {
  ASSERT_EQ(expected.size(), actual.size()) << what;
  for (size_t i = 0; i < expected.size(); ++i)
    ASSERT_NEAR((double)actual[i], expected[i], tolerance<T>() * (1 + std::fabs(expected[i]))) << what << " at " << i;
}

// Element (i, j) of op(X), X column-major with leading dimension ld.
template <typename T>
double opAt(const std::vector<T>& X, unsigned long ld, bool trans, unsigned long i, unsigned long j) {
  // With trans, element (i, j) of op(X) is stored element (j, i). For example, ld = 4, i = 1, j =
  // 2 reads X[2 + 1 * 4] = X[6].
  return trans ? (double)X[j + i * ld] : (double)X[i + j * ld];
}

// Returns what() of a std::exception thrown by f, or "nothing thrown" when f returns normally.
// Other thrown types are not caught here.
std::string thrown(const std::function<void()>& f) {
  try {
    f();
  } catch (const std::exception& e) {
    return e.what();
  }
  return "nothing thrown";
}

template <typename T>
class Las : public ::testing::Test {
protected:
  // Each test gets a fresh context, which the unique_ptr frees after the test.
  void SetUp() override { context.reset(vexlas::createBlasContext()); }
  std::unique_ptr<vexlas::BlasContext> context;
};

using Precisions = ::testing::Types<float, double>;
TYPED_TEST_SUITE(Las, Precisions);

TYPED_TEST(Las, VectorOperations) {
  using T = TypeParam;
  const int inc = 2;
  const unsigned long n = 7;
  // x is read with stride 2 (14 stored values), y with stride 3 (21 stored values); only every
  // inc-th value belongs to the vector.
  std::vector<T> x = randomValues<T>(n * inc, 1), y = randomValues<T>(n * 3, 2);
  x[2 * inc] = (T)5;
  // Indices 2 and 5 tie on magnitude 5, and indices 3 and 6 tie on 0.01; the expectations below
  // require the lower index to win each tie.
  x[5 * inc] = (T)-5;  // tie on magnitude: the first wins
  x[3 * inc] = (T)0.01;
  x[6 * inc] = (T)-0.01;
  Dev<T> dx(x), dy(y);
  vexlas::DenseVector<T> v(this->context.get(), dx.p(), n, inc);

  double asum = 0, nrm = 0, dot = 0;
  for (unsigned long i = 0; i < n; ++i) {
    asum += std::fabs((double)x[i * inc]);
    nrm += (double)x[i * inc] * x[i * inc];
    dot += (double)x[i * inc] * y[i * 3];
  }
  // amax and amin count positions among the n strided elements from 0, not positions in storage:
  // element 2 lies at storage offset 4.
  EXPECT_EQ(v.amax(), 2);
  EXPECT_EQ(v.amin(), 3);
  EXPECT_NEAR(v.asum(), asum, tolerance<T>() * asum);
  EXPECT_NEAR(v.nrm2(), std::sqrt(nrm), tolerance<T>() * std::sqrt(nrm));
  EXPECT_NEAR(v.dot(dy.p(), 3), dot, tolerance<T>() * (1 + std::fabs(dot)));

  // axpy adds 0.5 * y (stride 3) into x, then scal multiplies by -2. For example, x = 0.2 and y =
  // 0.4 give -2 * (0.2 + 0.2) = -0.8. The expected vector starts as a full copy of x, so the gaps
  // between strided elements must stay as they were.
  v.axpy((T)0.5, dy.p(), 3);
  v.scal((T)-2);
  std::vector<double> expected(x.begin(), x.end());
  for (unsigned long i = 0; i < n; ++i) expected[i * inc] = -2.0 * ((double)x[i * inc] + 0.5 * y[i * 3]);
  expectClose(expected, dx.get(), "axpy then scal");

  // A vector of zero elements reports -1 from both amax and amin.
  vexlas::DenseVector<T> empty(this->context.get(), dx.p(), 0);
  EXPECT_EQ(empty.amax(), -1);
  EXPECT_EQ(empty.amin(), -1);
}

// Reference of c = alpha op(a) op(b) + beta c, m x n, inner k.
template <typename T>
std::vector<double> gemmRef(bool ta, bool tb, unsigned long m, unsigned long n, unsigned long k, double alpha,
                            const std::vector<T>& a, unsigned long lda, const std::vector<T>& b, unsigned long ldb,
                            double beta, const std::vector<T>& c, unsigned long ldc) {
  // The result starts as a copy of c, so rows of c beyond m (the padding up to ldc) must come back
  // unchanged.
  std::vector<double> r(c.begin(), c.end());
  for (unsigned long j = 0; j < n; ++j)
    for (unsigned long i = 0; i < m; ++i) {
      double s = 0;
      for (unsigned long l = 0; l < k; ++l) s += opAt(a, lda, ta, i, l) * opAt(b, ldb, tb, l, j);
      r[i + j * ldc] = alpha * s + beta * c[i + j * ldc];
    }
  return r;
}

TYPED_TEST(Las, GeneralProducts) {
  using T = TypeParam;
  const unsigned long m = 5, n = 4, k = 3;
  for (int ops = 0; ops < 4; ++ops) {
    // Bit 0 transposes a and bit 1 transposes b, giving NN, TN, NT and TT.
    const bool ta = ops & 1, tb = ops & 2;
    const cublasOperation_t opA = ta ? CUBLAS_OP_T : CUBLAS_OP_N, opB = tb ? CUBLAS_OP_T : CUBLAS_OP_N;
    // Each leading dimension exceeds the stored row count. For ops = 1, a is stored k x m = 3 x 5
    // with lda = 4 (20 values), b is stored k x n with ldb = 5, and ldc = 8.
    const unsigned long lda = (ta ? k : m) + 1, ldb = (tb ? n : k) + 2, ldc = m + 3;
    std::vector<T> a = randomValues<T>(lda * (ta ? m : k), 3), b = randomValues<T>(ldb * (tb ? k : n), 4),
                   c = randomValues<T>(ldc * n, 5);
    const std::string tag = std::string(ta ? "T" : "N") + (tb ? "T" : "N");

    // gemm: this matrix is the output.
    Dev<T> da(a), db(b), dc(c);
    vexlas::DenseMatrix<T> C(this->context.get(), dc.p(), m, n, ldc);
    // Computes C = 1.5 op(a) op(b) - 0.5 C, with k as the inner dimension and m and n taken from
    // C.
    C.gemm(opA, opB, (int)k, (T)1.5, da.p(), (int)lda, db.p(), (int)ldb, (T)-0.5);
    expectClose(gemmRef(ta, tb, m, n, k, 1.5, a, lda, b, ldb, -0.5, c, ldc), dc.get(), "gemm " + tag);

    // gemm_a: this matrix is the left operand, its shape gives m and k.
    Dev<T> dc2(c);
    // A is built with its stored shape (k x m when transposed). gemm_a receives only n, so m and k
    // must come from that shape and opA. A fresh copy of c is used because dc already holds gemm's
    // result.
    vexlas::DenseMatrix<T> A(this->context.get(), da.p(), ta ? k : m, ta ? m : k, lda);
    A.gemm_a(opA, opB, (int)n, (T)2, db.p(), (int)ldb, (T)1, dc2.p(), (int)ldc);
    expectClose(gemmRef(ta, tb, m, n, k, 2.0, a, lda, b, ldb, 1.0, c, ldc), dc2.get(), "gemm_a " + tag);

    // geam: this = alpha op(a) + beta op(b) on m x k.
    const unsigned long lde = m + 1;
    // g is stored in the shape that op(b) turns into m x k, with no padding: its leading dimension
    // equals its stored row count.
    std::vector<T> e = randomValues<T>(lde * k, 6), g = randomValues<T>((tb ? k : m) * (tb ? m : k), 7);
    Dev<T> de(e), dg(g);
    vexlas::DenseMatrix<T> E(this->context.get(), de.p(), m, k, lde);
    // geam overwrites E's m x k block with 0.25 op(a) + 3 op(g), and E's old values do not enter
    // the result. The reference copies e only so that E's padding row is checked to stay
    // unchanged.
    E.geam(opA, opB, (T)0.25, (T)3, da.p(), (int)lda, dg.p(), (int)(tb ? k : m));
    std::vector<double> ref(e.begin(), e.end());
    for (unsigned long j = 0; j < k; ++j)
      for (unsigned long i = 0; i < m; ++i)
        ref[i + j * lde] = 0.25 * opAt(a, lda, ta, i, j) + 3.0 * opAt(g, tb ? k : m, tb, i, j);
    expectClose(ref, de.get(), "geam " + tag);
  }
}

TYPED_TEST(Las, MatrixVectorProducts) {
  using T = TypeParam;
  const unsigned long rows = 3, cols = 2, ld = 4;
  std::vector<T> a = randomValues<T>(ld * cols, 8);
  Dev<T> da(a);
  vexlas::DenseMatrix<T> A(this->context.get(), da.p(), rows, cols, ld);
  // Pedantic mode, also with a flag bit on top of it, must not change results.
  const int modes[] = {CUBLAS_DEFAULT_MATH, CUBLAS_PEDANTIC_MATH,
                       CUBLAS_PEDANTIC_MATH | CUBLAS_MATH_DISALLOW_REDUCED_PRECISION_REDUCTION};
  for (int mode : modes) {
    // The math mode is set on the handle shared by the context, so it applies to every gemv that A
    // makes afterwards in this loop.
    ASSERT_EQ(cublasSetMathMode(this->context->cublas(), (cublasMath_t)mode), CUBLAS_STATUS_SUCCESS);
    for (bool trans : {false, true}) {
      // Transposing swaps the lengths: op(A) is 2 x 3, x has 3 entries and y has 2. y gets one
      // extra entry, which the reference requires to stay as it was.
      const unsigned long m = trans ? cols : rows, k = trans ? rows : cols;
      std::vector<T> x = randomValues<T>(k, 9), y = randomValues<T>(m + 1, 10);
      Dev<T> dx(x), dy(y);
      A.gemv(trans ? CUBLAS_OP_T : CUBLAS_OP_N, (T)2, dx.p(), (T)0.5, dy.p());
      std::vector<double> ref(y.begin(), y.end());
      for (unsigned long i = 0; i < m; ++i) {
        double s = 0;
        for (unsigned long l = 0; l < k; ++l) s += opAt(a, ld, trans, i, l) * x[l];
        ref[i] = 2.0 * s + 0.5 * y[i];
      }
      expectClose(ref, dy.get(), std::string("gemv ") + (trans ? "T" : "N") + " mode " + std::to_string(mode));
    }
  }

  // ger: A = alpha x y^T + A with strided x and y.
  std::vector<T> x = randomValues<T>(rows * 2, 11), y = randomValues<T>(cols * 3, 12);
  Dev<T> dx(x), dy(y);
  // With alpha = -1 the outer product of x (stride 2) and y (stride 3) is subtracted from A. The
  // fourth stored row of each column is padding and must not change.
  A.ger((T)-1, dx.p(), dy.p(), 2, 3);
  std::vector<double> ref(a.begin(), a.end());
  for (unsigned long j = 0; j < cols; ++j)
    for (unsigned long i = 0; i < rows; ++i) ref[i + j * ld] -= (double)x[i * 2] * y[j * 3];
  expectClose(ref, da.get(), "ger");
}

// Symmetric matrix of order n stored with leading dimension ld, with only the
// uplo triangle meaningful (the other filled with garbage).
template <typename T>
std::vector<T> symmetricStorage(unsigned long n, unsigned long ld, bool upper, std::vector<double>& full) {
  // full is filled first, reading the kept triangle for each (i, j) and its mirror (j, i) outside
  // it. Only afterwards is the other stored triangle overwritten with 1e6, so any read of it by
  // the library pushes results far off. Padding rows keep their random values.
  std::vector<T> s = randomValues<T>(ld * n, 13);
  full.assign(n * n, 0);
  for (unsigned long j = 0; j < n; ++j)
    for (unsigned long i = 0; i < n; ++i) {
      const bool kept = upper ? i <= j : i >= j;
      const unsigned long r = kept ? i : j, c = kept ? j : i;
      full[i + j * n] = (double)s[r + c * ld];
    }
  for (unsigned long j = 0; j < n; ++j)
    for (unsigned long i = 0; i < n; ++i)
      if (upper ? i > j : i < j) s[i + j * ld] = (T)1e6;
  return s;
}

TYPED_TEST(Las, SymmetricProducts) {
  using T = TypeParam;
  const unsigned long n = 4, ld = 6;
  for (bool upper : {false, true}) {
    const cublasFillMode_t uplo = upper ? CUBLAS_FILL_MODE_UPPER : CUBLAS_FILL_MODE_LOWER;
    const std::string tag = upper ? "upper" : "lower";
    std::vector<double> full;
    std::vector<T> s = symmetricStorage<T>(n, ld, upper, full);
    Dev<T> ds(s);
    vexlas::DenseMatrix<T> S(this->context.get(), ds.p(), n, n, ld);

    // symv with strides
    std::vector<T> x = randomValues<T>(n * 2, 14), y = randomValues<T>(n * 3, 15);
    Dev<T> dx(x), dy(y);
    // Strides 2 for x and 3 for y, with beta = -1; the gaps in y must stay unchanged.
    S.symv(uplo, (T)1.5, dx.p(), (T)-1, dy.p(), 2, 3);
    std::vector<double> ref(y.begin(), y.end());
    for (unsigned long i = 0; i < n; ++i) {
      double t = 0;
      for (unsigned long l = 0; l < n; ++l) t += full[i + l * n] * x[l * 2];
      ref[i * 3] = 1.5 * t - (double)y[i * 3];
    }
    expectClose(ref, dy.get(), "symv " + tag);

    // symm on both sides: c is m x p with m = n (left) or p = n (right).
    for (bool left : {true, false}) {
      // On the left, S multiplies a 4 x 3 b; on the right, a 3 x 4 b multiplies S. Both ldb and
      // ldc add padding rows.
      const unsigned long m = left ? n : 3, p = left ? 3 : n, ldb = m + 1, ldc = m + 2;
      std::vector<T> b = randomValues<T>(ldb * p, 16), c = randomValues<T>(ldc * p, 17);
      Dev<T> db(b), dc(c);
      S.symm(left ? CUBLAS_SIDE_LEFT : CUBLAS_SIDE_RIGHT, uplo, (int)m, (int)p, (T)2, db.p(), (int)ldb, (T)0.5, dc.p(),
             (int)ldc);
      std::vector<double> r(c.begin(), c.end());
      for (unsigned long j = 0; j < p; ++j)
        for (unsigned long i = 0; i < m; ++i) {
          double t = 0;
          if (left)
            for (unsigned long l = 0; l < n; ++l) t += full[i + l * n] * b[l + j * ldb];
          else
            for (unsigned long l = 0; l < n; ++l) t += b[i + l * ldb] * full[l + j * n];
          r[i + j * ldc] = 2.0 * t + 0.5 * c[i + j * ldc];
        }
      expectClose(r, dc.get(), "symm " + tag + (left ? " left" : " right"));
    }

    // syrk: c = alpha op(A) op(A)^T + beta c on the uplo triangle only.
    for (bool trans : {false, true}) {
      // Without trans, A is n x 3; with trans, A is stored 3 x n and op(A) is n x 3. The inner
      // dimension is 3 either way, and C is n x n.
      const unsigned long rows = trans ? 3 : n, cols = trans ? n : 3, lda = rows + 1, ldc = n + 1;
      std::vector<T> a = randomValues<T>(lda * cols, 18), c = randomValues<T>(ldc * n, 19);
      Dev<T> da(a), dc(c);
      vexlas::DenseMatrix<T> A(this->context.get(), da.p(), rows, cols, lda);
      A.syrk(uplo, trans ? CUBLAS_OP_T : CUBLAS_OP_N, (T)1, (T)2, dc.p(), (int)ldc);
      std::vector<double> r(c.begin(), c.end());
      for (unsigned long j = 0; j < n; ++j)
        for (unsigned long i = 0; i < n; ++i) {
          // The triangle that uplo does not name keeps c's old values, which the reference leaves
          // in r.
          if (upper ? i > j : i < j) continue;
          double t = 0;
          for (unsigned long l = 0; l < 3; ++l) t += opAt(a, lda, trans, i, l) * opAt(a, lda, trans, j, l);
          r[i + j * ldc] = t + 2.0 * c[i + j * ldc];
        }
      expectClose(r, dc.get(), "syrk " + tag + (trans ? " T" : " N"));
    }
  }
}

TYPED_TEST(Las, TriangularOperations) {
  using T = TypeParam;
  const unsigned long n = 4, ld = 5;
  for (int variant = 0; variant < 8; ++variant) {
    // Bit 0 selects upper, bit 1 transposes and bit 2 marks a unit diagonal, covering all 8
    // combinations.
    const bool upper = variant & 1, trans = variant & 2, unit = variant & 4;
    const std::string tag = std::string(upper ? "U" : "L") + (trans ? "T" : "N") + (unit ? "U" : "N");
    // Triangular matrix with a strong diagonal; the other triangle is garbage.
    std::vector<T> t = randomValues<T>(ld * n, 20);
    std::vector<double> tri(n * n, 0);
    for (unsigned long j = 0; j < n; ++j)
      for (unsigned long i = 0; i < n; ++i) {
        // The stored diagonal is 2 + i, which keeps the solves well conditioned. With a unit
        // diagonal the reference uses 1 instead, so a library that read the stored diagonal would
        // fail. The unused triangle is filled with 1e6.
        if (i == j) {
          t[i + j * ld] = (T)(2.0 + i);
          tri[i + j * n] = unit ? 1.0 : 2.0 + i;
        } else if (upper ? i < j : i > j) {
          tri[i + j * n] = (double)t[i + j * ld];
        } else {
          t[i + j * ld] = (T)1e6;
        }
      }
    // Reads element (i, j) of op(T) from the dense reference, transposed when trans is set.
    auto op = [&](unsigned long i, unsigned long j) { return trans ? tri[j + i * n] : tri[i + j * n]; };
    Dev<T> dt(t);
    vexlas::DenseMatrix<T> A(this->context.get(), dt.p(), n, n, ld);
    const cublasFillMode_t uplo = upper ? CUBLAS_FILL_MODE_UPPER : CUBLAS_FILL_MODE_LOWER;
    const cublasOperation_t opT = trans ? CUBLAS_OP_T : CUBLAS_OP_N;
    const cublasDiagType_t diag = unit ? CUBLAS_DIAG_UNIT : CUBLAS_DIAG_NON_UNIT;

    std::vector<T> x = randomValues<T>(n * 2, 21);
    Dev<T> dx(x);
    // x has stride 2, and the slots between its elements must stay untouched.
    A.trmv(uplo, opT, diag, dx.p(), 2);
    std::vector<double> ref(x.begin(), x.end());
    for (unsigned long i = 0; i < n; ++i) {
      double s = 0;
      for (unsigned long l = 0; l < n; ++l) s += op(i, l) * x[l * 2];
      ref[i * 2] = s;
    }
    expectClose(ref, dx.get(), "trmv " + tag);

    // trsv undoes trmv.
    A.trsv(uplo, opT, diag, dx.p(), 2);
    expectClose(std::vector<double>(x.begin(), x.end()), dx.get(), "trsv " + tag);

    // trsm: solve, then multiply back with the reference.
    for (bool left : {true, false}) {
      const unsigned long m = n, p = left ? 3 : n, ldb = m + 2;
      std::vector<T> b = randomValues<T>(ldb * p, 22);
      Dev<T> db(b);
      // Solves op(A) X = 2B (left) or X op(A) = 2B (right), in place in db. Only p is passed; m
      // equals the matrix's order in this loop.
      A.trsm(left ? CUBLAS_SIDE_LEFT : CUBLAS_SIDE_RIGHT, uplo, opT, diag, (int)p, (T)2, db.p(), (int)ldb);
      std::vector<T> X = db.get();
      std::vector<double> back(b.begin(), b.end()), want(b.begin(), b.end());
      for (unsigned long j = 0; j < p; ++j)
        for (unsigned long i = 0; i < m; ++i) {
          double s = 0;
          if (left)
            for (unsigned long l = 0; l < m; ++l) s += op(i, l) * X[l + j * ldb];
          else
            for (unsigned long l = 0; l < p; ++l) s += X[i + l * ldb] * op(l, j);
          back[i + j * ldb] = s;
          want[i + j * ldb] = 2.0 * b[i + j * ldb];
        }
      // The multiplied-back product is narrowed to T so that expectClose applies T's tolerance.
      std::vector<T> backT(back.begin(), back.end());
      expectClose(want, backT, "trsm " + tag + (left ? " left" : " right"));
    }
  }
}

TEST(LasContext, NullHandleIsAcceptedUntilFirstOperation) {
  // A context built on a null handle is accepted, and so are vectors and matrices over it, even
  // one with null data. Each operation in the list must then throw the same message instead of
  // reaching the library.
  vexlas::BlasContext context(nullptr);
  vex::DeviceVector<double> storage(16);
  vexlas::DenseVector<double> v(&context, storage.data, 4);
  vexlas::DenseMatrix<double> A(&context, storage, 2, 2, 2);
  vexlas::DenseMatrix<float> F(&context, nullptr, 2, 2, 2);
  const std::function<void()> operations[] = {
      [&] { v.amin(); },
      [&] { v.nrm2(); },
      [&] { v.scal(2.0); },
      [&] { A.gemm(CUBLAS_OP_N, CUBLAS_OP_N, 2, 1.0, storage.data, 2, storage.data, 2, 0.0); },
      [&] { A.gemv(CUBLAS_OP_N, 1.0, storage.data, 0.0, storage.data + 8); },
      [&] {
        A.trsm(CUBLAS_SIDE_LEFT, CUBLAS_FILL_MODE_UPPER, CUBLAS_OP_N, CUBLAS_DIAG_NON_UNIT, 1, 1.0, storage.data, 2);
      },
      [&] { F.syrk(CUBLAS_FILL_MODE_UPPER, CUBLAS_OP_N, 1.0f, 0.0f, nullptr, 2); },
  };
  for (const auto& operation : operations) EXPECT_EQ(thrown(operation), "Uninitialized CuBlas runtime");
}

TEST(LasContext, CreateGivesTheRequestedKind) {
  // The flag picks the context kind: false gives a BlasContext, true a SparseContext<double> whose
  // buffers start empty and unallocated.
  std::unique_ptr<vexlas::LasContext> blas(vexlas::LasContext::create<double>(false));
  std::unique_ptr<vexlas::LasContext> sparse(vexlas::LasContext::create<double>(true));
  EXPECT_NE(dynamic_cast<vexlas::BlasContext*>(blas.get()), nullptr);
  auto* s = dynamic_cast<vexlas::SparseContext<double>*>(sparse.get());
  ASSERT_NE(s, nullptr);
  EXPECT_EQ(s->bytes.length(), 0u);
  EXPECT_EQ(s->bytes.capacity, 0u);
  EXPECT_EQ(s->values.data, nullptr);
  EXPECT_EQ(s->indices.data, nullptr);
  // Unlike BlasContext, a SparseContext built on a null handle throws at construction.
  EXPECT_EQ(thrown([] { vexlas::SparseContext<double> none(nullptr); }), "Uninitialized CuSparse runtime");
}

TEST(LasContext, StatusTexts) {
  const struct {
    int status;
    const char* text;
  } cases[] = {{1, "not initialized"},   {7, "invalid value"},   {8, "arch mismatch"}, {11, "mapping error"},
               {13, "execution failed"}, {14, "internal error"}, {15, "unknown"},      {16, "unknown"}};
  for (const auto& c : cases)
    EXPECT_EQ(thrown([&] { vexlas::safeBlasCall((cublasStatus_t)c.status, "f.cpp", 12); }),
              std::string("f.cpp(12): CUBLAS runtime error - ") + c.text + "\n\n");
  // No memory for the work space is said like any allocation failure.
  EXPECT_EQ(thrown([] { vexlas::safeBlasCall(CUBLAS_STATUS_ALLOC_FAILED, "f.cpp", 12); }),
            "Unable to allocate memory: no room for the work space of the linear algebra library");
  EXPECT_EQ(thrown([] { vexlas::safeBlasCall(CUBLAS_STATUS_SUCCESS, "f.cpp", 12); }), "nothing thrown");
}

TEST(LasContext, FailedCallNamesItsPlace) {
  std::unique_ptr<vexlas::BlasContext> context(vexlas::createBlasContext());
  vex::DeviceVector<double> storage(16);
  vexlas::DenseMatrix<double> A(context.get(), storage, 2, 2, 2);
  vexlas::DenseMatrix<float> F(context.get(), nullptr, 2, 2, 2);
  // A leading dimension below the row count is an invalid value.
  EXPECT_EQ(thrown([&] { A.gemm(CUBLAS_OP_N, CUBLAS_OP_N, 2, 1.0, storage.data, 1, storage.data, 2, 0.0); }),
            "vexdplus/util/vexlas.cpp(453): CUBLAS runtime error - invalid value\n\n");
  EXPECT_EQ(thrown([&] { F.gemm(CUBLAS_OP_N, CUBLAS_OP_N, 2, 1.0f, nullptr, 1, nullptr, 2, 0.0f); }),
            "vexdplus/util/vexlas.cpp(438): CUBLAS runtime error - invalid value\n\n");
}

}  // namespace
