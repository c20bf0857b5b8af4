// CSR matrices: products in every form and with every operation code against
// R's Matrix package, the dense conversion, row expansion, the shared work
// buffer and the place named by a failed library call.
#include "inc/vexsparse.h"

#include <gtest/gtest.h>

#include <cmath>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "roracle.h"

namespace {

// Allocates a device vector of h.size() elements and copies h into it; the caller owns the
// returned pointer, and every caller here hands it straight to a unique_ptr.
template <typename T>
vex::DeviceVector<T>* upload(const std::vector<T>& h) {
  auto* v = new vex::DeviceVector<T>(h.size());
  // An empty h skips the copy, so the vector comes back with no data transferred.
  if (!h.empty()) {
    // EXPECT_EQ is non-fatal, so a failed copy is reported but the vector is still returned and
    // the test carries on.
    EXPECT_EQ(cudaMemcpy(v->data, h.data(), h.size() * sizeof(T), cudaMemcpyHostToDevice), cudaSuccess);
  }
  return v;
}

// Copies n elements from device address p into a new host vector; n == 0 returns an empty vector
// without calling the copy.
template <typename T>
std::vector<T> download(const T* p, size_t n) {
  std::vector<T> h(n);
  if (n != 0) {
    EXPECT_EQ(cudaMemcpy(h.data(), p, n * sizeof(T), cudaMemcpyDeviceToHost), cudaSuccess);
  }
  return h;
}

std::vector<double> randomValues(size_t n, unsigned seed) {
  std::mt19937 g(seed);
  std::vector<double> x(n);
  // g() lies in [0, 2^32), so dividing by 2^32 gives [0, 1), and scaling by 2 and subtracting 1
  // gives [-1, 1): g() == 2^31 maps to 0.0. The same seed always yields the same values.
  for (double& v : x) v = (double)g() / 4294967296.0 * 2.0 - 1.0;
  return x;
}

// A 7 x 5 CSR matrix with an empty row and a row that stores every column.
class Sparse : public ::testing::Test {
protected:
  // Row pointers: row 0 holds entries 0..1 (columns 1 and 4), row 2 is empty (3..3), row 3 holds
  // entries 3..7 (all five columns), and csr[7] == 13 is the stored count.
  const unsigned long rows = 7, cols = 5;
  std::vector<int> csr{0, 2, 3, 3, 8, 9, 11, 13};
  std::vector<int> ja{1, 4, 0, 0, 1, 2, 3, 4, 2, 0, 4, 1, 3};
  std::vector<double> ra = randomValues(13, 1);

  // The device arrays are uploaded before A is built because A is constructed from references to
  // them and to the context.
  void SetUp() override {
    context.reset(vexlas::createSparseContext());
    dra.reset(upload(ra));
    dja.reset(upload(ja));
    dcsr.reset(upload(csr));
    A.reset(new vexlas::SparseMatrix<double>(*context, *dra, *dja, *dcsr, rows, cols));
  }

  // R code defining A.
  std::string defineA(roracle::Script& r) {
    // Expands the CSR rows into one zero-based (row, column) pair per stored entry, in storage
    // order, so the pairs line up with ra; index1 = FALSE makes R read them as zero-based.
    std::vector<double> i, j;
    for (unsigned long row = 0; row < rows; ++row)
      for (int p = csr[row]; p < csr[row + 1]; ++p) {
        i.push_back((double)row);
        j.push_back((double)ja[p]);
      }
    return "suppressMessages(library(Matrix)); A <- sparseMatrix(i = " + r.vec(i.data(), i.size()) +
           ", j = " + r.vec(j.data(), j.size()) + ", x = " + r.vec(ra.data(), ra.size()) +
           ", dims = c(7, 5), index1 = FALSE)";
  }

