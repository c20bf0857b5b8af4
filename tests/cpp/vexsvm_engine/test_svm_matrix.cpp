// Sample matrices, scaling, engine host vectors and data sets.
#include <gtest/gtest.h>

#include <cuda.h>

#include <algorithm>
#include <cfloat>
#include <cmath>
#include <memory>
#include <string>
#include <typeinfo>
#include <vector>

#include "vexsvm/rscentre.h"
#include "vexsvm/rsdata.h"
#include "vexsvm/rsmatrix.h"
#include "vexsvm/rssparse.h"
#include "vexsvm/rsscale.h"
#include "vexsvm/rsvector.h"
#include "test_svm_support.h"
#include "inc/vexsparse.h"

using vexmag::AbstractMatrix;
using vexsvm::HostVector;

namespace {

std::vector<double> toHost(const vex::DeviceVector<double>& d, unsigned long n) {
  HostVector<double> h(n, vex::MEM_HOST);
  h.copy(d, 0, 0, n);
  return std::vector<double>(h.data, h.data + n);
}

std::vector<double> innerProducts(AbstractMatrix<double>& m, unsigned long row) {
  vex::DeviceVector<double> y(m.rows);
  m.innerProduct(y, row);
  return toHost(y, m.rows);
}

// Four samples of three features. As CSR: row 0 stores every feature with
// its columns out of order, row 1 is empty, row 2 stores columns 0 and 2,
// row 3 stores column 1 only.
struct Fixture {
  std::vector<double> dense{1, -2, 3, 0, 0, 0, 4, 0, -5, 0, 6, 0};
  std::vector<double> values{3, 1, -2, 4, -5, 6};
  std::vector<int> columns{2, 0, 1, 0, 2, 1};
  std::vector<int> rowPtr{0, 3, 3, 5, 6};
  std::unique_ptr<vexsvm::SvmContext<double>> ctx = svmtest::makeContext(0, 0);

  AbstractMatrix<double>* make(bool sparse) {
    return AbstractMatrix<double>::create(
        sparse ? values.data() : dense.data(), columns.data(), rowPtr.data(), 3, 4,
        sparse ? (vexlas::LasContext*)ctx->sparseContext.get() : (vexlas::LasContext*)ctx->blasContext.get());
  }

