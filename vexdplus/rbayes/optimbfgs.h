// Variable-metric (BFGS) minimisation with a backtracking line search, after
// Nash's "Compact Numerical Methods", algorithm 21.
#pragma once

#include "inc/vexexcept.h"
#include "inc/vexhostmatrix.h"
#include "inc/vexvectors.h"

namespace vex {

// A smooth function of n variables and its gradient.
template <typename T>
class OptimFunctor {
public:
  virtual ~OptimFunctor() {}
  virtual T fvalue(const MathVector<T>& x) = 0;
  // Writes the gradient at x into g. The minimiser asks for it only at the
  // point of its latest fvalue call, so an implementation may reuse what
  // fvalue computed there.
  virtual void gradient(const MathVector<T>& x, const MathVector<T>& g) = 0;
};

// Raised when the minimiser runs out of passes, so that a caller can tell it
// from the other failures and fall back.
class NotConverged : public AppException {
public:
  NotConverged() : AppException("The optimization fails to converge.") {}
};

template <typename T>
class OptimBFGS {
public:
  OptimBFGS() {}
  virtual ~OptimBFGS() {}

  // Minimises functor from start, which receives every trial point and ends
  // holding the minimiser; returns the minimum value. Raises AppException
  // "Unexpected infinite functional value." when the start value is infinite
  // and NotConverged after maxit passes.
  //
  // scale (n values, or null for all 1) is the unit of each variable: the
  // search runs on x_i / scale_i, so that its first step, its metric and its
  // no-change test see variables of comparable size however the caller
  // measures them. Powers of two keep the mapping exact.
  T find(OptimFunctor<T>& functor, const MathVector<T>& start, unsigned long maxit, const T* scale = nullptr);

private:
  HostMatrix<T> point;           // the scaled trial point (only with a scale)
  HostMatrix<T> xSaved;          // point at the start of a pass, later B c
  HostMatrix<T> grad;            // gradient at the current point
  HostMatrix<T> gradOld;         // gradient at the start of a pass, then its change
  HostMatrix<T> direction;       // search direction, then the step taken
  IdentityMatrix<T> invHessian;  // inverse-Hessian approximation B, full and symmetric
};

}  // namespace vex
