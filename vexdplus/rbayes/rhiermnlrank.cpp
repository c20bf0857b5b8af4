#include "rbayes/rhiermnlrank.h"

#include <algorithm>
#include <cmath>

namespace rbayes {

namespace {

// Folds the row w into the upper triangular R (n x n, row-major) by Givens
// rotations, so that R'R gains w w'. w is overwritten.
template <typename T>
void rotateIn(T* R, T* w, unsigned long n) {
  for (unsigned long j = 0; j < n; ++j) {
    if (w[j] == 0) continue;
    T* row = R + j * n;
    // The length of (row[j], w[j]) without squaring either: a column's first
    // difference far below its largest (1e-180 against 1) has a square that
    // underflows, and a length of 0 would fill the row with NaN.
    const T a = std::fabs(row[j]), b = std::fabs(w[j]);
    const T big = std::max(a, b), ratio = std::min(a, b) / big;
    const T r = big * std::sqrt(1 + ratio * ratio);
    const T c = row[j] / r, s = w[j] / r;
    row[j] = r;
    for (unsigned long l = j + 1; l < n; ++l) {
      const T v = row[l];
      row[l] = c * v + s * w[l];
      w[l] = c * w[l] - s * v;
    }
  }
}

}  // namespace

template <typename T>
AttributeSurvey surveyAttributes(const T* x, unsigned long rows, unsigned long ld, unsigned long nvar,
                                 unsigned long p) {
  // Each column of differences is scaled by the power of two at or above its
  // largest magnitude: exact, no square below can overflow, and the column's
  // norm is at least 1/2, so that no difference that counts against the
  // tolerance underflows, wherever it stands. A difference is taken of the
  // halved values only where the values are large enough for it to
  // overflow. The power is applied in two halves, each finite, since for a
  // subnormal difference it is beyond the double range.
  std::vector<T> pre(nvar, T(1)), half(nvar), rest(nvar);
  std::vector<int> exponent(nvar);
  std::vector<bool> varies(nvar);
  for (unsigned long k = 0; k < nvar; ++k) {
    const T* column = x + k * ld;
    auto largest = [&] {
      T top = 0;
      for (unsigned long first = 0; first + p <= rows; first += p)
        for (unsigned long a = 1; a < p; ++a)
          top = std::max(top, std::fabs(column[first + a] * pre[k] - column[first] * pre[k]));
      return top;
    };
    T top = largest();
    if (std::isinf(top)) {
      pre[k] = T(0.5);
      top = largest();
    }
    varies[k] = top > 0;
    std::frexp(top, &exponent[k]);
    const int shift = -exponent[k];
    half[k] = std::ldexp(T(1), shift / 2);
    rest[k] = std::ldexp(T(1), shift - shift / 2);
    // The differences are pre times those of the data.
    if (pre[k] != 1) ++exponent[k];
  }
  // R of the QR factorisation of the differences, one row at a time, so that
  // nothing of the size of the data is held.
  std::vector<T> R(nvar * nvar, T(0)), w(nvar);
  unsigned long differences = 0;
  for (unsigned long first = 0; first + p <= rows; first += p)
    for (unsigned long a = 1; a < p; ++a, ++differences) {
      for (unsigned long k = 0; k < nvar; ++k) {
        const T* column = x + k * ld + first;
        w[k] = (column[a] * pre[k] - column[0] * pre[k]) * half[k] * rest[k];
      }
      rotateIn(R.data(), w.data(), nvar);
    }
  // The norm of column k of the differences is that of column k of R.
  auto norm = [&](unsigned long k) {
    T sum = 0;
    for (unsigned long j = 0; j <= k; ++j) sum += R[j * nvar + k] * R[j * nvar + k];
    return std::sqrt(sum);
  };
  AttributeSurvey survey;
  survey.rmsFraction.assign(nvar, 0);
  survey.rmsExponent.assign(nvar, 0);
  for (unsigned long k = 0; k < nvar && differences > 0; ++k) {
    int e = 0;
    survey.rmsFraction[k] = std::frexp(double(norm(k) / std::sqrt(T(differences))), &e);
    if (survey.rmsFraction[k] != 0) survey.rmsExponent[k] = e + exponent[k];
  }
  for (unsigned long k = 0; k < nvar; ++k)
    if (!varies[k]) {
      survey.kind = AttributeSurvey::CONSTANT;
      survey.attribute = k;
      return survey;
    }
  const T tol = T(COLLINEARITY_TOLERANCE);
  for (unsigned long k = 0; k < nvar; ++k) {
    const T size = norm(k);
    if (std::fabs(R[k * nvar + k]) > tol * size) continue;
    // Coefficients b of the earlier columns' fit, R[0:k, 0:k] b = R[0:k, k];
    // a column belongs to the combination when its share is above the
    // tolerance. The fit keeps all but a tolerance of a norm of at least 1/2,
    // so some share is above it unless there are 1e7 columns.
    std::vector<T> b(k);
    for (unsigned long j = k; j-- > 0;) {
      T v = R[j * nvar + k];
      for (unsigned long l = j + 1; l < k; ++l) v -= R[j * nvar + l] * b[l];
      b[j] = v / R[j * nvar + j];
    }
    survey.kind = AttributeSurvey::COLLINEAR;
    survey.attribute = k;
    for (unsigned long j = 0; j < k; ++j)
      if (std::fabs(b[j]) * norm(j) > tol * size) survey.combination.push_back(j);
    return survey;
  }
  return survey;
}

template AttributeSurvey surveyAttributes<double>(const double*, unsigned long, unsigned long, unsigned long,
                                                  unsigned long);

}  // namespace rbayes