  double dot(unsigned long a, unsigned long b) const {
    double s = 0;
    for (int j = 0; j < 3; ++j) s += dense[a * 3 + j] * dense[b * 3 + j];
    return s;
  }
};

TEST(SvmMatrix, DenseAndCsrProductsMatchPlainDotProducts) {
  Fixture f;
  for (bool sparse : {false, true}) {
    SCOPED_TRACE(sparse ? "csr" : "dense");
    std::unique_ptr<AbstractMatrix<double>> m(f.make(sparse));
    ASSERT_NE(m, nullptr);
    EXPECT_EQ(m->nnz(), sparse ? 6u : 12u);
    for (unsigned long r = 0; r < 4; ++r) {
      EXPECT_DOUBLE_EQ(m->norms.get(r), f.dot(r, r));
      const std::vector<double> y = innerProducts(*m, r);
      for (unsigned long i = 0; i < 4; ++i) EXPECT_DOUBLE_EQ(y[i], f.dot(i, r)) << r << "," << i;
    }
    // Block products through dense device columns, at a leading dimension
    // larger than the row count.
    vex::DeviceVector<double>* B = m->denseVector(1, 3);
    vex::DeviceVector<double> C(7 * 3);
    m->transProduct(*B, C, 7, 3);
    const std::vector<double> c = toHost(C, 21);
    for (unsigned long k = 0; k < 3; ++k) {
      for (unsigned long i = 0; i < 4; ++i) EXPECT_DOUBLE_EQ(c[k * 7 + i], f.dot(i, k + 1));
    }
    // The same block of products of the matrix with itself.
    vex::DeviceVector<double> S(7 * 3);
    m->selfProduct(1, 3, S, 7);
    const std::vector<double> self = toHost(S, 21);
    for (unsigned long k = 0; k < 3; ++k) {
      for (unsigned long i = 0; i < 4; ++i) EXPECT_DOUBLE_EQ(self[k * 7 + i], f.dot(i, k + 1));
    }
    // Device parts come back after release.
    m->release();
    EXPECT_DOUBLE_EQ(innerProducts(*m, 0)[2], f.dot(2, 0));
  }
}

// Kernel rows of dense rows, of compressed rows that store every column
// (read as dense rows in place) and of compressed rows with holes, one at a
// time and in blocks: each value is the in-order sum over the features, bit
// for bit, at row counts
// and feature counts around the kernel's groups of eight rows and four
// features, and with a first row pointer past 0.
TEST(SvmMatrix, RowProductsSumInFeatureOrderEveryWay) {
  auto ctx = svmtest::makeContext(0, 0);
  unsigned int seed = 5;
  auto next = [&seed]() {
    seed = seed * 1103515245u + 12345u;
    return double((seed >> 8) % 2001) / 1000.0 - 1.0;
  };
  std::vector<std::pair<unsigned long, unsigned long>> shapes;
  for (unsigned long rows : {1ul, 7ul, 8ul, 9ul, 300ul}) {
    for (unsigned long features : {1ul, 3ul, 4ul, 13ul, 300ul}) shapes.push_back({rows, features});
  }
  // Rows too wide for a batch of other rows to be turned at once.
  shapes.push_back({5, 30000});
  for (const auto& shape : shapes) {
    const unsigned long rows = shape.first, features = shape.second;
    for (int holes : {0, 1}) {
      std::vector<double> dense(rows * features);
      for (double& v : dense) v = holes && next() < -0.3 ? 0.0 : next();
      std::vector<double> values{99};  // entries start at position 1
      std::vector<int> columns{0}, rowPtr{1};
      for (unsigned long r = 0; r < rows; ++r) {
        for (unsigned long j = 0; j < features; ++j) {
          if (!holes || dense[r * features + j] != 0) {
            values.push_back(dense[r * features + j]);
            columns.push_back((int)j);
          }
        }
        rowPtr.push_back((int)values.size());
      }
      for (bool sparse : {false, true}) {
        SCOPED_TRACE(testing::Message() << rows << " x " << features << (holes ? " with holes" : "")
                                        << (sparse ? " csr" : " dense"));
        std::unique_ptr<AbstractMatrix<double>> m(AbstractMatrix<double>::create(
            sparse ? values.data() : dense.data(), columns.data(), rowPtr.data(), features, rows,
            sparse ? (vexlas::LasContext*)ctx->sparseContext.get() : (vexlas::LasContext*)ctx->blasContext.get()));
        auto dot = [&](unsigned long a, unsigned long b) {
          double sum = 0;
          for (unsigned long j = 0; j < features; ++j) sum += dense[a * features + j] * dense[b * features + j];
          return sum;
        };
        for (unsigned long row : {0ul, rows / 2, rows - 1}) {
          const std::vector<double> y = innerProducts(*m, row);
          for (unsigned long i = 0; i < rows; ++i) ASSERT_EQ(y[i], dot(i, row)) << "row " << row << ", " << i;
        }
        // Blocks of rows (four at a time and the rest), into columns
        // further apart than the rows.
        ASSERT_TRUE(m->selfProductIsRowwise());
        const unsigned long first = rows / 3, count = std::min(rows - first, 6ul), ldc = rows + 3;
        vex::DeviceVector<double> C(ldc * count);
        m->selfProduct(first, count, C, ldc);
        const std::vector<double> c = toHost(C, ldc * count);
        for (unsigned long r = 0; r < count; ++r) {
          for (unsigned long i = 0; i < rows; ++i) ASSERT_EQ(c[r * ldc + i], dot(i, first + r)) << r << ", " << i;
        }
        // Products with a batch of other rows, as prediction forms them.
        const unsigned long n = 19;
        std::vector<double> other(n * features);
        for (double& v : other) v = next();
        vex::DeviceVector<double> B(n * features), P(ldc * n);
        ASSERT_EQ(cudaMemcpy(B.data, other.data(), n * features * sizeof(double), cudaMemcpyHostToDevice), cudaSuccess);
        m->transProduct(B, P, ldc, n);
        const std::vector<double> p = toHost(P, ldc * n);
        for (unsigned long r = 0; r < n; ++r) {
          for (unsigned long i = 0; i < rows; ++i) {
            double sum = 0;
            for (unsigned long j = 0; j < features; ++j) sum += dense[i * features + j] * other[r * features + j];
            ASSERT_EQ(p[r * ldc + i], sum) << "other row " << r << ", " << i;
          }
        }
      }
    }
  }
}

TEST(SvmMatrix, CsrScatterWritesStoredColumns) {
  Fixture f;
  std::unique_ptr<AbstractMatrix<double>> m(f.make(true));
  HostVector<double> row(3, 9.0, vex::MEM_HOST);
  m->sctr(row, 2, false);
  EXPECT_EQ(std::vector<double>(row.data, row.data + 3), (std::vector<double>{4, 9, -5}));
  m->sctr(row, 1, true);
  EXPECT_EQ(std::vector<double>(row.data, row.data + 3), (std::vector<double>{0, 0, 0}));
  m->sctr(row, 0, true);
  EXPECT_EQ(std::vector<double>(row.data, row.data + 3), (std::vector<double>{1, -2, 3}));
}

TEST(SvmMatrix, RejectsBadCsrArraysAndZeroDimensions) {
  Fixture f;
  struct Case {
    std::vector<int> columns, rowPtr;
    const char* message;
  } cases[] = {
      {{0, 1, 3}, {0, 2, 3}, "Invalid sparse column indexes."},   // column = features
      {{0, -1, 2}, {0, 2, 3}, "Invalid sparse column indexes."},  // negative column
      {{1, 1, 2}, {0, 2, 3}, "Invalid sparse column indexes."},   // repeated in a row
      {{2, 0, 2}, {0, 3, 3}, "Invalid sparse column indexes."},   // repeated, out of order
      {{0, 1, 2}, {0, 3, 2}, "Invalid sparse row pointers."},     // decreasing
      {{0, 1, 2}, {-1, 2, 3}, "Invalid sparse row pointers."},
  };
  std::vector<double> values{1, 2, 3};
  for (Case& c : cases) {
    try {
      delete AbstractMatrix<double>::create(values.data(), c.columns.data(), c.rowPtr.data(), 3, 2,
                                            f.ctx->sparseContext.get());
      ADD_FAILURE() << c.message;
    } catch (const vex::AppException& e) {
      EXPECT_STREQ(e.what(), c.message);
    }
  }
  // Repeated columns in different rows are fine.
  std::vector<int> columns{1, 1}, rowPtr{0, 1, 2};
  delete AbstractMatrix<double>::create(values.data(), columns.data(), rowPtr.data(), 3, 2, f.ctx->sparseContext.get());
  for (bool sparse : {false, true}) {
    vexlas::LasContext* context =
        sparse ? (vexlas::LasContext*)f.ctx->sparseContext.get() : (vexlas::LasContext*)f.ctx->blasContext.get();
    try {
      delete AbstractMatrix<double>::create(nullptr, nullptr, nullptr, 3, 0, context);
      ADD_FAILURE();
    } catch (const vex::AppException& e) {
      EXPECT_STREQ(e.what(), "Invalid zero data dimensions.");
    }
  }
  EXPECT_EQ(AbstractMatrix<double>::create(values.data(), columns.data(), rowPtr.data(), 3, 2, nullptr), nullptr);
}

// Kernel rows of CSR data need memory for the stored entries, not for the
// largest feature index (a single index of 100,000,000 once took gigabytes).
TEST(SvmMatrix, CsrProductsFollowTheEntriesNotTheLargestIndex) {
  auto ctx = svmtest::makeContext(0, 0);
  const unsigned long features = 100000000;
  std::vector<double> values{2, 3, 5, -1};
  std::vector<int> columns{0, 99999999, 99999999, 7}, rowPtr{0, 2, 4};
  size_t free0 = 0, total = 0;
  ASSERT_EQ(cuMemGetInfo(&free0, &total), CUDA_SUCCESS);
  std::unique_ptr<AbstractMatrix<double>> m(AbstractMatrix<double>::create(values.data(), columns.data(), rowPtr.data(),
                                                                           features, 2, ctx->sparseContext.get()));
  EXPECT_EQ(innerProducts(*m, 0), (std::vector<double>{13, 15}));
  EXPECT_EQ(innerProducts(*m, 1), (std::vector<double>{15, 26}));
  vex::DeviceVector<double> C(4);
  m->selfProduct(0, 2, C, 2);
  EXPECT_EQ(toHost(C, 4), (std::vector<double>{13, 15, 15, 26}));
  size_t free1 = 0;
  ASSERT_EQ(cuMemGetInfo(&free1, &total), CUDA_SUCCESS);
  EXPECT_LT(free0 - free1, size_t(1) << 20);
}

// Products of CSR samples with CSR support vectors (prediction) likewise:
// sample entries in columns no support vector stores drop out, also beyond
// the support vectors' largest index.
TEST(SvmMatrix, CsrCrossProductsFollowTheEntries) {
  auto ctx = svmtest::makeContext(0, 0);
  std::vector<double> svValues{2, 3, 5, -1}, xValues{1, 4, 7, -2, 6, 9};
  std::vector<int> svColumns{0, 99999999, 99999999, 7}, svRows{0, 2, 4};
  // Row 0: columns 0, 5 (no support vector has it), 99999999; row 1: 7 and
  // 149999999 (beyond the support vectors' features); row 2: empty; row 3: 0.
  std::vector<int> xColumns{0, 5, 99999999, 7, 149999999, 0}, xRows{0, 3, 5, 5, 6};
  size_t free0 = 0, total = 0;
  ASSERT_EQ(cuMemGetInfo(&free0, &total), CUDA_SUCCESS);
  std::unique_ptr<AbstractMatrix<double>> sv(AbstractMatrix<double>::create(
      svValues.data(), svColumns.data(), svRows.data(), 100000000, 2, ctx->sparseContext.get()));
  std::unique_ptr<AbstractMatrix<double>> x(AbstractMatrix<double>::create(
      xValues.data(), xColumns.data(), xRows.data(), 150000000, 4, ctx->sparseContext.get()));
  auto& svCsr = dynamic_cast<vexmag::SparseMatrix<double>&>(*sv);
  auto& xCsr = dynamic_cast<vexmag::SparseMatrix<double>&>(*x);
  vex::DeviceVector<double> C(8);
  svCsr.crossProduct(xCsr, 0, 4, C, 2);
  // Column r of C: support vector 0 = (2 at 0, 3 at 99999999), 1 = (5 at 99999999, -1 at 7).
  EXPECT_EQ(toHost(C, 8), (std::vector<double>{2 * 1 + 3 * 7, 5 * 7, 0, -1 * -2, 0, 0, 2 * 9, 0}));
  // Rows 1 and 2 alone, into the first two columns.
  svCsr.crossProduct(xCsr, 1, 2, C, 2);
  EXPECT_EQ(toHost(C, 4), (std::vector<double>{0, 2, 0, 0}));
  size_t free1 = 0;
  ASSERT_EQ(cuMemGetInfo(&free1, &total), CUDA_SUCCESS);
  EXPECT_LT(free0 - free1, size_t(1) << 20);
}

// A subset reads its rows where the matrix that holds them keeps them, also
// a subset of a subset once the middle one is gone: every product, row and
// norm is bit for bit that of a matrix made from copies of the rows (rows
// in another order, one twice; enough rows for the dense kernels' groups of
// eight and the compressed rows' groups of four; compressed rows with
// holes, with every column stored, and with few entries, whose products
// look columns up).
TEST(SvmMatrix, SubsetsReadRowsAsCopiesOfThemWould) {
  auto ctx = svmtest::makeContext(0, 0);
  const unsigned long rows = 60, features = 13;
  std::vector<double> dense = svmtest::randomSamples(rows, features, 11);
  const std::vector<unsigned long> outer{59, 3, 17, 3,  40, 22, 0, 9, 8,  33, 11, 5,  20,
                                         14, 1, 57, 28, 30, 44, 2, 6, 19, 51, 37, 25, 48};
  for (int kind : {0, 1, 2}) {  // holes, every column stored, few entries
    std::vector<double> x = dense;
    for (unsigned long k = 0; kind != 1 && k < x.size(); ++k) {
      if (std::fabs(x[k]) < (kind == 0 ? 0.3 : 0.93)) x[k] = 0;
    }
    svmtest::Csr csr(x, rows, features);
    const std::vector<unsigned long> inner =
        kind == 2 ? std::vector<unsigned long>{4, 0, 7}
                  : std::vector<unsigned long>{12, 0, 1, 25, 7, 7, 3, 19, 2, 18, 4, 9, 15, 10, 24, 6, 21};
    for (bool sparse : {false, true}) {
      SCOPED_TRACE(testing::Message() << "kind " << kind << (sparse ? " csr" : " dense"));
      vexlas::LasContext* context =
          sparse ? (vexlas::LasContext*)ctx->sparseContext.get() : (vexlas::LasContext*)ctx->blasContext.get();
      std::unique_ptr<AbstractMatrix<double>> m(AbstractMatrix<double>::create(
          sparse ? csr.values.data() : x.data(), csr.columns.data(), csr.rowPtr.data(), features, rows, context));
      vex::IndexList<unsigned long> first(outer.size(), vex::MEM_HOST), second(inner.size(), vex::MEM_HOST);
      std::copy(outer.begin(), outer.end(), first.data);
      std::copy(inner.begin(), inner.end(), second.data);
      std::unique_ptr<AbstractMatrix<double>> sub(m->create(first));
      std::unique_ptr<AbstractMatrix<double>> view(sub->create(second));
      sub.reset();
      // The same rows copied into arrays of their own.
      const unsigned long n = inner.size();
      std::vector<double> copied;
      for (unsigned long i : inner) {
        const unsigned long r = outer[i];
        copied.insert(copied.end(), x.begin() + r * features, x.begin() + (r + 1) * features);
      }
      svmtest::Csr part(copied, n, features);
      std::unique_ptr<AbstractMatrix<double>> copy(AbstractMatrix<double>::create(
          sparse ? part.values.data() : copied.data(), part.columns.data(), part.rowPtr.data(), features, n, context));
      ASSERT_EQ(view->nnz(), copy->nnz());
      EXPECT_EQ(view->ra(), nullptr);
      for (unsigned long r = 0; r < n; ++r) {
        EXPECT_EQ(view->norms.get(r), copy->norms.get(r)) << r;
        EXPECT_EQ(view->index.data[r], outer[inner[r]]) << r;
        const AbstractMatrix<double>::Row a = view->row(r), b = copy->row(r);
        ASSERT_EQ(a.count, b.count) << r;
        EXPECT_EQ(std::vector<double>(a.values, a.values + a.count), std::vector<double>(b.values, b.values + b.count));
        if (sparse) {
          EXPECT_EQ(std::vector<int>(a.columns, a.columns + a.count), std::vector<int>(b.columns, b.columns + b.count));
        }
      }
      for (unsigned long r : {0ul, n / 2, n - 1}) EXPECT_EQ(innerProducts(*view, r), innerProducts(*copy, r)) << r;
      const unsigned long count = std::min(n, 6ul), ldc = n + 3;
      vex::DeviceVector<double> C(ldc * count), D(ldc * count);
      view->selfProduct(n - count, count, C, ldc);
      copy->selfProduct(n - count, count, D, ldc);
      EXPECT_EQ(toHost(C, ldc * count), toHost(D, ldc * count));
      // The products prediction forms: with dense columns of other rows,
      // and (compressed rows) with other compressed rows, the subset's own.
      view->transProduct(*copy->denseVector(0, count), C, ldc, count);
      copy->transProduct(*copy->denseVector(0, count), D, ldc, count);
      EXPECT_EQ(toHost(C, ldc * count), toHost(D, ldc * count));
      vex::DeviceVector<double>* B = view->denseVector(1, count - 1);
      EXPECT_EQ(toHost(*B, features * (count - 1)), toHost(*copy->denseVector(1, count - 1), features * (count - 1)));
      if (sparse) {
        auto& v = dynamic_cast<vexmag::SparseMatrix<double>&>(*view);
        auto& c = dynamic_cast<vexmag::SparseMatrix<double>&>(*copy);
        v.crossProduct(v, 0, count, C, ldc);
        c.crossProduct(c, 0, count, D, ldc);
        EXPECT_EQ(toHost(C, ldc * count), toHost(D, ldc * count));
      }
    }
  }
}

TEST(SvmMatrix, SubsetsKeepRootRowsAndNorms) {
  Fixture f;
  for (bool sparse : {false, true}) {
    SCOPED_TRACE(sparse ? "csr" : "dense");
    std::unique_ptr<AbstractMatrix<double>> m(f.make(sparse));
    vex::IndexList<unsigned long> list(2, vex::MEM_HOST);
    list.data[0] = 2;
    list.data[1] = 0;
    std::unique_ptr<AbstractMatrix<double>> sub(m->create(list));
    EXPECT_EQ(sub->rows, 2u);
    EXPECT_EQ(sub->index.data[0], 2u);
    EXPECT_EQ(sub->index.data[1], 0u);
    EXPECT_DOUBLE_EQ(sub->norms.get(0), 41);
    const std::vector<double> y = innerProducts(*sub, 1);
    EXPECT_DOUBLE_EQ(y[0], f.dot(2, 0));
    EXPECT_DOUBLE_EQ(y[1], f.dot(0, 0));

    vex::IndexList<unsigned long> one(1, vex::MEM_HOST);
    one.data[0] = 1;
    std::unique_ptr<AbstractMatrix<double>> subsub(sub->create(one));
    EXPECT_EQ(subsub->index.data[0], 0u);

    vex::IndexList<unsigned long> empty(vex::MEM_HOST);
    EXPECT_THROW(delete m->create(empty), vex::AppException);
  }
}

// Rows less a centre: the non-zero values of each column tallied alike in
// either layout (a zero that a CSR row stores counts as the dense 0 it
// is); a copy of width max(features, centre) whose CSR rows gain entries
// for the centred columns they lack, in column order, with the root row
// numbers of the rows it copies.
TEST(SvmMatrix, ShiftedCopiesSubtractTheCentreAndKeepRootRows) {
  Fixture f;
  const std::vector<double> centre{1, 0, 2, 7};
  for (bool sparse : {false, true}) {
    SCOPED_TRACE(sparse ? "csr" : "dense");
    std::unique_ptr<AbstractMatrix<double>> m(f.make(sparse));
    const vexmag::NonZeros<double> all = m->nonZeros();
    EXPECT_EQ(all.count, std::vector<unsigned long>({2, 2, 2}));
    EXPECT_EQ(all.sum, std::vector<double>({5, 4, -2}));
    EXPECT_EQ(all.low, std::vector<double>({1, -2, -5}));
    EXPECT_EQ(all.high, std::vector<double>({4, 6, 3}));
    vex::IndexList<unsigned long> list(2, vex::MEM_HOST);
    list.data[0] = 2;
    list.data[1] = 0;
    std::unique_ptr<AbstractMatrix<double>> sub(m->create(list));
    EXPECT_EQ(sub->nonZeros().count, std::vector<unsigned long>({2, 1, 2}));
    // Rows (1, 0) and (3, 5), the first 0 stored as compressed rows.
    std::vector<double> values{1, 0, 3, 5};
    std::vector<int> columns{0, 1, 0, 1}, rowPtr{0, 2, 4};
    std::unique_ptr<AbstractMatrix<double>> stored(AbstractMatrix<double>::create(
        values.data(), sparse ? columns.data() : nullptr, sparse ? rowPtr.data() : nullptr, 2, 2,
        sparse ? (vexlas::LasContext*)f.ctx->sparseContext.get() : (vexlas::LasContext*)f.ctx->blasContext.get()));
    const vexmag::NonZeros<double> held = stored->nonZeros();
    EXPECT_EQ(held.count, std::vector<unsigned long>({2, 1}));
    EXPECT_EQ(held.sum, std::vector<double>({4, 5}));
    EXPECT_EQ(held.low, std::vector<double>({1, 5}));

    // Column 1 filled where a row lacks it: before column 2 in row 2, so
    // that its products sum in the dense order; row 0 keeps its own order.
    std::unique_ptr<AbstractMatrix<double>> filled(m->shifted({0, 1, 0}, {}));
    if (sparse) {
      const AbstractMatrix<double>::Row r0 = filled->row(0), r2 = filled->row(2);
      EXPECT_EQ(std::vector<int>(r2.columns, r2.columns + r2.count), std::vector<int>({0, 1, 2}));
      EXPECT_EQ(std::vector<double>(r2.values, r2.values + r2.count), std::vector<double>({4, -1, -5}));
      EXPECT_EQ(std::vector<int>(r0.columns, r0.columns + r0.count), std::vector<int>({2, 0, 1}));
      EXPECT_EQ(filled->nnz(), 8u);
    }
    std::vector<double> products(4, 0);
    for (unsigned long r = 0; r < 4; ++r) {
      for (int j = 0; j < 3; ++j) products[r] += (f.dense[r * 3 + j] - (j == 1)) * (f.dense[2 * 3 + j] - (j == 1));
    }
    EXPECT_EQ(innerProducts(*filled, 2), products);

    std::unique_ptr<AbstractMatrix<double>> shifted(sub->shifted(centre, {}));
    ASSERT_EQ(shifted->features, 4u);
    EXPECT_EQ(shifted->index.data[0], 2u);
    EXPECT_EQ(shifted->index.data[1], 0u);
    double dots[2], errors[2];
    shifted->dotRows({1, 1, 1}, dots, errors);
    HostVector<double> row(4, vex::MEM_HOST);
    for (unsigned long r = 0; r < 2; ++r) {
      shifted->sctr(row, r, true);
      double norm = 0, dot = 0;
      for (unsigned long j = 0; j < 4; ++j) {
        const double expected = (j < 3 ? f.dense[list.data[r] * 3 + j] : 0) - centre[j];
        EXPECT_EQ(row.get(j), expected) << r << "," << j;
        norm += expected * expected;
        if (j < 3) dot += expected;
      }
      EXPECT_DOUBLE_EQ(shifted->norms.get(r), norm);
      EXPECT_DOUBLE_EQ(dots[r] + errors[r], dot);
    }
    // CSR: each row gains column 3, the only centred one it lacks.
    EXPECT_EQ(shifted->nnz(), sparse ? 7u : 8u);
  }
}

// Columns kept apart: out of the copy's rows (0 in dense rows, left out
// of CSR rows), into its far values as they stand, after those of the rows
// it copies; subsets keep them row by row, and products lose half their
// squared differences. A column's reach counts the values a CSR row leaves
// out as 0.
TEST(SvmMatrix, ColumnsKeptApartGoToTheFarValues) {
  Fixture f;
  for (bool sparse : {false, true}) {
    SCOPED_TRACE(sparse ? "csr" : "dense");
    std::unique_ptr<AbstractMatrix<double>> m(f.make(sparse));
    EXPECT_EQ(m->columnReach({1, 0, 0}), std::vector<double>({9, 36, 25}));
    std::unique_ptr<AbstractMatrix<double>> once(m->shifted({1, 0, 0}, {0}));
    std::unique_ptr<AbstractMatrix<double>> twice(once->shifted({0, 0, 0}, {2}));
    ASSERT_EQ(twice->farCount, 2u);
    EXPECT_EQ(twice->far, std::vector<double>({1, 0, 4, 0, 3, 0, -5, 0}));
    HostVector<double> row(3, vex::MEM_HOST);
    for (unsigned long r = 0; r < 4; ++r) {
      twice->sctr(row, r, true);
      EXPECT_EQ(std::vector<double>(row.data, row.data + 3), std::vector<double>({0, f.dense[r * 3 + 1], 0}));
      EXPECT_EQ(twice->norms.get(r), f.dense[r * 3 + 1] * f.dense[r * 3 + 1]);
    }
    EXPECT_EQ(twice->nnz(), sparse ? 2u : 12u);

    vex::IndexList<unsigned long> list(2, vex::MEM_HOST);
    list.data[0] = 2;
    list.data[1] = 0;
    std::unique_ptr<AbstractMatrix<double>> sub(twice->create(list));
    EXPECT_EQ(sub->far, std::vector<double>({4, 1, -5, 3}));
    // Rows 2 and 0 of the subset against every row of the whole.
    HostVector<double> tens(8, 10.0, vex::MEM_HOST);
    vex::DeviceVector<double> C(8);
    C.copy(tens, 0, 0, 8);
    twice->lessFarDistances(C.data, 4, *sub, 0, 2);
    EXPECT_EQ(toHost(C, 8), std::vector<double>({-26.5, -10.5, 10, -10.5, 10, 5, -26.5, 5}));
    EXPECT_THROW(twice->lessFarDistances(C.data, 4, *m, 0, 1), vex::RuntimeException);
  }
}

// The centre of rows far out, alike in either layout: a column without
// zeros at its mean; a column with a few zeros at the mean of its other
// values where these gather far from 0 (the radial kernel keeps it apart
// where its rows at 0 would lose a bit, and else leaves it as it is; the
// linear kernel centres it, filling the compressed rows that lack it); not
// a column whose values spread, nor one that is mostly zeros. Near 1e6 the
// same integers have exact radial products (squared norms below 2^51):
// nothing is centred for the radial kernel, while linear decision
// functions still cancel their products.
TEST(SvmCentring, ColumnsWithFewZerosAreCentredOnTheirOtherValues) {
  auto ctx = svmtest::makeContext(0, 0);
  struct Case {
    double at;
    int kernel;
    double gamma;
    std::vector<double> centre;  // empty: no centring
    std::vector<unsigned long> apart;
    unsigned long entries;  // of the compressed copy, of 15
  };
  const Case cases[] = {{1e9, SVM_KERNEL_RADIAL, 1, {1e9 + 3, 500, 0, 0}, {1}, 11},
                        {1e9, SVM_KERNEL_RADIAL, 1e-6, {1e9 + 3, 0, 0, 0}, {}, 15},
                        {1e9, SVM_KERNEL_LINEAR, 0, {1e9 + 3, 500, 0, 0}, {}, 16},
                        {1e6, SVM_KERNEL_RADIAL, 1, {}, {}, 0},
                        {1e6, SVM_KERNEL_LINEAR, 0, {1e6 + 3, 500, 0, 0}, {}, 16}};
  for (const Case& c : cases) {
    const double a = c.at;
    const std::vector<double> dense{a + 1, 500, 10, 0,    //
                                    a + 2, 501, 0,  0,    //
                                    a + 3, 0,   20, 0,    //
                                    a + 4, 499, 30, 700,  //
                                    a + 5, 500, 40, 700};
    svmtest::Csr csr(dense, 5, 4);
    for (bool sparse : {false, true}) {
      SCOPED_TRACE(std::string(sparse ? "csr, " : "dense, ") + std::to_string(a) + ", " + std::to_string(c.kernel) +
                   ", " + std::to_string(c.gamma));
      std::unique_ptr<AbstractMatrix<double>> m(
          sparse ? AbstractMatrix<double>::create(csr.values.data(), csr.columns.data(), csr.rowPtr.data(), 4, 5,
                                                  ctx->sparseContext.get())
                 : AbstractMatrix<double>::create(const_cast<double*>(dense.data()), nullptr, nullptr, 4, 5,
                                                  ctx->blasContext.get()));
      const vexsvm::Centring<double> centring = vexsvm::centreProducts(*m, c.kernel, c.gamma);
      ASSERT_EQ(centring.empty(), c.centre.empty());
      EXPECT_EQ(centring.exact, c.centre.empty());
      EXPECT_EQ(centring.centre, c.centre);
      EXPECT_EQ(centring.apart, c.apart);
      if (sparse && !centring.empty()) {
        EXPECT_EQ(centring.rows->nnz(), c.entries);
      }
    }
  }
}

// The radial expansion is exact where every value is a multiple of one
// power of two 2^q and the largest squared norm at most 2^(51 + 2q): odd
// integers up to 2^25 + 1 (norm 2^50 + 2^26 + 1), not 2^26 - 1 (a norm
// past 2^51, whose distances round); integers times 2^-20 or 2^40; not a
// tenth, nor values whose squares underflow; and only where the other
// side's values are on the same grid too. Rows left as they stand for it
// stay so beside others on their grid whose norms ask for none coarser.
TEST(SvmCentring, ExpansionIsExactOnAGridBelowTwoToThe51) {
  auto ctx = svmtest::makeContext(0, 0);
  const double big = std::ldexp(1.0, 25) + 1;
  struct Case {
    std::vector<double> a, b;  // one row of two values each
    bool exact;
  };
  const Case cases[] = {{{big, 1}, {3, 0}, true},
                        {{std::ldexp(1.0, 26) - 1, 1}, {3, 0}, false},
                        {{big, 1}, {3.5, 0}, false},
                        {{3 * std::ldexp(1.0, -20), 1}, {0.5, 0}, true},
                        {{3 * std::ldexp(1.0, 40), 0}, {std::ldexp(1.0, 41), 0}, true},
                        {{0.1, 1}, {0.1, 1}, false},
                        {{3 * std::ldexp(1.0, -500), 0}, {std::ldexp(1.0, -500), 0}, true},
                        {{std::ldexp(1.0, -600), 0}, {std::ldexp(1.0, -600), 0}, false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.a[0]) + ", " + std::to_string(c.b[0]));
    std::vector<double> a = c.a, b = c.b;
    std::unique_ptr<AbstractMatrix<double>> ma(
        AbstractMatrix<double>::create(a.data(), nullptr, nullptr, 2, 1, ctx->blasContext.get()));
    std::unique_ptr<AbstractMatrix<double>> mb(
        AbstractMatrix<double>::create(b.data(), nullptr, nullptr, 2, 1, ctx->blasContext.get()));
    EXPECT_EQ(vexsvm::expansionExact(*ma, *mb), c.exact);
    EXPECT_EQ(vexsvm::expansionExact(*mb, *ma), c.exact);
  }
  std::vector<double> counts{big, 1}, near{3, 0}, off{3.5, 0}, farther{std::ldexp(1.0, 26) - 2, 0};
  auto matrix = [&](std::vector<double>& v) {
    return std::unique_ptr<AbstractMatrix<double>>(
        AbstractMatrix<double>::create(v.data(), nullptr, nullptr, 2, 1, ctx->blasContext.get()));
  };
  const vexsvm::Centring<double> left = vexsvm::centreProducts(*matrix(counts), SVM_KERNEL_RADIAL, 1.0);
  ASSERT_TRUE(left.exact);
  EXPECT_EQ(left.grid, 0);
  EXPECT_TRUE(vexsvm::staysExact(left, *matrix(near)));
  EXPECT_FALSE(vexsvm::staysExact(left, *matrix(off)));
  EXPECT_FALSE(vexsvm::staysExact(left, *matrix(farther)));
}

