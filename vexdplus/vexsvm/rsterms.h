// The terms of a model's decision functions, and sums of them carried
// beyond the working precision: what moves a linear model between
// coordinates (a centre and the origin) without losing its digits.
#pragma once

#include <algorithm>
#include <array>
#include <cmath>
#include <vector>

#include "vexsvm/rsmodel.h"

namespace vexsvm {

// hi + lo: a sum carried in twice the working precision, each addition's
// rounding error found exactly and gathered in lo.
template <typename T>
struct TwoFold {
  T hi = 0;
  T lo = 0;
  void add(T v) {
    const T s = hi + v;
    const T back = s - hi;
    lo += (hi - (s - back)) + (v - back);
    hi = s;
  }
  // a * b and its rounding error, which a fused multiply-add gives exactly.
  void addProduct(T a, T b) {
    const T p = a * b;
    add(p);
    lo += std::fma(a, b, -p);
  }
  // a * b of two such sums, but for the product of their low parts.
  void addProduct(const TwoFold& a, const TwoFold& b) {
    addProduct(a.hi, b.hi);
    lo += a.hi * b.lo + a.lo * b.hi;
  }
  T value() const { return hi + lo; }
};

// x - m as the rounded difference (hi) and what the rounding left (lo).
template <typename T>
TwoFold<T> difference(T x, T m) {
  TwoFold<T> d;
  d.hi = x - m;
  const T back = d.hi - x;
  d.lo = (x - (d.hi - back)) - (m + back);
  return d;
}

// An exact sum: partials that do not overlap, each addition's rounding
// error kept as a partial of its own (Shewchuk's). Rounded at the end it
// is 0 exactly when the sum is.
template <typename T>
class ExactSum {
public:
  void add(T x) {
    unsigned long kept = 0;
    for (T y : partials) {
      if (std::fabs(x) < std::fabs(y)) std::swap(x, y);
      const T hi = x + y;
      const T lo = y - (hi - x);
      if (lo != 0) partials[kept++] = lo;
      x = hi;
    }
    partials.resize(kept);
    partials.push_back(x);
  }
  // a * b, exactly.
  void addProduct(T a, T b) {
    const T p = a * b;
    add(p);
    add(std::fma(a, b, -p));
  }
  // The sum is exactly that of these.
  const std::vector<T>& parts() const { return partials; }
  // The partials grow in magnitude: summed from the smallest, the largest
  // decides the sign.
  TwoFold<T> value() const {
    TwoFold<T> sum;
    for (T p : partials) sum.add(p);
    return sum;
  }

private:
  std::vector<T> partials;
};

// Where a decision function's coefficients lie: count vectors of the model
// from first, coefficient column `column` of each.
struct Span {
  unsigned long first;
  unsigned long count;
  unsigned long column;
};

// The decision functions as the predictor reads them: one over the first
// `vectors` vectors, or one per pair of classes (a, b) over a's vectors
// (coefficient column b - 1) and b's (column a). lead: coefficients per
// vector.
struct FunctionLayout {
  unsigned long lead = 1;
  std::vector<std::array<Span, 2>> functions;
  template <typename Visit>
  void eachTerm(unsigned long f, Visit visit) const {
    for (const Span& s : functions[f]) {
      for (unsigned long v = s.first; v < s.first + s.count; ++v) visit(v, v * lead + s.column);
    }
  }
};

template <typename T>
inline FunctionLayout layoutOf(const GenericModel<T>& model, unsigned long vectors) {
  FunctionLayout layout;
  const unsigned long k = model.labels == nullptr ? 0 : model.labels->length();
  if (k <= 2) {
    layout.functions.push_back({Span{0, std::min<unsigned long>(vectors, model.yalp().length()), 0}, Span{0, 0, 0}});
    return layout;
  }
  const unsigned long* starts = model.starts().data;
  const unsigned long* sizes = model.nrSV().data;
  layout.lead = k - 1;
  for (unsigned long a = 0; a < k; ++a) {
    for (unsigned long b = a + 1; b < k; ++b) {
      layout.functions.push_back({Span{starts[a], sizes[a], b - 1}, Span{starts[b], sizes[b], a}});
    }
  }
  return layout;
}

// A function's coefficient sum, exactly.
template <typename T>
ExactSum<T> exactCoefficientSum(const FunctionLayout& layout, unsigned long f, const T* coefs) {
  ExactSum<T> sum;
  layout.eachTerm(f, [&](unsigned long, unsigned long e) { sum.add(coefs[e]); });
  return sum;
}

// The same, exact but for the final rounding of its two parts.
template <typename T>
TwoFold<T> coefficientSum(const FunctionLayout& layout, unsigned long f, const T* coefs) {
  return exactCoefficientSum(layout, f, coefs).value();
}

}  // namespace vexsvm
