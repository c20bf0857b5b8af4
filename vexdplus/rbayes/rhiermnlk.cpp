#include "rbayes/rhiermnlk.h"

#include <algorithm>
#include <cmath>
#include <cstring>

#include "inc/vexexcept.h"
#include "inc/vexargs.h"
#include "inc/vexsimd.h"
#include "rbayes/rbfactor.h"
#include "rbayes/rbindex.h"
#include "rbayes/rhiermnlrank.h"

namespace rbayes {

namespace {

constexpr unsigned long MAX_ITERATIONS = 1000;

// Attributes whose differences have a root mean square below 2^-511, the
// square root of the smallest normal double, have Hessian entries (sums of
// products of differences) that underflow.
constexpr int SMALLEST_RMS_EXPONENT = -510;

// The unit of an attribute's coefficient in the fits: the power of two,
// nearest to 1, that brings the root mean square of the attribute's
// differences (fraction * 2^exponent, fraction in [0.5, 1)) into [0.5, 2), so
// that attributes of ordinary size keep unit 1. Kept within the normal range.
double coefficientUnit(int exponent) {
  const int shift = exponent >= 2 ? 1 - exponent : exponent <= -1 ? -exponent : 0;
  return std::ldexp(1.0, std::max(-1022, std::min(1023, shift)));
}

}  // namespace

template <typename T>
RHierMnlk<T>::RHierMnlk(const vex::HostMatrix<T>& data, unsigned long nlgt, unsigned long p, const T& w)
    : data(&data),
      nobs(data.rows / p),
      nvar(data.cols - 2),
      nlgt(nlgt),
      nalt(p),
      weight(w),
      attributes(data.data.data + 2 * data.rows, data.rows, data.cols - 2),
      choices(data.data.data + data.rows, data.rows, 1),
      unit(-1) {
  // Written so that a NaN weight fails too.
  if (!(w >= 0 && w <= 1)) throw vex::AppException("Invalid MNL likelihood weight factor");
  initIndex(data, nlgt, rowIndex);
  validate();
  checkUnitIds(data, nlgt);
  unitBetas.resize(nvar, nlgt);
  pooledBeta.resize(nvar, 1);
  centered.resize(nvar, 1);
  scaled.resize(nvar, 1);
  unitHessians.resize(nvar * nvar, nlgt);
  pooledHessian.resize(nvar, nvar);
  pooledRoot.resize(nvar, nvar);
  coefficientUnits.assign(nvar, T(1));
  utility.resize(data.rows, 1);
  denominator.resize(nobs, 1);
  probCov.resize(p, p);
  situationX.resize(p, nvar);
  weightedX.resize(p, nvar);
  situationHessian.resize(nvar, nvar);
  probs.alloc(p);
  unitLogLik.alloc(nlgt);
  pooledBeta.zero();
  unitBetas.zero();
}

// Choices index the utilities and every unit must consist of whole choice
// situations, so both are checked before anything is evaluated.
template <typename T>
void RHierMnlk<T>::validate() const {
  for (unsigned long u = 0; u < nlgt; ++u) {
    const unsigned long n = rowIndex.data[u + 1] - rowIndex.data[u];
    if (n == 0) vex::fault("Invalid MNL data: unit %lu has no choice situations", u + 1);
    if (n % nalt != 0)
      vex::fault("Invalid MNL data: unit %lu has %lu rows, not whole choice situations of %lu alternatives", u + 1, n,
                 nalt);
  }
  const T* y = choices.data.data;
  for (unsigned long k = 0; k < choices.rows; k += nalt) {
    const T c = y[k];
    if (!(c >= 1 && c <= T(nalt) && c == std::floor(c)))
      vex::fault("Invalid MNL choice value %g at row %lu: choices are whole numbers from 1 to %lu", double(c), k + 1,
                 nalt);
    for (unsigned long r = 1; r < nalt; ++r)
      if (!(y[k + r] == c))
        vex::fault("Invalid MNL choice value %g at row %lu: a choice situation has one choice on all its rows",
                   double(y[k + r]), k + r + 1);
  }
}

template <typename T>
bool RHierMnlk<T>::separates() const {
  // The cache holds exp(u - situation maximum): exactly 1 at the maximum.
  const T* const e = utility.data.data;
  const T* const y = choices.data.data;
  for (unsigned long o = 0, situations = attributes.rows / nalt; o < situations; ++o) {
    const unsigned long row = o * nalt, chosen = static_cast<unsigned long>(y[row]) - 1;
    if (!(e[row + chosen] == T(1))) return false;
    for (unsigned long a = 0; a < nalt; ++a)
      if (a != chosen && !(e[row + a] < T(1))) return false;
  }
  return true;
}

template <typename T>
bool RHierMnlk<T>::saturated() const {
  const T* const e = utility.data.data;
  for (unsigned long row = 0; row < attributes.rows; row += nalt) {
    unsigned long live = 0;
    for (unsigned long a = 0; a < nalt; ++a) live += e[row + a] > 0;
    if (live > 1) return false;
  }
  return true;
}

template <typename T>
std::string RHierMnlk<T>::attributesTooLarge(unsigned long first, unsigned long last, bool overflow) const {
  const Largest<T> largest(attributes.data.data, attributes.rows, first, last, 0, nvar);
  // The attributes are columns 3 ... of the caller's data.
  return format(overflow ? "the attributes are too large (|x| up to %s, in column %lu of data)"
                         : "are the attributes too large? (|x| up to %s, in column %lu of data)",
                vex::valueText(double(largest.top)).c_str(), (unsigned long)largest.column + 3);
}

template <typename T>
void RHierMnlk<T>::rowsOf(int32_t u, unsigned long& first, unsigned long& last) const {
  if (u < 0) {
    first = 0;
    last = attributes.rows;
  } else {
    first = rowIndex.data[u];
    last = rowIndex.data[u + 1];
  }
}

template <typename T>
T RHierMnlk<T>::llmnl(const vex::HostMatrix<T>& beta, int32_t u) {
  unsigned long first, last;
  rowsOf(u, first, last);
  const unsigned long n = last - first, situations = n / nalt;
  utility.resize(n, 1);
  denominator.resize(situations, 1);
  T* const e = utility.data.data;
  utility.zero();
  vexsimd::gemv<T, true>(n, nvar, attributes.data.data + first, attributes.rows, beta.data.data, e);
  const T* const y = choices.data.data + first;
  T* const D = denominator.data.data;
  // Sum of the shifted chosen utilities minus the log of the product of the
  // denominators. Each denominator lies in [1, p], so the product is only
  // folded into its logarithm when it grows large: one log per many
  // situations instead of one each.
  T chosenSum = 0, logSum = 0, product = 1;
  for (unsigned long o = 0; o < situations; ++o) {
    T* const v = e + o * nalt;
    // Shifted by the situation's largest utility so that no exponential
    // overflows; the shift cancels in every probability the cache serves.
    T m = v[0];
    for (unsigned long a = 1; a < nalt; ++a)
      if (v[a] > m) m = v[a];
    chosenSum += v[static_cast<unsigned long>(y[o * nalt]) - 1] - m;
    T total = 0;
    for (unsigned long a = 0; a < nalt; ++a) {
      v[a] = v[a] == m ? T(1) : std::exp(v[a] - m);
      total += v[a];
    }
    D[o] = total;
    if (product > T(1e280)) {
      logSum += std::log(product);
      product = 1;
    }
    product *= total;
  }
  return chosenSum - (logSum + std::log(product));
}

template <typename T>
T RHierMnlk<T>::fvalue(const vex::MathVector<T>& x) {
  const vex::HostMatrix<T> point(x.data, nvar, 1);
  const T ll = llmnl(point, unit);
  if (unit < 0) return -ll;
  unitLogLik.data[unit] = ll;
  for (unsigned long i = 0; i < nvar; ++i) centered.data.data[i] = x.data[i] - pooledBeta.data.data[i];
  scaled.multiply(pooledRoot, centered);
  T q = 0;
  for (unsigned long i = 0; i < nvar; ++i) q += scaled.data.data[i] * scaled.data.data[i];
  const T wgt = T(rowIndex.data[unit + 1] - rowIndex.data[unit]) / T(data->rows);
  return -((1 - weight) * ll - q * (wgt * (weight * 0.5)));
}

template <typename T>
void RHierMnlk<T>::gradient(const vex::MathVector<T>&, const vex::MathVector<T>& g) {
  unsigned long first, last;
  rowsOf(unit, first, last);
  const unsigned long situations = (last - first) / nalt;
  const T* const e = utility.data.data;
  const T* const D = denominator.data.data;
  const T* const y = choices.data.data + first;
  for (unsigned long k = 0; k < nvar; ++k) {
    const T* const x = attributes.data.data + k * attributes.rows + first;
    T acc = 0;
    for (unsigned long o = 0; o < situations; ++o) {
      const unsigned long row = o * nalt;
      T s = 0;
      for (unsigned long a = 0; a < nalt; ++a) s += e[row + a] * x[row + a];
      const unsigned long chosen = static_cast<unsigned long>(y[row + nalt - 1]) - 1;
      acc += x[row + chosen] - s / D[o];
    }
    g.data[k] = -acc;
  }
  if (unit < 0) return;
  const T wgt = T(rowIndex.data[unit + 1] - rowIndex.data[unit]) / T(data->rows);
  scaled.multiply(pooledHessian, centered);
  for (unsigned long k = 0; k < nvar; ++k) g.data[k] = (1 - weight) * g.data[k] + (wgt * weight) * scaled.data.data[k];
}

template <typename T>
void RHierMnlk<T>::findHessian(const vex::HostMatrix<T>& H) {
  unsigned long first, last;
  rowsOf(unit, first, last);
  const unsigned long situations = (last - first) / nalt;
  const T* const e = utility.data.data;
  const T* const D = denominator.data.data;
  T* const P = probs.data;
  T* const C = probCov.data.data;
  H.zero();
  for (unsigned long o = 0; o < situations; ++o) {
    const unsigned long row = o * nalt;
    for (unsigned long a = 0; a < nalt; ++a) P[a] = e[row + a] / D[o];
    for (unsigned long j = 0; j < nalt; ++j)
      for (unsigned long i = 0; i < nalt; ++i) C[i + j * nalt] = ((i == j ? 1 : 0) - P[i]) * P[j];
    // Each alternative less the situation's first: the covariance of the
    // probabilities maps a shift common to the alternatives to 0, so the
    // Hessian is the same, but attributes far from 0 keep the digits of their
    // differences (the products of the attributes themselves would leave
    // rounding residues of their size, of either sign).
    for (unsigned long k = 0; k < nvar; ++k) {
      const T* const x = attributes.data.data + k * attributes.rows + first + row;
      T* const d = situationX.data.data + k * nalt;
      for (unsigned long a = 0; a < nalt; ++a) d[a] = x[a] - x[0];
    }
    weightedX.multiply(probCov, situationX);
    situationHessian.crossprod(situationX, weightedX);
    for (unsigned long i = 0; i < nvar * nvar; ++i) H.data.data[i] += situationHessian.data.data[i];
  }
}

template <typename T>
void RHierMnlk<T>::run() {
  unit = -1;
  refuseUnusableAttributes();
  pooledBeta.zero();
  // A point at which every choice is its situation's best alternative proves
  // the choices separable: the likelihood then rises towards 1 along that
  // direction without a maximum (the minimiser stops or runs out of
  // iterations far out), and the Hessian fades to 0.
  const char* const separable =
      "The pooled multinomial-logit fit has no maximum: the attributes separate the choices completely (every chosen "
      "alternative can be given the largest utility of its situation)";
  try {
    bfgs.find(*this, pooledBeta.data, MAX_ITERATIONS, coefficientUnits.data());
  } catch (const vex::AppException& e) {
    if (separates()) throw vex::AppException(separable);
    vex::fault("The pooled multinomial-logit fit failed (%s)", e.what());
  }
  if (separates()) throw vex::AppException(separable);
  findHessian(pooledHessian);
  pooledRoot.copy(pooledHessian, 0, 0);
  try {
    chol.llt.find(nvar, pooledRoot.data.data, nvar);
  } catch (const vexsimd::PivotFault& e) {
    if (!std::isfinite(e.pivot))
      vex::fault(
          "The Hessian of the pooled multinomial-logit fit overflows the double range (its Cholesky pivot at row "
          "%lu is %s): %s",
          e.row + 1, vex::valueText(e.pivot).c_str(), attributesTooLarge(0, attributes.rows, true).c_str());
    // Utilities far apart leave every probability 0 or 1, and no curvature.
    if (saturated())
      vex::fault(
          "The pooled multinomial-logit fit failed: where it stopped every choice probability is 0 or 1 in double "
          "precision, so its Hessian is 0 - %s",
          attributesTooLarge(0, attributes.rows, false).c_str());
    vex::fault(
        "The pooled multinomial-logit fit has no unique maximum: its Hessian is not positive definite (The pivot of "
        "Cholesky decomposition is %g at row %lu.) - are attributes nearly collinear within the choice situations, or "
        "do they separate the choices of some of them?",
        e.pivot, e.row + 1);
  }
  for (unsigned long u = 0; u < nlgt; ++u)
    std::memcpy(unitBetas.data.data + u * nvar, pooledBeta.data.data, nvar * sizeof(T));
  for (unsigned long u = 0; u < nlgt; ++u) {
    unit = static_cast<int32_t>(u);
    T* const beta = unitBetas.data.data + u * nvar;
    const vex::HostMatrix<T> hessian(unitHessians.data.data + u * nvar * nvar, nvar, nvar);
    try {
      bfgs.find(*this, vex::MathVector<T>(beta, nvar, vex::MEM_HOST), MAX_ITERATIONS, coefficientUnits.data());
      findHessian(hessian);
    } catch (const vex::NotConverged&) {
      startAtZero(u, beta, hessian);
    } catch (const vex::AppException& e) {
      vex::fault("The fractional-likelihood fit of unit %lu failed (%s)", u + 1, e.what());
    }
  }
}

// An attribute without differences between the alternatives of any
// situation, or whose differences are a combination of other attributes',
// leaves the likelihood flat along a direction, wherever the fit stops; one
// whose differences are too small for their products leaves the Hessian 0
// along it. The others set the units of the coefficients in the fits.
template <typename T>
void RHierMnlk<T>::refuseUnusableAttributes() {
  const AttributeSurvey survey = surveyAttributes(attributes.data.data, attributes.rows, attributes.rows, nvar, nalt);
  // The attributes are columns 3 ... of the caller's data.
  const unsigned long column = survey.attribute + 3;
  if (survey.kind == AttributeSurvey::CONSTANT)
    vex::fault(
        "The pooled multinomial-logit fit has no unique maximum: the attribute in column %lu of data is constant "
        "within every choice situation, so the likelihood does not depend on its coefficient",
        column);
  if (survey.kind == AttributeSurvey::COLLINEAR) {
    std::string others;
    for (unsigned long j : survey.combination) others += (others.empty() ? "" : ", ") + std::to_string(j + 3);
    vex::fault(
        "The pooled multinomial-logit fit has no unique maximum: within the choice situations the attribute in "
        "column %lu of data is collinear with %s %s (its differences between alternatives are a linear combination "
        "of theirs, to a relative %g), so the likelihood does not depend on one combination of their coefficients",
        column, survey.combination.size() == 1 ? "column" : "columns", others.c_str(), COLLINEARITY_TOLERANCE);
  }
  for (unsigned long k = 0; k < nvar; ++k) {
    if (survey.rmsExponent[k] < SMALLEST_RMS_EXPONENT)
      vex::fault(
          "The pooled multinomial-logit fit cannot use the attribute in column %lu of data: its differences between "
          "alternatives are too small for double precision (root mean square %s, below 1.5e-154: their products in "
          "the Hessian underflow) - measure it in larger units",
          k + 3, vex::valueText(std::ldexp(survey.rmsFraction[k], survey.rmsExponent[k])).c_str());
    coefficientUnits[k] = T(coefficientUnit(survey.rmsExponent[k]));
  }
}

// A unit whose fit has no optimum in reach (choices that its attributes
// separate, with little or no pull towards the pooled estimate) starts the
// chain at 0 with an identity Hessian in the fits' units of the
// coefficients; the Metropolis steps find its coefficients from there.
template <typename T>
void RHierMnlk<T>::startAtZero(unsigned long u, T* beta, const vex::HostMatrix<T>& hessian) {
  std::fill(beta, beta + nvar, T(0));
  unitLogLik.data[u] = llmnl(vex::HostMatrix<T>(beta, nvar, 1), static_cast<int32_t>(u));
  hessian.zero();
  for (unsigned long i = 0; i < nvar; ++i)
    hessian.data.data[i * (nvar + 1)] = T(1) / (coefficientUnits[i] * coefficientUnits[i]);
}

template class RHierMnlk<double>;

}  // namespace rbayes