// The linear kernel's shrink of the squared norms is taken from the rows
// as the copy would sum them, without the copy: in either layout, the
// norms of shifted(centre, {}) (compressed rows filled in column order).
TEST(SvmCentring, LargestShiftedNormIsTheCopysWithoutIt) {
  Fixture f;
  const std::vector<double> centres[] = {{1, 0, 2, 7}, {0, 1, 0}, {1e8, -3, 0.1}};
  for (bool sparse : {false, true}) {
    std::unique_ptr<AbstractMatrix<double>> m(f.make(sparse));
    for (const std::vector<double>& centre : centres) {
      SCOPED_TRACE(std::string(sparse ? "csr, " : "dense, ") + std::to_string(centre[0]));
      std::unique_ptr<AbstractMatrix<double>> copy(m->shifted(centre, {}));
      double largest = 0;
      for (unsigned long r = 0; r < copy->rows; ++r) largest = std::max(largest, copy->norms.get(r));
      EXPECT_EQ(m->largestShiftedNorm(centre), largest);
    }
  }
}

TEST(SvmScaling, MeasureFindsFeatureBoundsWithImplicitZeros) {
  auto ctx = svmtest::makeContext(0, 0);
  std::vector<double> values{4};
  std::vector<int> columns{1}, rowPtr{0, 1, 1};
  std::unique_ptr<AbstractMatrix<double>> m(
      AbstractMatrix<double>::create(values.data(), columns.data(), rowPtr.data(), 3, 2, ctx->sparseContext.get()));
  HostVector<double2> bounds(5, make_double2(7, 7), vex::MEM_HOST);
  m->measure(bounds);
  const double expected[5][2] = {{0, 0}, {0, 4}, {0, 0}, {0, 0}, {0, 0}};
  for (int j = 0; j < 5; ++j) {
    EXPECT_EQ(bounds.get(j).x, expected[j][0]) << j;
    EXPECT_EQ(bounds.get(j).y, expected[j][1]) << j;
  }
}

