// Shared fixtures of the SVM engine units: request contexts, small data sets
// and an R oracle run through Rscript.
#pragma once

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <random>
#include <sstream>
#include <string>
#include <unistd.h>
#include <vector>

#include "vexsvm/rscontext.h"
#include "vexsvm/rsdata.h"
#include "vexsvm/rsmatrix.h"

namespace svmtest {

// A validated training context of the given type and kernel.
inline std::unique_ptr<vexsvm::SvmContext<double>> makeContext(int type, int kernel, double C = 1, double gamma = 0.5,
                                                               bool sparse = false) {
  auto ctx = std::make_unique<vexsvm::SvmContext<double>>();
  ctx->C = C;
  ctx->eps = 1e-3;
  ctx->epsilon = 0.1;
  ctx->nu = 0.5;
  ctx->coef0 = 0.5;
  ctx->degree = 3;
  ctx->gamma = gamma;
  ctx->maxIterations = 0;
  ctx->cacheSize = 8;  // small: the tests run with guard mode, whose cost grows with device memory
  ctx->sparse = sparse;
  ctx->shrinking = true;
  ctx->configure(type, kernel);
  ctx->initialize(true);
  return ctx;
}

// Row-major dense samples in [-1, 1] from a fixed seed.
inline std::vector<double> randomSamples(unsigned long rows, unsigned long features, unsigned seed) {
  std::mt19937 gen(seed);
  std::uniform_real_distribution<double> u(-1, 1);
  std::vector<double> x(rows * features);
  for (double& v : x) v = u(gen);
  return x;
}

// CSR form of a row-major dense matrix, zeros dropped, columns ascending.
struct Csr {
  std::vector<double> values;
  std::vector<int> columns;
  std::vector<int> rowPtr{0};
  Csr(const std::vector<double>& dense, unsigned long rows, unsigned long features) {
    for (unsigned long r = 0; r < rows; ++r) {
      for (unsigned long j = 0; j < features; ++j) {
        if (dense[r * features + j] != 0) {
          values.push_back(dense[r * features + j]);
          columns.push_back((int)j);
        }
      }
      rowPtr.push_back((int)values.size());
    }
  }
};

// A data set over caller arrays (the matrix and labels outlive it).
struct Problem {
  std::vector<double> x;
  Csr csr;
  std::vector<double> y;
  std::unique_ptr<vexmag::AbstractMatrix<double>> matrix;
  std::unique_ptr<vexsvm::UserData<double>> data;
  unsigned long rows, features;

  Problem(std::vector<double> samples, std::vector<double> labels, unsigned long features,
          vexsvm::SvmContext<double>& ctx)
      : x(std::move(samples)),
        csr(x, labels.size(), features),
        y(std::move(labels)),
        rows(y.size()),
        features(features) {
    matrix.reset(vexmag::AbstractMatrix<double>::create(ctx.sparse ? csr.values.data() : x.data(), csr.columns.data(),
                                                        csr.rowPtr.data(), features, rows, ctx.activeContext));
    data = std::make_unique<vexsvm::UserData<double>>(matrix.get(), y.data(), rows);
  }
};

// R literal of a row-major matrix.
inline std::string rMatrix(const std::vector<double>& x, unsigned long rows, unsigned long features) {
  std::ostringstream s;
  s.precision(17);
  s << "matrix(c(";
  for (size_t i = 0; i < x.size(); ++i) s << (i ? "," : "") << x[i];
  s << "), nrow=" << rows << ", ncol=" << features << ", byrow=TRUE)";
  return s.str();
}

inline std::string rVector(const std::vector<double>& v) {
  std::ostringstream s;
  s.precision(17);
  s << "c(";
  for (size_t i = 0; i < v.size(); ++i) s << (i ? "," : "") << v[i];
  s << ")";
  return s.str();
}

// The numbers an R script prints (with cat), in order.
inline std::vector<double> runR(const std::string& script) {
  char path[] = "/tmp/vexsvm_oracle_XXXXXX";
  const int fd = mkstemp(path);
  EXPECT_GE(fd, 0);
  close(fd);
  {
    std::ofstream out(path);
    out << "options(digits=17)\n" << script << "\n";
  }
  const std::string command = std::string("Rscript --vanilla ") + path + " 2>/dev/null";
  std::vector<double> numbers;
  if (FILE* pipe = popen(command.c_str(), "r")) {
    double v;
    while (fscanf(pipe, "%lf", &v) == 1) numbers.push_back(v);
    pclose(pipe);
  }
  unlink(path);
  return numbers;
}

// R expression of the kernel matrix of X (an R variable) for kernel code k.
inline std::string rKernel(int kernel, double gamma, double coef0, double degree) {
  std::ostringstream s;
  s.precision(17);
  switch (kernel) {
    case 0:
      s << "X %*% t(X)";
      break;
    case 1:
      s << "(" << gamma << " * X %*% t(X) + " << coef0 << ")^" << (int)degree;
      break;
    case 2:
      s << "exp(-" << gamma << " * as.matrix(dist(X))^2)";
      break;
    default:
      s << "tanh(" << gamma << " * X %*% t(X) + " << coef0 << ")";
      break;
  }
  return s.str();
}

}  // namespace svmtest
