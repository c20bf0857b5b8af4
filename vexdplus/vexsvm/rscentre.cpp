#include "vexsvm/rscentre.h"

#include <algorithm>
#include <cmath>

#include "vexsvm/rsenums.h"

namespace vexsvm {

namespace {

// 2^10: how many roundings of the largest squared norm the radial
// exponent may take, and how much a centre must shrink the squared norms
// of linear products, before centring pays.
constexpr double CENTRING_GAIN = 1024;
// 2^20: how many roundings of the radial exponent a column's values less
// the centre may take before the column is kept apart.
constexpr double FAR_REACH = 1 << 20;

// The largest squared norm, or the first that is not finite. (Through the
// vector's data: every fold of a many-class probability fit asks, and a
// virtual call per element took most of the time of asking.)
template <typename T>
T largest(const HostVector<T>& norms) {
  const T* v = norms.data;
  T m = 0;
  for (unsigned long i = 0, n = norms.length(); i < n; ++i) {
    if (!std::isfinite(v[i])) return v[i];
    m = std::max(m, v[i]);
  }
  return m;
}

// A sum that carries what its additions round off (Neumaier's): a model's
// coefficients sum to 0 but for rounding, and that rounding, times the
// centre's squared norm (2e16 at 1e8), is a share of the offset.
template <typename T>
struct CarriedSum {
  T sum = 0;
  T carry = 0;
  void add(T v) {
    const T t = sum + v;
    carry += std::fabs(sum) >= std::fabs(v) ? (sum - t) + v : (v - t) + sum;
    sum = t;
  }
  T value() const { return sum + carry; }
};

// sum of coefficient x value over each decision function's vectors, laid out
// as the predictor reads them: one function over every vector, or one per
// pair of classes (a, b) over a's vectors (coefficient column b - 1) and
// b's (column a).
template <typename T>
std::vector<T> functionSums(const GenericModel<T>& model, const std::vector<T>& values) {
  const HostVector<T>& coefs = model.yalp();
  const unsigned long k = model.labels == nullptr ? 0 : model.labels->length();
  if (k <= 2) {
    const unsigned long n = std::min<unsigned long>(values.size(), coefs.length());
    CarriedSum<T> sum;
    for (unsigned long i = 0; i < n; ++i) sum.add(coefs.get(i) * values[i]);
    return {sum.value()};
  }
  const unsigned long* starts = model.starts().data;
  const unsigned long* sizes = model.nrSV().data;
  const unsigned long lead = k - 1;
  std::vector<T> sums;
  sums.reserve(k * (k - 1) / 2);
  for (unsigned long a = 0; a < k; ++a) {
    for (unsigned long b = a + 1; b < k; ++b) {
      CarriedSum<T> sum;
      for (unsigned long t = starts[a]; t < starts[a] + sizes[a]; ++t) sum.add(coefs.get(t * lead + b - 1) * values[t]);
      for (unsigned long t = starts[b]; t < starts[b] + sizes[b]; ++t) sum.add(coefs.get(t * lead + a) * values[t]);
      sums.push_back(sum.value());
    }
  }
  return sums;
}

}  // namespace

template <typename T>
Centring<T> centreProducts(const vexmag::AbstractMatrix<T>& x, int kernel, T gamma) {
  Centring<T> c;
  // Rows not finite or too large to square are named by the solver as the
  // rows stand.
  const T norm = largest(x.norms);
  if (!std::isfinite(norm)) return c;
  if (kernel == SVM_KERNEL_RADIAL) {
    if (!(gamma * norm > T(CENTRING_GAIN))) return c;
  } else if (kernel != SVM_KERNEL_LINEAR) {
    return c;
  }
  std::vector<T> centre = x.columnMeans();
  bool shifts = false;
  for (const T& m : centre) {
    if (!std::isfinite(m)) return c;
    shifts = shifts || m != 0;
  }
  std::vector<unsigned long> apart;
  if (kernel == SVM_KERNEL_RADIAL) {
    const std::vector<T> reach = x.columnReach(centre);
    for (unsigned long j = 0; j < reach.size(); ++j) {
      if (gamma * reach[j] > T(FAR_REACH)) apart.push_back(j);
    }
  }
  if (!shifts && apart.empty()) return c;
  c.rows.reset(x.shifted(centre, apart));
  if (kernel == SVM_KERNEL_LINEAR && !(norm > T(CENTRING_GAIN) * largest(c.rows->norms))) {
    c.rows.reset();
    return c;
  }
  c.centre = std::move(centre);
  c.apart = std::move(apart);
  return c;
}

template <typename T>
std::vector<T> offsetShift(const GenericModel<T>& model, const vexmag::AbstractMatrix<T>& svLessCentre,
                           const std::vector<T>& centre, std::vector<T>* coefficientSums) {
  std::vector<T> products(svLessCentre.rows);
  svLessCentre.dotRows(centre, products.data());
  std::vector<T> shift = functionSums(model, products);
  const std::vector<T> sums = functionSums(model, std::vector<T>(svLessCentre.rows, T(1)));
  T c2 = 0;
  for (const T& e : centre) c2 += e * e;
  for (unsigned long f = 0; f < shift.size(); ++f) shift[f] += sums[f] * c2;
  if (coefficientSums != nullptr) *coefficientSums = sums;
  return shift;
}

template struct Centring<double>;
template Centring<double> centreProducts<double>(const vexmag::AbstractMatrix<double>&, int, double);
template std::vector<double> offsetShift<double>(const GenericModel<double>&, const vexmag::AbstractMatrix<double>&,
                                                 const std::vector<double>&, std::vector<double>*);

}  // namespace vexsvm
