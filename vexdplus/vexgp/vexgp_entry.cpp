// Entry points of the Gaussian-process classifier: kernel matrices, the
// Cholesky factor, relevance determination, mean quadrature and prediction.
// Every size is checked before anything is allocated.
#include <cfloat>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "inc/vexargs.h"
#include "inc/vexentry.h"
#include "inc/vexhandles.h"
#include "inc/vexhostmatrix.h"
#include "inc/vexlas.h"
#include "vexgp/gpchol2.h"
#include "vexgp/kaqard2.h"
#include "vexgp/kaqpred.h"
#include "vexgp/kaqquad.h"
#include "vexgp/tgkkern.h"

namespace {

// The value of a size argument, faulting on a null pointer or a value below
// the least allowed (1 for positive, 0 for non-negative sizes).
int64_t sizeArgument(const int* value, const char* name, int least) {
  if (value == nullptr || *value < least)
    vex::fault(least > 0 ? "Invalid positive integral %s parameter" : "Invalid non-negative integral %s parameter",
               name);
  return *value;
}

// The kernel functions read two parameters whatever the type.
void checkKernelParams(const double* params, const int* count) {
  if (params == nullptr || sizeArgument(count, "kernel parameter count", 0) < 2)
    vex::fault("At least two kernel parameters are required");
}

// A total with the digits that tell it from 1 (%g's six would print 1 for
// 1 + 1e-9).
std::string totalText(double total) {
  if (!std::isfinite(total)) return vex::valueText(total);
  char text[32];
  for (int digits = 6; digits <= 17; ++digits) {
    std::snprintf(text, sizeof text, "%.*g", digits, total);
    if (std::strtod(text, nullptr) != 1) break;
  }
  return text;
}

// A quadrature rule for a standard normal variable: finite nodes and
// weights, and weights that add up to 1 to the rounding of their sum (the
// rule's expectation of 1). Any other total scales every normaliser, and
// so moves the sum of their logarithms by N log(total): a rule for
// exp(-x^2), whose weights add up to sqrt(pi), would pass for a valid one.
void checkRule(double* nodes, double* weights, uint64_t L) {
  vex::checkElements(vex::HostMatrix<double>(nodes, L, 1), "nodes", vex::Domain::ANY);
  vex::checkElements(vex::HostMatrix<double>(weights, L, 1), "weights", vex::Domain::ANY);
  double total = 0, magnitude = 0;
  for (uint64_t q = 0; q < L; ++q) {
    total += weights[q];
    magnitude += std::fabs(weights[q]);
  }
  // Rules computed in double add up to 1 within about L eps (Golub-Welsch's
  // up to 1024 nodes: 0.9 L eps at most), and their sum rounds within L eps
  // of the weights' sizes; 64 times that leaves room for other methods.
  if (!(std::fabs(total - 1) <= 64 * double(L) * DBL_EPSILON * magnitude))
    vex::fault("Invalid weights: they add up to %s; the weights of a rule for a standard normal variable add up to 1",
               totalText(total).c_str());
}

// The upper triangle of a Cholesky factor: finite, with a diagonal free of
// zeros (the triangular solves divide by it). The lower triangle is not read.
void checkFactor(const vex::HostMatrix<double>& U) {
  const uint64_t n = U.rows;
  for (uint64_t j = 0; j < n; ++j)
    for (uint64_t i = 0; i <= j; ++i) {
      const double value = U.data.data[i + j * n];
      if (!std::isfinite(value))
        vex::fault("Invalid U: element (%lu, %lu) is %s; every value of the upper triangle must be finite",
                   (unsigned long)i + 1, (unsigned long)j + 1, vex::valueText(value).c_str());
      if (i == j && value == 0)
        vex::fault(
            "Invalid U: diagonal element (%lu, %lu) is 0; U is the Cholesky factor of the training points' "
            "kernel matrix plus the identity, whose diagonal is never 0",
            (unsigned long)i + 1, (unsigned long)j + 1);
    }
}

const char* firstName(char** names) { return names == nullptr ? nullptr : names[0]; }

}  // namespace

extern "C" VEX_EXPORT void tgkKernelMatrix(double* x, double* y, int* n, int* m, int* d, int* symmetric, double* params,
                                           int* paramCount, double* scales, int* scaleCount, char** name, double* k) {
  vex::entry([&] {
    const bool same = symmetric != nullptr && *symmetric != 0;
    const uint64_t rows = sizeArgument(n, "n", 1), cols = same ? rows : sizeArgument(m, "m", 1);
    const uint64_t covariates = sizeArgument(d, "d", 1);
    const uint64_t p = sizeArgument(scaleCount, "p", 0);
    checkKernelParams(params, paramCount);
    vexlas::BlasContext context(gCuBlasHandle);
    vex::HVector<double> kappa(params, *paramCount, vex::MEM_HOST);
    vexgp::GPKernel<double> kernel(&context, kappa, firstName(name));
    vex::HVector<double> s(scales, p, vex::MEM_HOST);
    vex::HostMatrix<double> X(x, rows, covariates);
    vex::checkFinite(X, "X");
    vex::HostMatrix<double> K(k, rows, cols);
    if (same) {
      kernel.find(K, X, s);
    } else {
      vex::HostMatrix<double> Y(y, cols, covariates);
      vex::checkFinite(Y, "Y");
      kernel.find(K, X, Y, s);
    }
  });
}