TEST(SvmScaling, DenseAndCsrScaledCopiesAgree) {
  auto ctx = svmtest::makeContext(0, 0);
  // Feature 0: bounds (2, 2), constant -> lo. Feature 1: (0, 10) onto (0, 1).
  // Feature 2: (-5, 5), where an absent entry becomes 0.5 and gets stored.
  std::vector<double> dense{2, 5, 0, 2, 0, 5};
  svmtest::Csr csr(dense, 2, 3);
  HostVector<double2> bounds(3, vex::MEM_HOST);
  bounds.set(0, make_double2(2, 2));
  bounds.set(1, make_double2(0, 10));
  bounds.set(2, make_double2(-5, 5));
  const double2 range = make_double2(0, 1);
  std::unique_ptr<AbstractMatrix<double>> d(
      AbstractMatrix<double>::create(dense.data(), nullptr, nullptr, 3, 2, ctx->blasContext.get()));
  std::unique_ptr<AbstractMatrix<double>> s(AbstractMatrix<double>::create(
      csr.values.data(), csr.columns.data(), csr.rowPtr.data(), 3, 2, ctx->sparseContext.get()));

  EXPECT_EQ(s->preScale(range, bounds), 3u);  // 0.5 and 0.5 and 1; zeros dropped
  std::unique_ptr<AbstractMatrix<double>> ds(d->create(range, bounds));
  std::unique_ptr<AbstractMatrix<double>> ss(s->create(range, bounds));
  const std::vector<double> expectedDense{0, 0.5, 0.5, 0, 0, 1};
  EXPECT_EQ(std::vector<double>(ds->ra(), ds->ra() + 6), expectedDense);
  EXPECT_EQ(std::vector<double>(ss->ra(), ss->ra() + 3), (std::vector<double>{0.5, 0.5, 1}));
  EXPECT_EQ(std::vector<int>(ss->ja(), ss->ja() + 3), (std::vector<int>{1, 2, 2}));
  EXPECT_EQ(std::vector<int>(ss->csr(), ss->csr() + 3), (std::vector<int>{0, 2, 3}));
  for (unsigned long r = 0; r < 2; ++r) {
    EXPECT_DOUBLE_EQ(ds->norms.get(r), ss->norms.get(r));
    EXPECT_EQ(innerProducts(*ds, r), innerProducts(*ss, r));
  }

  // Range (-1, 1) on a constant feature gives -1, stored in CSR form.
  const double2 symmetric = make_double2(-1, 1);
  std::unique_ptr<AbstractMatrix<double>> c(s->create(symmetric, bounds));
  EXPECT_EQ(c->ra()[0], -1);
  EXPECT_EQ(c->ja()[0], 0);

  // Without bounds (a range over data whose features were all 0) every
  // feature is left out, in either layout.
  HostVector<double2> none(vex::MEM_HOST);
  std::vector<double> withZero{1, 0, 3};
  std::vector<int> cols{2, 0, 1}, ptr{0, 3};
  std::unique_ptr<AbstractMatrix<double>> z(
      AbstractMatrix<double>::create(withZero.data(), cols.data(), ptr.data(), 3, 1, ctx->sparseContext.get()));
  EXPECT_EQ(z->preScale(range, none), 0u);
  std::unique_ptr<AbstractMatrix<double>> zc(z->create(range, none));
  EXPECT_EQ(zc->nnz(), 0u);
  EXPECT_EQ(zc->csr()[1], 0);
  std::unique_ptr<AbstractMatrix<double>> zd(d->create(range, none));
  EXPECT_EQ(std::vector<double>(zd->ra(), zd->ra() + 6), std::vector<double>(6, 0));
}

