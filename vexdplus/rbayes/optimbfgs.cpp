/*
 * Minimises a function by BFGS on variables optionally divided by a per-coordinate scale. The work
 * matrices are sized to n first, and b points at the search's coordinates: a scaled copy when
 * scale is given, start itself when not. The value and slope lambdas always hand the functor the
 * point in the caller's units. Each pass takes the direction -B g, backtracks until the step is
 * accepted, then updates B by BFGS. A pass that cannot move, or that breaks the update, resets B,
 * and a pass with a fresh B that cannot move ends the search.
 */
#include "rbayes/optimbfgs.h"

#include <cfloat>
#include <cmath>

#include "inc/vexsimd.h"

namespace vex {

template <typename T>
T OptimBFGS<T>::find(OptimFunctor<T>& functor, const MathVector<T>& start, unsigned long maxit, const T* scale) {
  // Reaching a point within this relative change of the previous minimum
  // counts as no progress; a coordinate moves only if it changes 10 + x.
  const T relTol = 1e-8, offset = 10.0, accTol = 0.0001, stepReduction = 0.2;
  const unsigned long n = start.length();
  xSaved.resize(n, 1);
  grad.resize(n, 1);
  gradOld.resize(n, 1);
  direction.resize(n, 1);
  invHessian.resize(n, n);
  invHessian.reset();
  if (scale != nullptr) {
    point.resize(n, 1);
    // b_i = x_i / scale_i; with scale 4 a start of 8 is searched as 2.
    for (unsigned long i = 0; i < n; ++i) point.data.data[i] = start.data[i] / scale[i];
  }
  // b is the point in the minimiser's variables; the functor sees it in the
  // caller's, written into start before every evaluation.
  T* const b = scale != nullptr ? point.data.data : start.data;
  T* const X = xSaved.data.data;
  T* const g = grad.data.data;
  T* const c = gradOld.data.data;
  T* const t = direction.data.data;
  T* const B = invHessian.data.data;

  auto value = [&] {
    if (scale != nullptr)
      for (unsigned long i = 0; i < n; ++i) start.data[i] = b[i] * scale[i];
    return functor.fvalue(start);
  };
  // By the chain rule dF/db_i = scale_i dF/dx_i, so a caller gradient of 2 with scale 4 becomes 8.
  auto slope = [&] {
    functor.gradient(start, grad.data);
    if (scale != nullptr)
      for (unsigned long i = 0; i < n; ++i) g[i] *= scale[i];
  };

  T f = value();
  if (std::fabs(f) > DBL_MAX) throw AppException("Unexpected infinite functional value.");
  slope();
  T Fmin = f;
  // gradcount counts gradient evaluations and ilast is its value at the last reset, so starting
  // them equal resets B on the first pass; count is the number of coordinates a step leaves
  // unchanged.
  unsigned long count = 0, iter = 0, gradcount = 1, ilast = 1;
  for (;;) {
    if (ilast == gradcount) invHessian.reset();
    for (unsigned long i = 0; i < n; ++i) {
      X[i] = b[i];
      c[i] = g[i];
    }
    for (unsigned long i = 0; i < n; ++i) t[i] = 0;
    // Because B is kept symmetric, t = B g either way; after negation t is the search direction
    // and gradproj = g·t its slope, negative only for a descent direction.
    vexsimd::gemv<T, true>(n, n, B, n, g, t);
    T gradproj = 0;
    for (unsigned long i = 0; i < n; ++i) {
      t[i] = -t[i];
      gradproj += g[i] * t[i];
    }

    if (gradproj < 0) {
      T steplength = 1.0;
      bool accepted = false;
      do {
        count = 0;
        for (unsigned long i = 0; i < n; ++i) {
          b[i] = X[i] + steplength * t[i];
          if (X[i] + offset == b[i] + offset) ++count;
        }
        // When no coordinate moves, the search ends without evaluating f.
        if (count < n) {
          f = value();
          // A NaN value fails both tests, like an infinite one.
          accepted = std::fabs(f) <= DBL_MAX && f <= Fmin + gradproj * steplength * accTol;
          if (!accepted) steplength *= stepReduction;
        }
      } while (count < n && !accepted);
      // A change below about 1e-8 of |Fmin| (1e-6 when Fmin is 100) is treated as no move.
      if (std::fabs(f - Fmin) < (std::fabs(Fmin) + relTol) * relTol) {
        count = n;
        Fmin = f;
      }
      // Here t becomes the step s, c becomes the gradient change y, and D1 = s·y.
      if (count < n) {
        slope();
        ++gradcount;
        T D1 = 0;
        for (unsigned long i = 0; i < n; ++i) {
          t[i] *= steplength;
          c[i] = g[i] - c[i];
          D1 += t[i] * c[i];
        }
        // The update needs s·y > 0 to keep B positive definite; X is reused for B y, and each
        // column gains (1 + y·By/s·y) s s_j/s·y minus (By s_j + s (By)_j)/s·y.
        if (D1 > 0) {
          for (unsigned long i = 0; i < n; ++i) X[i] = 0;
          vexsimd::gemv<T, true>(n, n, B, n, c, X);
          T D2 = 0;
          for (unsigned long i = 0; i < n; ++i) D2 += X[i] * c[i];
          D2 = 1 + D2 / D1;
          for (unsigned long j = 0; j < n; ++j) {
            const T a = D2 * t[j] / D1, x = X[j] / D1, s = t[j] / D1;
            T* const column = B + j * n;
            for (unsigned long i = 0; i < n; ++i) column[i] += t[i] * (a - x) - X[i] * s;
          }
        } else {
          ilast = gradcount;  // not a descent pair: reset B on the next pass
        }
        Fmin = f;
      } else if (ilast < gradcount) {
        count = 0;
        ilast = gradcount;
      }
    } else if (ilast == gradcount) {
      count = n;
    } else {
      count = 0;
      ilast = gradcount;
    }
    // With n = 3, B is reset once more than 6 gradients have been taken since the last reset.
    if (ilast + 2 * n < gradcount) ilast = gradcount;  // periodic restart
    // The test comes before the convergence check, so pass maxit + 1 raises even when it would
    // have stopped; maxit = 0 raises after the first pass.
    if (iter == maxit) throw NotConverged();
    ++iter;
    if (count == n && ilast == gradcount) break;
  }
  if (scale != nullptr)
    for (unsigned long i = 0; i < n; ++i) start.data[i] = b[i] * scale[i];
  return Fmin;
}

template class OptimBFGS<double>;

}  // namespace vex
