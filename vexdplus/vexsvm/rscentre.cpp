#include "vexsvm/rscentre.h"

#include <algorithm>
#include <cmath>

#include "vexsvm/rsenums.h"
#include "vexsvm/rsmatrixshared.h"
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
// How many roundings of the radial exponent the rows at 0 of a column
// centred on its other values (centreOf) may take before the radial kernel
// keeps the column apart: any bit lost. No centre brings both places near;
// below that the column stays as it is, which loses no bit either.
constexpr double TWO_PLACES_REACH = 1;

// The centre value of every column: the mean of a column without zeros,
// which a shift of compressed rows adds no entry to. A column with zeros
// is centred on the mean of its non-zero values where they are more than
// half its values (a compressed copy then gains fewer entries than the
// column stores) and lie within 1/32 of that mean's magnitude from it:
// values that gather about two places, the mean and 0, as a column of
// timestamps that a few rows leave at 0. The centre shrinks the others'
// squared norms more than CENTRING_GAIN times, and leaves the rows at 0 as
// far from it as the others lay from the origin. 0 for the other columns.
template <typename T>
std::vector<T> centreOf(const vexmag::NonZeros<T>& tally, unsigned long rows) {
  const T near = std::sqrt(T(CENTRING_GAIN));
  std::vector<T> centre(tally.count.size(), T(0));
  for (unsigned long j = 0; j < centre.size(); ++j) {
    const unsigned long n = tally.count[j];
    if (n == rows) {
      centre[j] = tally.sum[j] / T(rows);
    } else if (2 * n > rows) {
      const T mean = tally.sum[j] / T(n);
      const T spread = std::max(tally.high[j] - mean, mean - tally.low[j]);
      if (near * spread < std::fabs(mean)) centre[j] = mean;
    }
  }
  return centre;
}

// No more than the largest squared norm of the rows less the centre, as
// their copy sums it, found from the tally alone: each column's value
// farthest from its centre value (its least, its largest, or 0 where it
// holds zeros) lies in some row, whose sum of squares is no less than
// that value's square.
template <typename T>
T leastShiftedNorm(const vexmag::NonZeros<T>& tally, const std::vector<T>& centre, unsigned long rows) {
  T m = 0;
  for (unsigned long j = 0; j < centre.size(); ++j) {
    const T c = centre[j];
    const T low = tally.low[j] - c, high = tally.high[j] - c;
    if (tally.count[j] != 0) m = std::max({m, low * low, high * high});
    if (tally.count[j] < rows) m = std::max(m, c * c);
  }
  return m;
}

// The largest squared norm, or the first that is not finite. (Through the
// vector's data: every fold of a many-class probability fit asks, and a
// virtual call per element took most of the time of asking.)
template <typename T>
T largest(const HostVector<T>& norms) {
  const T* v = norms.data;
  return vexmag::shared::largestOf<T>(norms.length(), [v](unsigned long i) { return v[i]; });
}

// Whether every value of m is a multiple of 2^q: each is below 2^(26 + q)
// where this is asked (its square is at most the largest squared norm,
// and q is at least gridFor it), so its multiple of 2^q is found through
// an int and scaled back exactly; one that the scaling takes below the
// least subnormal comes back as 0. The misses of a row are summed (terms
// of one sign, so any miss leaves the sum above 0), without a branch per
// value.
template <typename T>
bool onGrid(const vexmag::AbstractMatrix<T>& m, int q) {
  const T scale = std::ldexp(T(1), -q);
  const T unit = std::ldexp(T(1), q);
  for (unsigned long r = 0; r < m.rows; ++r) {
    const typename vexmag::AbstractMatrix<T>::Row row = m.row(r);
    const T* v = row.values;
    T miss = 0;
    for (unsigned long k = 0; k < row.count; ++k) miss += std::fabs(T(int(v[k] * scale)) * unit - v[k]);
    if (miss != 0) return false;
  }
  return true;
}

// The least q for which multiples of 2^q whose squared norms are at most
// norm (finite) keep every sum exact: norm below 2^e <= 2^(51 + 2q), and
// no finer than a product of two can hold (the least subnormal, 2^-1074).
template <typename T>
int gridFor(T norm) {
  int e;
  std::frexp(norm, &e);
  const int d = e - 51;
  return std::max(d >= 0 ? (d + 1) / 2 : -(-d / 2), -537);
}

