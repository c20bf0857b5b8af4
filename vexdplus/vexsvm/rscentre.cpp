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
std::vector<T> offsetsAbout(const GenericModel<T>& model, const vexmag::AbstractMatrix<T>& sv,
                            const std::vector<T>& centre, const T* rho, T direction, std::vector<T>* coefficientSums) {
  const T* coefs = model.yalp().data;
  const FunctionLayout layout = layoutOf(model, sv.rows);
  // Only the columns of a non-zero centre value weigh in.
  std::vector<unsigned long> columns;
  TwoFold<T> c2;
  for (unsigned long j = 0; j < std::min<unsigned long>(sv.features, centre.size()); ++j) {
    if (centre[j] == 0) continue;
    columns.push_back(j);
    c2.addProduct(centre[j], centre[j]);
  }
  HostVector<T> row(sv.features, vex::MEM_HOST);
  std::vector<TwoFold<T>> weights(columns.size());
  std::vector<T> offsets(layout.functions.size());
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
    const TwoFold<T> sum = coefficientSum(layout, f, coefs);
    TwoFold<T> shift;
    for (unsigned long t = 0; t < columns.size(); ++t) {
      shift.addProduct(centre[columns[t]], weights[t].hi);
      shift.lo += centre[columns[t]] * weights[t].lo;
    }
    shift.addProduct(sum.hi, c2.hi);
    shift.lo += sum.hi * c2.lo + sum.lo * c2.hi;
    TwoFold<T> offset;
    offset.add(rho[f]);
    offset.add(direction * shift.hi);
    offset.lo += direction * shift.lo;
    offsets[f] = offset.value();
    if (coefficientSums != nullptr) (*coefficientSums)[f] = sum.value();
  }
  return offsets;
}

template struct Centring<double>;
template Centring<double> centreProducts<double>(const vexmag::AbstractMatrix<double>&, int, double);
template std::vector<double> offsetsAbout<double>(const GenericModel<double>&, const vexmag::AbstractMatrix<double>&,
                                                  const std::vector<double>&, const double*, double,
                                                  std::vector<double>*);

}  // namespace vexsvm