// Bounds of more features than the rows name: the rows' zeros of those
// features scale too; a feature marked as without bounds is left out.
TEST(SvmScaling, ScaledCopiesCoverEveryBoundedFeature) {
  auto ctx = svmtest::makeContext(0, 0);
  std::vector<double> dense{1, 4, 0, 2};
  svmtest::Csr csr(dense, 2, 2);
  HostVector<double2> bounds(4, vex::MEM_HOST);
  bounds.set(0, make_double2(0, 4));
  bounds.set(1, vexsvm::noBound());
  bounds.set(2, make_double2(2, 2));
  bounds.set(3, make_double2(0, 1));
  const double2 range = make_double2(-1, 1);
  std::unique_ptr<AbstractMatrix<double>> d(
      AbstractMatrix<double>::create(dense.data(), nullptr, nullptr, 2, 2, ctx->blasContext.get()));
  std::unique_ptr<AbstractMatrix<double>> s(AbstractMatrix<double>::create(
      csr.values.data(), csr.columns.data(), csr.rowPtr.data(), 2, 2, ctx->sparseContext.get()));
  EXPECT_EQ(d->preScale(range, bounds), 8u);
  EXPECT_EQ(s->preScale(range, bounds), 6u);
  std::unique_ptr<AbstractMatrix<double>> ds(d->create(range, bounds));
  std::unique_ptr<AbstractMatrix<double>> ss(s->create(range, bounds));
  EXPECT_EQ(ds->features, 4u);
  EXPECT_EQ(ss->features, 4u);
  EXPECT_EQ(std::vector<double>(ds->ra(), ds->ra() + 8), (std::vector<double>{-0.5, 0, -1, -1, -1, 0, -1, -1}));
  EXPECT_EQ(std::vector<double>(ss->ra(), ss->ra() + 6), (std::vector<double>{-0.5, -1, -1, -1, -1, -1}));
  EXPECT_EQ(std::vector<int>(ss->ja(), ss->ja() + 6), (std::vector<int>{0, 2, 3, 0, 2, 3}));
  EXPECT_EQ(std::vector<int>(ss->csr(), ss->csr() + 3), (std::vector<int>{0, 3, 6}));
}