// Whether the expansion of the rows of a and b is exact, and on which
// grid (expansionExact).
template <typename T>
bool exactOn(const vexmag::AbstractMatrix<T>& a, const vexmag::AbstractMatrix<T>& b, int& q) {
  const T na = largest(a.norms);
  const T nb = largest(b.norms);
  if (!std::isfinite(na) || !std::isfinite(nb) || a.farCount != 0 || b.farCount != 0) return false;
  q = gridFor(std::max(na, nb));
  return onGrid(a, q) && (&a == &b || onGrid(b, q));
}

}  // namespace

template <typename T>
bool expansionExact(const vexmag::AbstractMatrix<T>& a, const vexmag::AbstractMatrix<T>& b) {
  int q;
  return exactOn(a, b, q);
}

template <typename T>
bool staysExact(const Centring<T>& c, const vexmag::AbstractMatrix<T>& others) {
  if (!c.exact || others.farCount != 0) return false;
  const T norm = largest(others.norms);
  return std::isfinite(norm) && gridFor(norm) <= c.grid && onGrid(others, c.grid);
}

template <typename T>
Centring<T> centreProducts(const vexmag::AbstractMatrix<T>& x, int kernel, T gamma,
                           const vexmag::AbstractMatrix<T>* others) {
  Centring<T> c;
  // Rows not finite or too large to square are named by the solver as the
  // rows stand.
  const T norm = largest(x.norms);
  if (!std::isfinite(norm)) return c;
  if (kernel == SVM_KERNEL_RADIAL) {
    if (!(gamma * norm > T(CENTRING_GAIN))) return c;
    // Indicators, counts: the expansion loses no bit to keep.
    c.exact = exactOn(x, others != nullptr ? *others : x, c.grid);
    if (c.exact) return c;
  } else if (kernel != SVM_KERNEL_LINEAR) {
    return c;
  }
  const vexmag::NonZeros<T> tally = x.nonZeros();
  std::vector<T> centre = centreOf(tally, x.rows);
  for (const T& m : centre) {
    if (!std::isfinite(m)) return c;
  }
  const auto shifts = [&centre] {
    return std::any_of(centre.begin(), centre.end(), [](const T& m) { return m != 0; });
  };
  // The linear kernel's shrink, known before a copy is made (a copy of
  // indicators that are mostly 1 filled every compressed row for nothing),
  // from the tally where it tells.
  if (kernel == SVM_KERNEL_LINEAR) {
    const T gain = T(CENTRING_GAIN);
    if (!(shifts() && norm > gain * leastShiftedNorm(tally, centre, x.rows) &&
          norm > gain * x.largestShiftedNorm(centre))) {
      return c;
    }
  }
  std::vector<unsigned long> apart;
  if (kernel == SVM_KERNEL_RADIAL) {
    const std::vector<T> reach = x.columnReach(centre);
    for (unsigned long j = 0; j < reach.size(); ++j) {
      const bool twoPlaces = centre[j] != 0 && tally.count[j] < x.rows;
      if (gamma * reach[j] > T(twoPlaces ? TWO_PLACES_REACH : FAR_REACH)) {
        apart.push_back(j);
      } else if (twoPlaces) {
        // Its rows at 0 lose no bit as it stands, nor its other rows.
        centre[j] = 0;
      }
    }
  }
  // (The radial kernel may have left columns as they stand.)
  if (!shifts() && apart.empty()) return c;
  c.rows.reset(x.shifted(centre, apart));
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
template Centring<double> centreProducts<double>(const vexmag::AbstractMatrix<double>&, int, double,
                                                 const vexmag::AbstractMatrix<double>*);
template bool expansionExact<double>(const vexmag::AbstractMatrix<double>&, const vexmag::AbstractMatrix<double>&);
template bool staysExact<double>(const Centring<double>&, const vexmag::AbstractMatrix<double>&);
template std::vector<TwoFold<double>> offsetsAbout<double>(const GenericModel<double>&,
                                                           const vexmag::AbstractMatrix<double>&,
                                                           const std::vector<double>&, const double*, double,
                                                           std::vector<TwoFold<double>>*);

}  // namespace vexsvm
