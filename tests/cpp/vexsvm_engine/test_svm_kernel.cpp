// Kernel rows and the row cache.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "vexsvm/rskernel.h"
#include "test_svm_support.h"
#include "inc/vexsparse.h"

using namespace vexsvm;

namespace {

std::vector<double> download(const double* device, unsigned long n) {
  std::vector<double> host(n);
  EXPECT_EQ(cudaMemcpy(host.data(), device, n * sizeof(double), cudaMemcpyDeviceToHost), cudaSuccess);
  return host;
}

// Samples whose CSR form stores every row's entries in descending column
// order; a few zeros make some rows partial.
struct Samples {
  unsigned long n, f;
  std::vector<double> dense;
  std::vector<double> values;
  std::vector<int> columns, rowPtr{0};
  std::vector<double> labels;

  Samples(unsigned long n, unsigned long f, unsigned seed)
      : n(n), f(f), dense(svmtest::randomSamples(n, f, seed)), labels(n, 1) {
    for (unsigned long i = 0; i < n; i += 3) dense[i * f + i % f] = 0;
    for (unsigned long r = 0; r < n; ++r) {
      for (unsigned long j = f; j-- > 0;) {
        if (dense[r * f + j] != 0) {
          values.push_back(dense[r * f + j]);
          columns.push_back((int)j);
        }
      }
      rowPtr.push_back((int)values.size());
    }
  }