TEST(SvmScaling, ScaleRecordFactorAndLabelRules) {
  double2 bounds[2] = {make_double2(0, 1), make_double2(2, 3)};
  vexsvm::SvmScale<double> s(make_double2(-1, 1), make_double2(0, 2), bounds, make_double2(10, 20), 2);
  EXPECT_DOUBLE_EQ(s.squaredErrorFactor, 25);
  EXPECT_TRUE(s.xbound().wrapped);
  EXPECT_EQ(s.xbound().get(1).y, 3);
  EXPECT_DOUBLE_EQ(s.scaleLabel(15), 1);
  EXPECT_NEAR(s.unscaleLabel(s.scaleLabel(13.7)), 13.7, 1e-12);

  vexsvm::SvmScale<double> constant(make_double2(0, 0), make_double2(0, 1), nullptr, make_double2(3, 3), 2);
  EXPECT_EQ(constant.squaredErrorFactor, 0);
  EXPECT_EQ(constant.scaleLabel(3), 0);
  // Without given bounds: zeros for scaled features, none for unscaled ones
  // (a sparse model's largest index may be 100,000,000).
  EXPECT_EQ(constant.xbound().length(), 0u);
  vexsvm::SvmScale<double> far(make_double2(0, 0), make_double2(0, 0), nullptr, make_double2(0, 0), 100000000);
  EXPECT_EQ(far.xbound().length(), 0u);
  vexsvm::SvmScale<double> zeros(make_double2(-1, 1), make_double2(0, 0), nullptr, make_double2(0, 0), 2);
  EXPECT_EQ(zeros.xbound().length(), 2u);
  EXPECT_EQ(zeros.xbound().get(1).y, 0);
  vexsvm::SvmScale<double> flat(make_double2(0, 0), make_double2(0, 0), nullptr, make_double2(3, 9), 1);
  EXPECT_EQ(flat.squaredErrorFactor, 1);

  vexsvm::SvmScale<double> empty;
  try {
    empty.xbound();
    ADD_FAILURE();
  } catch (const vex::AppException& e) {
    EXPECT_STREQ(e.what(), "The data scale is not yet initialized.");
  }
  const double pair[2] = {1.5, 2.5};
  EXPECT_EQ(vexsvm::Numeric2Double2<double>(pair).value.y, 2.5);
  EXPECT_EQ(vexsvm::Numeric2Double2<double>(nullptr).value.x, 0);
  const double flatPairs[4] = {1, 2, 3, 4};
  vexsvm::Numeric2Double2Vector<double> v(flatPairs, 2);
  EXPECT_EQ(v.value.get(1).x, 3);
  EXPECT_EQ(vexsvm::Numeric2Double2Vector<double>(nullptr, 3).value.get(2).y, 0);
}

