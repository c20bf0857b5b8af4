#include "vexsvm/rscentre.h"

#include <algorithm>
#include <cmath>

#include "vexsvm/rsenums.h"
#include "vexsvm/rsterms.h"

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
std::vector<TwoFold<T>> offsetsAbout(const GenericModel<T>& model, const vexmag::AbstractMatrix<T>& sv,
                                     const std::vector<T>& centre, const T* rho, T direction,
                                     std::vector<TwoFold<T>>* coefficientSums) {
  const T* coefs = model.yalp().data;
  const FunctionLayout layout = layoutOf(model, sv.rows);
  // Only the columns of a non-zero centre value weigh in.
  std::vector<unsigned long> columns;
  for (unsigned long j = 0; j < std::min<unsigned long>(sv.features, centre.size()); ++j) {
    if (centre[j] != 0) columns.push_back(j);
  }
  HostVector<T> row(sv.features, vex::MEM_HOST);
  std::vector<TwoFold<T>> weights(columns.size());
  std::vector<TwoFold<T>> offsets(layout.functions.size());
  if (coefficientSums != nullptr) coefficientSums->resize(layout.functions.size());
  for (unsigned long f = 0; f < layout.functions.size(); ++f) {
    // sum_i c_i x_i . c = sum_j c_j w_j + (sum_i c_i) |c|^2, where w_j =
    // sum_i c_i (x_ij - c_j): its terms are far smaller than those of
    // x_ij c_j, and the difference is carried exactly.
    std::fill(weights.begin(), weights.end(), TwoFold<T>());
    layout.eachTerm(f, [&](unsigned long v, unsigned long e) {
      const T c = coefs[e];
      if (c == 0) return;
      for (unsigned long j : columns) row.data[j] = 0;
      sv.sctr(row, v, false);
      for (unsigned long t = 0; t < columns.size(); ++t) {
        const TwoFold<T> d = difference(row.data[columns[t]], centre[columns[t]]);
        weights[t].addProduct(c, d.hi);
        weights[t].lo += c * d.lo;
      }
    });
    const ExactSum<T> sum = exactCoefficientSum(layout, f, coefs);
    const TwoFold<T> rounded = sum.value();
    if (coefficientSums != nullptr) (*coefficientSums)[f] = rounded;
    TwoFold<T>& offset = offsets[f];
    if (rounded.value() == 0) {
      TwoFold<T> shift;
      for (unsigned long t = 0; t < columns.size(); ++t) {
        shift.addProduct(centre[columns[t]], weights[t].hi);
        shift.lo += centre[columns[t]] * weights[t].lo;
      }
      offset.add(rho[f]);
      offset.add(direction * shift.hi);
      offset.lo += direction * shift.lo;
      continue;
    }
    // A sum that is not zero (one-class) weighs |c|^2: rho and the shift
    // are then both near sum |c|^2 (4e26 for 100 coefficients at 1e12),
    // beyond what twice the working precision keeps of an offset near
    // 1e10. Their difference is formed exactly, every product of |c|^2 with
    // a part of the sum as the four products it is.
    ExactSum<T> exact;
    exact.add(rho[f]);
    for (unsigned long t = 0; t < columns.size(); ++t) {
      const T c = direction * centre[columns[t]];
      exact.addProduct(c, weights[t].hi);
      exact.add(c * weights[t].lo);
      const T square = c * c;
      const T squareError = std::fma(c, c, -square);
      for (const T part : sum.parts()) {
        exact.addProduct(direction * part, square);
        exact.addProduct(direction * part, squareError);
      }
    }
    offset = exact.value();
  }
  return offsets;
}

template struct Centring<double>;
template Centring<double> centreProducts<double>(const vexmag::AbstractMatrix<double>&, int, double);
template std::vector<TwoFold<double>> offsetsAbout<double>(const GenericModel<double>&,
                                                           const vexmag::AbstractMatrix<double>&,
                                                           const std::vector<double>&, const double*, double,
                                                           std::vector<TwoFold<double>>*);

}  // namespace vexsvm