  // Members are destroyed in reverse order of declaration, so A is destroyed before the arrays and
  // the context it refers to.
  std::unique_ptr<vexlas::SparseContext<double>> context;
  std::unique_ptr<vex::DeviceVector<double>> dra;
  std::unique_ptr<vex::DeviceVector<int>> dja, dcsr;
  std::unique_ptr<vexlas::SparseMatrix<double>> A;
};

// Consumes actual.size() values of expected from pos onward and advances pos, so successive calls
// walk through R's output in order. A fatal ASSERT returns only from this helper, and the caller's
// loop still goes on to the next result.
void expectClose(const std::vector<double>& expected, size_t& pos, const std::vector<double>& actual,
                 const std::string& what) {
  ASSERT_GE(expected.size(), pos + actual.size()) << what;
  for (size_t i = 0; i < actual.size(); ++i)
    ASSERT_NEAR(actual[i], expected[pos + i], 1e-13 * (1 + std::fabs(expected[pos + i]))) << what << " at " << i;
  pos += actual.size();
}

// ld x cols block of a column-major matrix, without the padding rows.
std::vector<double> unpad(const std::vector<double>& x, unsigned long rows, unsigned long cols, unsigned long ld) {
  std::vector<double> y(rows * cols);
  for (unsigned long j = 0; j < cols; ++j)
    for (unsigned long i = 0; i < rows; ++i) y[i + j * rows] = x[i + j * ld];
  return y;
}

// Each r.print queues one expected result, and results is filled in the same order, so every print
// must stay paired with its push_back.
TEST_F(Sparse, ProductsMatchR) {
  roracle::Script r;
  r.add(defineA(r));
  const unsigned long n = 3;

  // csrmv on raw arrays
  std::vector<double> x = randomValues(cols, 2), y = randomValues(rows, 3);
  r.print("1.5 * (A %*% " + r.vec(x.data(), cols) + ") - 0.5 * " + r.vec(y.data(), rows));
  std::unique_ptr<vex::DeviceVector<double>> dx(upload(x)), dy(upload(y));
  // Computes y = 1.5 * A x - 0.5 * y in place on dy, matching the first print.
  A->csrmv(1.5, dx->data, -0.5, dy->data);
  std::vector<std::vector<double>> results{download(dy->data, rows)};

  // csrmm with default leading dimensions, with wider ones, and on DenseMatrix records
  std::vector<double> b = randomValues(cols * n, 4), c = randomValues(rows * n, 5);
  const std::string rb = r.mat(b.data(), cols, n), rc = r.mat(c.data(), rows, n);
  // These three prints pair with the three csrmm calls below: default leading dimensions, padded
  // ones, and the DenseMatrix form with alpha -1 and beta 0.
  r.print("2 * (A %*% " + rb + ") + " + rc);
  r.print("2 * (A %*% " + rb + ") + " + rc);
  r.print("-(A %*% " + rb + ")");
  {
    std::unique_ptr<vex::DeviceVector<double>> db(upload(b)), dc(upload(c));
    // Leading dimensions of 0 select the default ones described above, so b and c are read as
    // packed 5 x 3 and 7 x 3 column-major blocks.
    A->csrmm(2.0, (int)n, db->data, 0, 1.0, dc->data, 0);
    results.push_back(download(dc->data, rows * n));

    const unsigned long ldb = cols + 2, ldc = rows + 1;
    // B's padding holds 1e300, so any read of it would ruin the result; C's padding holds -9 so
    // that writes to it can be detected afterwards.
    std::vector<double> bp(ldb * n, 1e300), cp(ldc * n, -9.0);
    for (unsigned long j = 0; j < n; ++j) {
      for (unsigned long i = 0; i < cols; ++i) bp[i + j * ldb] = b[i + j * cols];
      for (unsigned long i = 0; i < rows; ++i) cp[i + j * ldc] = c[i + j * rows];
    }
    std::unique_ptr<vex::DeviceVector<double>> dbp(upload(bp)), dcp(upload(cp));
    A->csrmm(2.0, (int)n, dbp->data, (int)ldb, 1.0, dcp->data, (int)ldc);
    std::vector<double> got = download(dcp->data, ldc * n);
    // With ldc = rows + 1, each column has a single padding slot, at index rows.
    for (unsigned long j = 0; j < n; ++j) EXPECT_EQ(got[rows + j * ldc], -9.0) << "padding written";
    results.push_back(unpad(got, rows, n, ldc));

    std::unique_ptr<vexlas::BlasContext> blas(vexlas::createBlasContext());
    // The 999 counts do not match A, yet C must still equal -(A %*% b). C reuses dcp, which holds
    // the previous product, but beta 0 discards it.
    vexlas::DenseMatrix<double> B(blas.get(), *dbp, 999, n, ldb), C(blas.get(), *dcp, 999, 999, ldc);
    A->csrmm(-1.0, B, 0.0, C);
    results.push_back(unpad(download(dcp->data, ldc * n), rows, n, ldc));
  }

  // csrmm2 with every pair of operation codes; B is stored k x n or n x k.
  for (int ops = 0; ops < 4; ++ops) {
    // Bit 0 of ops transposes A and bit 1 transposes B. For ops = 3: m = 5, k = 7, B is stored 3 x
    // 7 with ldb 4, and C is 5 x 3 with ldc 7.
    const bool ta = ops & 1, tb = ops & 2;
    const unsigned long m = ta ? cols : rows, k = ta ? rows : cols;
    const unsigned long br = tb ? n : k, bc = tb ? k : n, ldb = br + 1, ldc = m + 2;
    // The seeds differ for each ops value. The padding rows of bb and cc are random too, and R is
    // given only the unpadded blocks.
    std::vector<double> bb = randomValues(ldb * bc, 6 + ops), cc = randomValues(ldc * n, 10 + ops);
    r.print("0.5 * (" + std::string(ta ? "t(A)" : "A") + " %*% " + (tb ? "t(" : "(") +
            r.mat(unpad(bb, br, bc, ldb).data(), br, bc) + ")) + 2 * " + r.mat(unpad(cc, m, n, ldc).data(), m, n));
    std::unique_ptr<vex::DeviceVector<double>> db(upload(bb)), dc(upload(cc));
    A->csrmm2(ta ? CUSPARSE_OPERATION_TRANSPOSE : CUSPARSE_OPERATION_NON_TRANSPOSE,
              tb ? CUSPARSE_OPERATION_TRANSPOSE : CUSPARSE_OPERATION_NON_TRANSPOSE, 0.5, (int)n, db->data, (int)ldb,
              2.0, dc->data, (int)ldc);
    results.push_back(unpad(download(dc->data, ldc * n), m, n, ldc));
  }

  // csrmm2 on DenseMatrix records: transposed A (5 x 7 view) times B of 7 x 2.
  {
    std::vector<double> bb = randomValues(rows * 2, 20), cc(cols * 2, 0.0);
    r.print("t(A) %*% " + r.mat(bb.data(), rows, 2));
    std::unique_ptr<vex::DeviceVector<double>> db(upload(bb)), dc(upload(cc));
    std::unique_ptr<vexlas::BlasContext> blas(vexlas::createBlasContext());
    // Leading dimension 0 marks B and C as packed, so their data are the 7 x 2 and 5 x 2
    // column-major blocks.
    vexlas::DenseMatrix<double> B(blas.get(), *db, rows, 2, 0), C(blas.get(), *dc, cols, 2, 0);
    A->csrmm2(CUSPARSE_OPERATION_TRANSPOSE, CUSPARSE_OPERATION_NON_TRANSPOSE, 1.0, B, 0.0, C);
    results.push_back(download(dc->data, cols * 2));
  }

  // sparse2dense
  r.print("as.matrix(A)");
  {
    vex::DeviceVector<double> dense(rows * cols);
    // The dense target is rows x cols with leading dimension 0, and it is downloaded as rows *
    // cols values to compare with as.matrix(A).
    vexlas::DnMatrix<double> D(rows, cols, 0, dense.data);
    A->sparse2dense(D);
    results.push_back(download(dense.data, rows * cols));
  }

  // R returns every printed value concatenated; the final pos check catches R printing more values
  // than the device produced.
  const std::vector<double> expected = r.run();
  size_t pos = 0;
  for (size_t i = 0; i < results.size(); ++i) expectClose(expected, pos, results[i], "product " + std::to_string(i));
  EXPECT_EQ(pos, expected.size());
}

TEST_F(Sparse, Accessors) {
  EXPECT_EQ(A->nnz(), 13u);
  EXPECT_EQ(A->row(), rows);
  EXPECT_EQ(A->col(), cols);
  EXPECT_EQ(&A->ra(), dra.get());
  EXPECT_EQ(&A->ja(), dja.get());
  EXPECT_EQ(&A->csr(), dcsr.get());
  // handle() must return the descriptor member itself.
  EXPECT_EQ(A->handle(), A->descriptor);
  EXPECT_NE(A->handle(), nullptr);
}

TEST_F(Sparse, DenseRowExpandsOneRow) {
  const double keep = 42.0;
  struct Case {
    int row;
    bool zero;
  } cases[] = {{0, true}, {0, false}, {2, true}, {2, false}, {3, true}, {6, false}};
  for (const Case& c : cases) {
    std::unique_ptr<vex::DeviceVector<double>> y(upload(std::vector<double>(cols, keep)));
    // The row is passed as its storage range [csr[row], csr[row + 1]). Stored values are scattered
    // to their columns, and the other slots are cleared only when zero is true.
    A->denseRow(y->data, csr[c.row], csr[c.row + 1], c.zero);
    std::vector<double> got = download(y->data, cols), want(cols, c.zero ? 0.0 : keep);
    for (int p = csr[c.row]; p < csr[c.row + 1]; ++p) want[ja[p]] = ra[p];
    EXPECT_EQ(got, want) << "row " << c.row << " zero " << c.zero;
  }
  // A row storing every column is copied by position and never cleared.
  std::unique_ptr<vex::DeviceVector<double>> y(upload(std::vector<double>(cols, keep)));
  A->denseRow(y->data, csr[3], csr[4], true);
  // Row 3 stores columns 0..4 in order, so the result is exactly ra[3..8).
  EXPECT_EQ(download(y->data, cols), std::vector<double>(ra.begin() + 3, ra.begin() + 8));
}

TEST_F(Sparse, WorkBufferOnlyGrows) {
  vex::DeviceVector<unsigned char>& bytes = context->bytes;
  // Asking for 0 bytes on an empty buffer allocates nothing and returns null.
  EXPECT_EQ(context->workspace(0), nullptr);
  EXPECT_EQ(bytes.capacity, 0u);
  void* first = context->workspace(100);
  EXPECT_NE(first, nullptr);
  // A 100-byte request is rounded up to a 512-byte capacity, and the length records the requested
  // 100.
  EXPECT_EQ(bytes.capacity, 512u);
  EXPECT_EQ(bytes.length(), 100u);
  // Smaller requests return the same storage and only set the length, while a zero request leaves
  // the length at 50. At 513 the capacity grows to 1024.
  EXPECT_EQ(context->workspace(50), first);
  EXPECT_EQ(bytes.length(), 50u);
  EXPECT_EQ(context->workspace(0), first);
  EXPECT_EQ(bytes.length(), 50u);
  context->workspace(513);
  EXPECT_EQ(bytes.capacity, 1024u);
  EXPECT_EQ(bytes.length(), 513u);
}

TEST_F(Sparse, FailedCallNamesItsPlace) {
  std::string message;
  try {
    // A negative row count (as the library sees it) is an invalid value.
    vexlas::SparseMatrix<double> bad(*context, *dra, *dja, *dcsr, (unsigned long)-1, cols);
  } catch (const vex::RuntimeException& e) {
    // If nothing is thrown, message stays empty and the comparison below fails instead of the test
    // aborting.
    message = e.what();
  }
  // The whole text is compared exactly: the place, the library's own error string and two trailing
  // newlines.
  EXPECT_EQ(message, std::string("vexdplus/inc/vexlas.h(1097): CUSPARSE runtime error - ") +
                         cusparseGetErrorString(CUSPARSE_STATUS_INVALID_VALUE) + "\n\n");
}

}  // namespace
