// Multinomial-logit log-likelihood of stacked choice data (all units or one),
// its gradient and negative Hessian, the pooled maximum-likelihood fit and the
// per-unit fractional fits that shrink each unit towards the pooled estimate.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "inc/vexhostmatrix.h"
#include "inc/vexvectors.h"
#include "rbayes/optimbfgs.h"

namespace rbayes {

// The data matrix has p rows per choice situation and nvar + 2 columns: the
// unit number (from 1, contiguous, non-decreasing), the chosen alternative
// (1 .. p, the same on every row of a situation) and the nvar attributes of
// the row's alternative. It is read, never copied, and must outlive the object.
template <typename T>
class RHierMnlk : public vex::OptimFunctor<T> {
public:
  // Raises "Invalid MNL likelihood weight factor" unless 0 <= w <= 1, the
  // unit index errors, and the data errors of malformed choice situations.
  RHierMnlk(const vex::HostMatrix<T>& data, unsigned long nlgt, unsigned long p, const T& w);
  virtual ~RHierMnlk() {}

  // Objective of the minimiser: the negative log-likelihood of all rows when
  // unit < 0, else the negative fractional log-likelihood of that unit.
  T fvalue(const vex::MathVector<T>& x) override;
  // Gradient of fvalue at the point of the latest likelihood evaluation.
  void gradient(const vex::MathVector<T>& x, const vex::MathVector<T>& g) override;

  // Pooled fit, its Hessian and root, then every unit's fractional fit with
  // its own Hessian and log-likelihood (a unit whose fit does not converge
  // starts at 0 with an identity Hessian in the fits' units). The fits
  // measure each coefficient in a unit that gives its attribute's
  // differences a size near 1, so that whether they converge does not
  // depend on the units of the attributes.
  void run();

  // Log-likelihood of a unit's rows (all rows when unit < 0) at beta; leaves
  // the shifted exponentials and their sums for gradient and findHessian.
  T llmnl(const vex::HostMatrix<T>& beta, int32_t unit);

  // H := the negative Hessian of the selected rows' log-likelihood at the
  // point of the latest llmnl.
  void findHessian(const vex::HostMatrix<T>& H);

  // Why a Hessian of rows [first, last) overflowed (or, overflow false, had
  // no curvature): the largest attribute and its column of the data.
  std::string attributesTooLarge(unsigned long first, unsigned long last, bool overflow) const;

  vex::OptimBFGS<T> bfgs;
  const vex::HostMatrix<T>* data;
  unsigned long nobs;
  unsigned long nvar;
  unsigned long nlgt;
  unsigned long nalt;
  T weight;
  vex::HVector<unsigned long> rowIndex;  // unit u owns rows [rowIndex[u], rowIndex[u + 1])
  vex::HostMatrix<T> unitBetas;          // column u: unit u's fractional estimate
  vex::HostMatrix<T> pooledBeta;
  vex::HostMatrix<T> centered;  // x - pooledBeta of the latest fvalue
  vex::HostMatrix<T> scaled;
  vex::HostMatrix<T> unitHessians;  // column u: unit u's negative Hessian, nvar x nvar
  vex::HostMatrix<T> pooledHessian;
  vex::HostMatrix<T> pooledRoot;    // upper factor of pooledHessian
  std::vector<T> coefficientUnits;  // powers of two: the fits' unit of each coefficient
  vex::HostMatrix<T> attributes;    // view of the data's attribute columns
  vex::HostMatrix<T> choices;       // view of the data's choice column
  vex::HostMatrix<T> utility;       // X beta, then exp(X beta - situation maximum)
  vex::HostMatrix<T> denominator;   // per situation: sum of the shifted exponentials
  vex::HostMatrix<T> probCov;
  vex::HostMatrix<T> situationX;
  vex::HostMatrix<T> weightedX;
  vex::HostMatrix<T> situationHessian;
  vex::MathVector<T> probs;
  vex::MathVector<T> unitLogLik;  // element u: unit u's log-likelihood at its latest evaluation
  vex::CholFactor<T> chol;
  int32_t unit;

private:
  void validate() const;
  // Raises "The pooled multinomial-logit fit has no unique maximum: ..." for
  // the first attribute that leaves the likelihood flat, and "... cannot use
  // the attribute ..." for one too small for double precision; sets
  // coefficientUnits.
  void refuseUnusableAttributes();
  // True when, at the point of the latest llmnl over all rows, every chosen
  // alternative has strictly the largest utility of its situation.
  bool separates() const;
  // True when, at the point of the latest llmnl over all rows, every
  // situation has one alternative of probability 1 and the others 0.
  bool saturated() const;
  // Unit u's start when its fit does not converge: beta = 0, its
  // log-likelihood there, an identity Hessian.
  void startAtZero(unsigned long u, T* beta, const vex::HostMatrix<T>& hessian);
  // Rows of the selected unit (all rows when unit < 0).
  void rowsOf(int32_t u, unsigned long& first, unsigned long& last) const;
};

}  // namespace rbayes