// Near the largest double the differences and products of the linear map
// overflow where its result does not (closed forms); ordinary arguments keep
// the map's order of operations exactly, and so does a non-finite argument.
TEST(SvmScaling, LinearMapAndErrorFactorWithoutOverflow) {
  const double big = 1e308, inf = INFINITY, tiny = 4.9e-324;
  struct Case {
    double v;
    double2 from, to;
    double expected;
  } cases[] = {
      {big, make_double2(-big, big), make_double2(-1, 1), 1},
      {0, make_double2(-big, big), make_double2(-1, 1), 0},
      {0, make_double2(-big, big), make_double2(0, 1), 0.5},  // a finite but wrong quotient without care
      {-big, make_double2(-big, big), make_double2(0, 1), 0},
      {1, make_double2(0, 1), make_double2(-big, big), big},
      {0.5, make_double2(0, 1), make_double2(-big, big), 0},
      {2, make_double2(1, 3), make_double2(-1, 1), 0},
      {3, make_double2(0, 1), make_double2(0, big), inf},  // truly beyond the largest double
      // Subnormal bounds: their halves are 0, and the target span overflows.
      {0, make_double2(-tiny, tiny), make_double2(-big, big), 0},
      {tiny, make_double2(-tiny, tiny), make_double2(-big, big), big},
      {-tiny, make_double2(-tiny, tiny), make_double2(-big, big), -big},
      // An upper bound at the largest double is met, not passed by rounding.
      {big, make_double2(-big, big), make_double2(big, DBL_MAX), DBL_MAX},
      {-big, make_double2(-big, big), make_double2(big, DBL_MAX), big},
      // The product underflows where the result does not.
      {tiny, make_double2(0, tiny), make_double2(0, 1e-300), 1e-300},
  };
  for (const Case& c : cases) EXPECT_EQ(vexsvm::mapLinear(c.v, c.from, c.to), c.expected) << c.v;
  const double v = 0.3, a = 0.1, b = 0.7, lo = -1, hi = 1;
  EXPECT_EQ(vexsvm::mapLinear(v, make_double2(a, b), make_double2(lo, hi)), (v - a) * (hi - lo) / (b - a) + lo);
  EXPECT_TRUE(std::isnan(vexsvm::mapLinear(NAN, make_double2(a, b), make_double2(lo, hi))));

  EXPECT_EQ(vexsvm::squaredErrorFactor(make_double2(-big, big), make_double2(-big, big)), 1);
  EXPECT_EQ(vexsvm::squaredErrorFactor(make_double2(1e200, 3e200), make_double2(0, 1e200)), 4);
  EXPECT_EQ(vexsvm::squaredErrorFactor(make_double2(0, 2e-200), make_double2(0, 1e-200)), 4);
  EXPECT_EQ(vexsvm::squaredErrorFactor(make_double2(10, 20), make_double2(0, 2)), 25);
  EXPECT_EQ(vexsvm::squaredErrorFactor(make_double2(-tiny, tiny), make_double2(-tiny, 3 * tiny)), 0.25);
  EXPECT_DOUBLE_EQ(vexsvm::squaredErrorFactor(make_double2(0, 1e-170), make_double2(0, 1e-160)), 1e-20);
  EXPECT_DOUBLE_EQ(vexsvm::squaredErrorFactor(make_double2(0, 1e-170), make_double2(0, 1e-150)), 1e-40);
  vexsvm::SvmScale<double> huge(make_double2(0, 0), make_double2(0, 1), nullptr, make_double2(-big, big), 1);
  EXPECT_EQ(huge.scaleLabel(0), 0.5);
  EXPECT_EQ(huge.unscaleLabel(1), big);
}

