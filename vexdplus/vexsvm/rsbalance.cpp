#include "vexsvm/rsbalance.h"

#include <algorithm>
#include <cmath>
#include <limits>

#include "vexsvm/rsterms.h"

namespace vexsvm {

namespace {

// A column left to an orthogonal factor by less than this share of its
// norm is taken as a combination of the others.
constexpr double DEPENDENT = 1e-10;
// Rounds of leaving out the coefficients that a combination would push out
// of their boxes.
constexpr int BOX_ROUNDS = 8;

struct Term {
  unsigned long vector;
  unsigned long coefficient;
};

// The boxes of a function's coefficients, as far as they show: the bounded
// ones hold the largest magnitude of their sign, the free ones less.
template <typename T>
struct Boxes {
  T largest[2] = {0, 0};  // of the negative and the positive coefficients
  Boxes(const T* coefs, const std::vector<Term>& terms) {
    for (const Term& t : terms) {
      const T c = coefs[t.coefficient];
      largest[c > 0] = std::max(largest[c > 0], std::fabs(c));
    }
  }
  bool free(T c) const { return c != 0 && std::fabs(c) < largest[c > 0]; }
  // A free coefficient c that stays free as moved.
  bool keeps(T c, T moved) const { return (moved > 0) == (c > 0) && free(moved); }
  // Any coefficient c moved within its box: toward 0, or free as it stays.
  bool within(T c, T moved) const {
    return (moved > 0) == (c > 0) && moved != 0 && (std::fabs(moved) < std::fabs(c) || free(moved));
  }
};

// mu over the rows of x (n rows of k columns, row-major): sum mu_i = 1 and
// sum mu_i x_i = 0, of least norm, where the rows reach it; in the columns
// that the others combine, as near as they allow.
template <typename T>
std::vector<T> affineZero(const std::vector<T>& x, unsigned long n, unsigned long k) {
  // With the rows less their mean z_i = x_i - a as the columns of Z,
  // mu = 1/n + nu for the nu of least norm with Z' nu = -a: nu = -Q R'^-1 a
  // from the orthogonal factors of Z (Gram-Schmidt, twice over).
  std::vector<T> mean(k, T(0));
  for (unsigned long i = 0; i < n; ++i) {
    for (unsigned long j = 0; j < k; ++j) mean[j] += x[i * k + j];
  }
  for (T& a : mean) a /= T(n);
  std::vector<std::vector<T>> q;
  std::vector<T> y;  // R'^-1 a, built column by column
  std::vector<T> v(n);
  for (unsigned long j = 0; j < k; ++j) {
    T norm0 = 0;
    for (unsigned long i = 0; i < n; ++i) {
      v[i] = x[i * k + j] - mean[j];
      norm0 += v[i] * v[i];
    }
    // R's column j above the diagonal, against the kept columns.
    std::vector<T> r(q.size(), T(0));
    for (int pass = 0; pass < 2; ++pass) {
      for (unsigned long c = 0; c < q.size(); ++c) {
        T p = 0;
        for (unsigned long i = 0; i < n; ++i) p += q[c][i] * v[i];
        for (unsigned long i = 0; i < n; ++i) v[i] -= p * q[c][i];
        r[c] += p;
      }
    }
    T norm = 0;
    for (unsigned long i = 0; i < n; ++i) norm += v[i] * v[i];
    if (!(norm > T(DEPENDENT * DEPENDENT) * norm0)) continue;
    norm = std::sqrt(norm);
    T a = mean[j];
    for (unsigned long c = 0; c < q.size(); ++c) a -= r[c] * y[c];
    y.push_back(a / norm);
    for (T& e : v) e /= norm;
    q.push_back(v);
  }
  std::vector<T> mu(n, T(1) / T(n));
  for (unsigned long c = 0; c < q.size(); ++c) {
    for (unsigned long i = 0; i < n; ++i) mu[i] -= q[c][i] * y[c];
  }
  return mu;
}

// Takes s off as s times an affine combination mu of the free
// coefficients' vectors that is the centre (sum mu_i = 1, sum mu_i (x_i -
// m) = 0), so that the weights sum c_i (x_i - m) stay as they are. Held to
// it are the columns where taking s off one coefficient would move the
// function beyond its own roundings: s (x_i - m)_j (x - m)_j against the
// roundings of the terms c_i (x_i - m) . (x - m), each column's largest
// distance from the centre standing for both. False, nothing moved, where
// s is within the coefficients' roundings or a combination would push
// coefficients out of their boxes.
template <typename T>
bool moveKeepingWeights(T* coefs, const std::vector<Term>& terms, const Boxes<T>& boxes, T s,
                        const vexmag::AbstractMatrix<T>& sv, const std::vector<T>& centre) {
  const T half = std::numeric_limits<T>::epsilon() / 2;
  T magnitude = 0;
  for (const Term& t : terms) magnitude += std::fabs(coefs[t.coefficient]);
  // Within the coefficients' roundings in every column.
  if (!(std::fabs(s) > half * magnitude)) return false;
  const unsigned long features = std::min<unsigned long>(sv.features, centre.size());
  if (features == 0) return false;
  HostVector<T> row(sv.features, vex::MEM_HOST);
  auto centred = [&](const Term& t) {
    sv.sctr(row, t.vector, true);
    for (unsigned long j = 0; j < features; ++j) row.data[j] -= centre[j];
  };
  std::vector<T> reach(features, T(0));
  for (const Term& t : terms) {
    centred(t);
    for (unsigned long j = 0; j < features; ++j) reach[j] = std::max(reach[j], std::fabs(row.data[j]));
  }
  const T widest = *std::max_element(reach.begin(), reach.end());
  std::vector<unsigned long> columns;
  for (unsigned long j = 0; j < features; ++j) {
    if (std::fabs(s) * reach[j] * reach[j] > half * magnitude * widest * widest) columns.push_back(j);
  }
  if (columns.empty()) return false;
  std::vector<Term> free;
  for (const Term& t : terms) {
    if (boxes.free(coefs[t.coefficient])) free.push_back(t);
  }
  const unsigned long k = columns.size();
  for (int round = 0; round < BOX_ROUNDS && free.size() > 1; ++round) {
    const unsigned long n = free.size();
    std::vector<T> x(n * k);
    for (unsigned long i = 0; i < n; ++i) {
      centred(free[i]);
      for (unsigned long j = 0; j < k; ++j) x[i * k + j] = row.data[columns[j]];
    }
    const std::vector<T> mu = affineZero(x, n, k);
    std::vector<Term> within;
    for (unsigned long i = 0; i < n; ++i) {
      const T c = coefs[free[i].coefficient];
      if (boxes.keeps(c, c - s * mu[i])) within.push_back(free[i]);
    }
    if (within.size() == n) {
      for (unsigned long i = 0; i < n; ++i) coefs[free[i].coefficient] -= s * mu[i];
      return true;
    }
    free.swap(within);
  }
  return false;
}

// Takes the exact sum's residue off the coefficient of the least magnitude
// (the finest step) that it changes, each kept within its box: toward 0,
// or free as it stays. Each move leaves at most half a unit of the last
// place of the coefficient it changed; a few rounds take that too.
template <typename T>
void moveOntoLeast(T* coefs, const std::vector<Term>& terms, const Boxes<T>& boxes) {
  for (int round = 0; round < 64; ++round) {
    ExactSum<T> sum;
    for (const Term& t : terms) sum.add(coefs[t.coefficient]);
    const T residue = sum.value().value();
    if (residue == 0) return;
    T* least = nullptr;
    for (const Term& t : terms) {
      T* c = coefs + t.coefficient;
      const T moved = *c - residue;
      if (moved != *c && boxes.within(*c, moved) && (least == nullptr || std::fabs(*c) < std::fabs(*least))) least = c;
    }
    if (least == nullptr) return;
    *least -= residue;
  }
}

}  // namespace

template <typename T>
void balanceCoefficients(GenericModel<T>& model, const std::vector<T>& centre) {
  if (model.coefficients == nullptr || model.svMatrix == nullptr) return;
  T* coefs = model.coefficients->data;
  const FunctionLayout layout = layoutOf(model, model.svMatrix->rows);
  for (unsigned long f = 0; f < layout.functions.size(); ++f) {
    std::vector<Term> terms;
    layout.eachTerm(f, [&](unsigned long v, unsigned long e) {
      if (coefs[e] != 0) terms.push_back({v, e});
    });
    const T s = coefficientSum(layout, f, coefs).value();
    if (s == 0) continue;
    const Boxes<T> boxes(coefs, terms);
    moveKeepingWeights(coefs, terms, boxes, s, *model.svMatrix, centre);
    moveOntoLeast(coefs, terms, boxes);
  }
}

template void balanceCoefficients<double>(GenericModel<double>&, const std::vector<double>&);

}  // namespace vexsvm