extern "C" VEX_EXPORT void tgkCholFactor(double* a, int* n) {
  vex::entry([&] {
    const uint64_t order = sizeArgument(n, "n", 0);
    vexlas::BlasContext context(gCuBlasHandle);
    vexgp::GPChol2<double> chol(&context);
    vex::HostMatrix<double> A(a, order, order);
    chol.find(A);
  });
}

extern "C" VEX_EXPORT void kaqAutoRelDet(double* x, double* t, int* n, int* kd, int* k, double* samples, int* s,
                                         double* params, int* paramCount, char** name, double* result) {
  vex::entry([&] {
    checkKernelParams(params, paramCount);
    vex::HVector<double> kappa(params, *paramCount, vex::MEM_HOST);
    vexgp::KaqARD2<double> ard(kappa, firstName(name));
    const uint64_t N = sizeArgument(n, "N", 0), Kd = sizeArgument(kd, "Kd", 0);
    const uint64_t K = sizeArgument(k, "K", 0), S = sizeArgument(s, "S", 0);
    if (Kd == 0 || N * Kd == 0 || N * K == 0 || Kd * S == 0) throw vex::AppException("Unexpected empty parameters");
    vex::HostMatrix<double> X(x, N, Kd), T(t, N, K), Theta(samples, Kd, S);
    vex::checkFinite(X, "X");
    vex::checkFinite(T, "Yhat");
    vex::checkElements(Theta, "theta", vex::Domain::POSITIVE);
    vex::HVector<double> out(result, Kd, vex::MEM_HOST);
    ard.initialize(X, T, Theta);
    ard.update(X, T, Theta, out);
  });
}

extern "C" VEX_EXPORT void kaqMeanQuad(double* means, int* y, int* n, int* k, double* nodes, double* weights, int* l,
                                       double* result, double* logSum) {
  vex::entry([&] {
    const uint64_t N = sizeArgument(n, "N", 0), K = sizeArgument(k, "K", 0), L = sizeArgument(l, "L", 1);
    if (K <= 2) throw vex::AppException("Only multinomial data is supported for mean quadrature estimates");
    if (K > 256) throw vex::AppException("The number of multiclasses exceeds system limit");
    if (L > 1024) throw vex::AppException("The size of Gaussian quadratures exceeds system limit");
    for (uint64_t i = 0; i < N; ++i)
      if (y[i] < 0 || uint64_t(y[i]) >= K) throw vex::AppException("Invalid response class value");
    if (N == 0) {
      *logSum = 0;
      return;
    }
    vex::HostMatrix<double> M(means, N, K), Y(result, N, K);
    vex::checkFinite(M, "M");
    checkRule(nodes, weights, L);
    vex::HVector<int> classes(y, N, vex::MEM_HOST);
    vex::HVector<double> u(nodes, L, vex::MEM_HOST), w(weights, L, vex::MEM_HOST);
    vexgp::KaqMQuad<double> quad(u, w);
    *logSum = quad.find(Y, M, classes);
  });
}

extern "C" VEX_EXPORT void kaqPredict(double* factor, double* cross, double* self, double* targets, int* n, int* m,
                                      int* k, double* nodes, double* weights, int* l, int* posterior, double* result) {
  vex::entry([&] {
    const uint64_t N = sizeArgument(n, "N", 1), M = sizeArgument(m, "M", 1);
    const uint64_t K = sizeArgument(k, "K", 1), L = sizeArgument(l, "L", 1);
    vexlas::BlasContext context(gCuBlasHandle);
    vex::HostMatrix<double> U(factor, N, N), Kx(cross, N, M), Yhat(targets, N, K), out(result, M, K);
    checkFactor(U);
    vex::checkFinite(Kx, "Kx");
    vex::checkElements(vex::HostMatrix<double>(self, M, 1), "v", vex::Domain::ANY);
    vex::checkFinite(Yhat, "Yhat");
    const bool probabilities = posterior != nullptr && *posterior != 0;
    // The rule serves the probabilities only.
    if (probabilities) checkRule(nodes, weights, L);
    vex::MathVector<double> v(self, M, vex::MEM_HOST);
    vex::HVector<double> u(nodes, L, vex::MEM_HOST), w(weights, L, vex::MEM_HOST);
    vexgp::KaqPredict<double> predict(context, u, w, probabilities);
    predict.findResMatrix(out, U, Yhat, Kx, v);
    predict.findPosterior(out);
  });
}