// A value far outside its bounds may map beyond the largest double; no
// scaled copy or label holds such a value: it is refused, naming the range.
TEST(SvmScaling, ValuesMappedBeyondTheLargestDoubleAreRefused) {
  auto ctx = svmtest::makeContext(0, 0);
  std::vector<double> dense{1e10, 0};
  HostVector<double2> bounds(2, make_double2(0, 1e-300), vex::MEM_HOST);
  const double2 range = make_double2(-1, 1);
  const std::string refused =
      "The x scale -1:1 maps the value 10000000000 (feature bounds 0:1e-300) to no finite number.";
  std::unique_ptr<AbstractMatrix<double>> d(
      AbstractMatrix<double>::create(dense.data(), nullptr, nullptr, 2, 1, ctx->blasContext.get()));
  svmtest::Csr csr(dense, 1, 2);
  std::unique_ptr<AbstractMatrix<double>> s(AbstractMatrix<double>::create(
      csr.values.data(), csr.columns.data(), csr.rowPtr.data(), 2, 1, ctx->sparseContext.get()));
  for (AbstractMatrix<double>* m : {d.get(), s.get()}) {
    try {
      delete m->create(range, bounds);
      ADD_FAILURE() << "the scaled copy was made";
    } catch (const vex::AppException& e) {
      EXPECT_EQ(e.what(), refused);
    }
  }
  EXPECT_THROW(s->preScale(range, bounds), vex::AppException);

  vexsvm::SvmScale<double> labels(make_double2(0, 0), make_double2(0, 1), nullptr, make_double2(0, 1e-300), 1);
  EXPECT_EQ(labels.scaleLabel(1e-300), 1);
  try {
    labels.scaleLabel(1e10);
    ADD_FAILURE() << "the label was scaled";
  } catch (const vex::AppException& e) {
    EXPECT_STREQ(e.what(), "The y scale 0:1 maps the label 10000000000 (label bounds 0:1e-300) to no finite number.");
  }
  EXPECT_TRUE(std::isnan(labels.scaleLabel(NAN)));  // a missing label stays missing
}

TEST(SvmHostVector, FilteredViewWritesThroughItsIndexes) {
  HostVector<double> target(10, 1.0, vex::MEM_HOST);
  vex::IndexList<unsigned long> index(3, vex::MEM_HOST);
  index.data[0] = 7;
  index.data[1] = 2;
  index.data[2] = 9;
  vexsvm::FilteredVector<double> view(target, index);
  EXPECT_EQ(view.length(), 3u);
  view.setAll(0);
  for (unsigned long i = 0; i < 10; ++i) EXPECT_EQ(target.get(i), (i == 7 || i == 2 || i == 9) ? 0 : 1);

  vex::HVector<double> host(3, vex::MEM_HOST);
  host.data[0] = 5;
  host.data[1] = 6;
  host.data[2] = 7;
  vex::DeviceVector<double> device(host);
  view.copy(device, 0, 0, 3);
  EXPECT_EQ(target.get(7), 5);
  EXPECT_EQ(target.get(2), 6);
  EXPECT_EQ(target.get(9), 7);

  HostVector<double> source(3, vex::MEM_HOST);
  source.set(0, 10);
  source.set(1, 11);
  source.set(2, 12);
  view.copy(source, 0, 1, 2);
  EXPECT_EQ(target.get(7), 11);
  EXPECT_EQ(target.get(2), 12);
  EXPECT_EQ(view.get(2), 7);
  EXPECT_THROW(view.copy(host, 0, 0, 1), std::bad_cast);

  HostVector<double> empty(0, 3.0, vex::MEM_HOST);
  empty.setAll(4);
  EXPECT_EQ(empty.length(), 0u);
}

TEST(SvmData, LabelPairsAndBinaryLabels) {
  auto ctx = svmtest::makeContext(0, 0);
  svmtest::Problem p(svmtest::randomSamples(5, 2, 1), {1, 2, 7, 1, 2}, 2, *ctx);
  vexsvm::UserData<double>& d = *p.data;
  EXPECT_FALSE(d.isBinary());
  try {
    d.binaryLabel(0);
    ADD_FAILURE();
  } catch (const vex::AppException& e) {
    EXPECT_STREQ(e.what(), "The label pair is not yet defined.");
  }
  d.setLabelPair({1, 2});
  EXPECT_EQ(d.binaryLabel(0), 1);
  EXPECT_EQ(d.binaryLabel(1), -1);
  EXPECT_EQ(d.binaryLabel(2), -1);
  try {
    d.setLabelPair({2, 1});
    ADD_FAILURE();
  } catch (const vex::AppException& e) {
    EXPECT_STREQ(e.what(), "The label pair has already been defined.");
  }

  // A fold sees the source's pair until it gets its own.
  vex::IndexList<unsigned long> fold(2, vex::MEM_HOST);
  fold.data[0] = 4;
  fold.data[1] = 3;
  vexsvm::FilteredData<double> f(d, fold);
  EXPECT_TRUE(f.isBinary());
  EXPECT_EQ(f.labelPair().first, 1);
  EXPECT_EQ(f.y(0), 2);
  EXPECT_EQ(f.binaryLabel(0), -1);
  f.setLabelPair({2, 1});
  EXPECT_EQ(f.binaryLabel(0), 1);
  EXPECT_EQ(d.binaryLabel(4), -1);
  EXPECT_EQ(f.x().index.data[0], 4u);
}

TEST(SvmData, OneVersusOnePairsGroupRowsByLabel) {
  auto ctx = svmtest::makeContext(0, 0);
  svmtest::Problem p(svmtest::randomSamples(7, 2, 2), {3, 1, 2, 3, 1, 3, 2}, 2, *ctx);
  vexsvm::MulticlassDefinition<double> def(*p.data);
  EXPECT_EQ(def.classifier.labels.size(), 3u);
  std::unique_ptr<vexsvm::MulticlassData<double>> pair = def.createData({1, 3});
  EXPECT_EQ(pair->positiveCount, 2u);
  EXPECT_EQ(pair->negativeCount, 3u);
  const unsigned long rows[] = {1, 4, 0, 3, 5};
  for (int i = 0; i < 5; ++i) {
    EXPECT_EQ(pair->x().index.data[i], rows[i]);
    EXPECT_EQ(pair->binaryLabel(i), i < 2 ? 1 : -1);
  }
  EXPECT_EQ(pair->labelPair().second, 3);
  pair->release();
  EXPECT_EQ(pair->subset, nullptr);

  // Scaling with an empty x range keeps the source matrix; a non-empty range
  // needs bounds.
  vexsvm::SvmScale<double> keep(make_double2(0, 0), make_double2(0, 0), nullptr, make_double2(0, 0), 2);
  vexsvm::ScaledData<double> same(*p.data, keep, false);
  EXPECT_EQ(&same.x(), p.matrix.get());
  EXPECT_EQ(same.y(6), 2);
  vexsvm::SvmScale<double> unset;
  unset.xscale = make_double2(-1, 1);
  EXPECT_THROW(vexsvm::ScaledData<double>(*p.data, unset, false), vex::AppException);
}

}  // namespace