  vexmag::AbstractMatrix<double>* matrix(const SvmContext<double>& ctx, bool sparse) {
    return vexmag::AbstractMatrix<double>::create(
        sparse ? values.data() : dense.data(), columns.data(), rowPtr.data(), f, n,
        sparse ? (vexlas::LasContext*)ctx.sparseContext.get() : (vexlas::LasContext*)ctx.blasContext.get());
  }
};

struct KernelCase {
  int kernel;
  double gamma, coef0, degree;  // as the context holds them
  double rDegree;               // the degree R is given
};

TEST(SvmKernelRows, MatchPlainRForEveryKernelDenseAndCsr) {
  const KernelCase cases[] = {
      {0, 0.5, 0, 3, 3},
      {1, 0.5, 0.5, 2.7, 2},  // the degree is truncated
      {2, 0.5, 0, 3, 3},
      {3, 0.3, -0.2, 3, 3},
  };
  // 9 rows take every row at the first query; 23 rows a row at a time.
  for (unsigned long rows : {23ul, 9ul}) {
    Samples s(rows, 4, 21);
    auto ctx = svmtest::makeContext(0, 0);
    for (const KernelCase& c : cases) {
      std::ostringstream script;
      script << "X <- " << svmtest::rMatrix(s.dense, s.n, s.f) << "\n"
             << "K <- " << svmtest::rKernel(c.kernel, c.gamma, c.coef0, c.rDegree) << "\n"
             << "cat(t(K), '\\n')\n";
      const std::vector<double> expected = svmtest::runR(script.str());
      ASSERT_EQ(expected.size(), s.n * s.n);
      for (bool sparse : {false, true}) {
        SCOPED_TRACE(testing::Message() << "kernel " << c.kernel << (sparse ? " csr" : " dense") << ", rows " << rows);
        std::unique_ptr<vexmag::AbstractMatrix<double>> m(s.matrix(*ctx, sparse));
        UserData<double> data(m.get(), s.labels.data(), s.n);
        SmoKernel<double> k;
        k.computeCaps();
        k.gamma = c.kernel == 2 ? -c.gamma : c.gamma;
        k.coef0 = c.coef0;
        k.degree = c.degree;
        k.initialize(data, (SVM_KERNEL)c.kernel, s.n, 100);
        const std::vector<double> diag = download(k.diagonal.data, s.n);
        const vex::DeviceVector<double> values(vex::HVector<double>(s.values.data(), s.values.size(), vex::MEM_HOST));
        const vex::DeviceVector<int> columns(vex::HVector<int>(s.columns.data(), s.columns.size(), vex::MEM_HOST));
        const vex::DeviceVector<int> rowPtr(vex::HVector<int>(s.rowPtr.data(), s.rowPtr.size(), vex::MEM_HOST));
        vexlas::SparseMatrix<double> library(*ctx->sparseContext, values, columns, rowPtr, s.n, s.f);
        for (unsigned long i = 0; i < s.n; ++i) {
          const std::vector<double> row = download(k.query(i), s.n);
          for (unsigned long j = 0; j < s.n; ++j) {
            const double e = expected[i * s.n + j];
            EXPECT_NEAR(row[j], e, 1e-12 * std::max(1.0, std::fabs(e))) << i << "," << j;
          }
          // The diagonal holds K(x, x), except the radial kernel's squared norms.
          const double d = c.kernel == 0 || c.kernel == 2 ? m->norms.get(i) : expected[i * s.n + i];
          EXPECT_NEAR(diag[i], d, 1e-12 * std::max(1.0, std::fabs(d)));
          // Whichever way the rows were made, each is the row made alone, bit for bit.
          vex::DeviceVector<double> alone(s.n);
          m->innerProduct(alone, i);
          k.findQMatrix(alone.data, i, 1);
          EXPECT_EQ(download(alone.data, s.n), row) << i;
          // A CSR matrix of few entries makes its products in a kernel of
          // our own: each row is the sparse library's product, bit for bit.
          if (sparse) {
            std::vector<double> image(s.f, 0.0);
            for (int e = s.rowPtr[i]; e < s.rowPtr[i + 1]; ++e) image[s.columns[e]] = s.values[e];
            vex::DeviceVector<double> product(s.n);
            library.csrmv(1.0, vex::DeviceVector<double>(vex::HVector<double>(image.data(), s.f, vex::MEM_HOST)).data,
                          0.0, product.data);
            k.findQMatrix(product.data, i, 1);
            EXPECT_EQ(download(product.data, s.n), row) << i;
          }
        }
      }
    }
  }
}

TEST(SvmKernelRows, CacheEvictsTheLeastRecentlyUsedRow) {
  Samples s(40, 2, 5);
  auto ctx = svmtest::makeContext(0, 0);
  std::unique_ptr<vexmag::AbstractMatrix<double>> m(s.matrix(*ctx, false));
  UserData<double> data(m.get(), s.labels.data(), s.n);
  SmoKernel<double> k;
  k.computeCaps();
  k.gamma = 0.5;
  k.degree = 3;

  // A cache of 0 megabytes still has 16 slots.
  k.initialize(data, SVM_KERNEL_LINEAR, 2 * s.n, 0);
  ASSERT_EQ(k.cache.slots(), 16u);
  EXPECT_EQ(k.cache.pitch, 512u);
  std::vector<double*> slot;
  for (unsigned long r = 0; r < 16; ++r) slot.push_back(k.query(r));
  EXPECT_EQ(k.query(0), slot[0]);   // a hit refreshes row 0
  EXPECT_EQ(k.query(16), slot[1]);  // row 1 is now the oldest
  EXPECT_EQ(k.cache.entries->get(1).row, 16u);
  EXPECT_EQ(k.query(s.n + 2), slot[2]);  // variable n + 2 is row 2: a hit
  EXPECT_EQ(k.query(1), slot[3]);        // row 3 is the oldest now
  const std::vector<double> row = download(slot[1], s.n);
  for (unsigned long j = 0; j < s.n; ++j) {
    const double dot = s.dense[16 * 2] * s.dense[j * 2] + s.dense[16 * 2 + 1] * s.dense[j * 2 + 1];
    EXPECT_DOUBLE_EQ(row[j], dot);
  }
  try {
    k.query(2 * s.n);
    ADD_FAILURE();
  } catch (const vex::RuntimeException& e) {
    EXPECT_STREQ(e.what(), "Unexpected kernel matrix indexes.");
  }

  // When every row fits, every row has a slot; a smaller problem reuses the
  // storage and forgets the old rows.
  k.initialize(data, SVM_KERNEL_LINEAR, s.n, 100);
  EXPECT_EQ(k.cache.slots(), s.n);
  const double* storage = k.cache.storage->data;
  Samples fewer(20, 2, 6);
  std::unique_ptr<vexmag::AbstractMatrix<double>> m2(fewer.matrix(*ctx, true));
  UserData<double> data2(m2.get(), fewer.labels.data(), fewer.n);
  k.initialize(data2, SVM_KERNEL_LINEAR, fewer.n, 100);
  EXPECT_EQ(k.cache.storage->data, storage);
  EXPECT_EQ(k.cache.used, 0u);
  EXPECT_THROW(k.query(fewer.n), vex::RuntimeException);
}

TEST(SvmKernelRows, DegreeZeroMakesEveryPolynomialValueOne) {
  Samples s(9, 3, 2);
  auto ctx = svmtest::makeContext(0, 0);
  std::unique_ptr<vexmag::AbstractMatrix<double>> m(s.matrix(*ctx, true));
  UserData<double> data(m.get(), s.labels.data(), s.n);
  SmoKernel<double> k;
  k.computeCaps();
  k.gamma = 0.7;
  k.coef0 = 0.1;
  k.initialize(data, SVM_KERNEL_POLYNOMIAL, s.n, 100);
  for (double v : download(k.query(4), s.n)) EXPECT_EQ(v, 1);
  for (double v : download(k.diagonal.data, s.n)) EXPECT_EQ(v, 1);
}

}  // namespace
