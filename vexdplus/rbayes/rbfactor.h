// The samplers' Cholesky factorisations, failing in the caller's terms: the
// matrix is named as the caller knows it, a failing pivot's row counts from
// 1, and a matrix that overflowed the double range (a pivot that is infinite
// or NaN) names the input too large for it rather than a pivot and a row.
#pragma once

#include <cmath>
#include <cstdint>
#include <initializer_list>
#include <string>

#include "inc/vexargs.h"
#include "inc/vexexcept.h"
#include "inc/vexhostmatrix.h"
#include "inc/vexsimd.h"

namespace rbayes {

using vex::format;

// An input of the caller that a factored matrix is formed from.
template <typename T>
struct Source {
  const char* name;
  const T* values;
  uint64_t count;
};

template <typename T>
Source<T> source(const char* name, const vex::HostMatrix<T>& M) {
  return {name, M.data.data, M.data.length()};
}

// The largest finite magnitude in rows [first, last) of columns [from, to)
// of a column-major matrix with ld rows, and its column (top < 0 when there
// is none).
template <typename T>
struct Largest {
  T top = -1;
  uint64_t column = 0;

  Largest(const T* values, uint64_t ld, uint64_t first, uint64_t last, uint64_t from, uint64_t to) {
    for (uint64_t c = from; c < to; ++c)
      for (uint64_t r = first; r < last; ++r) {
        const T v = std::fabs(values[r + c * ld]);
        if (std::isfinite(v) && v > top) {
          top = v;
          column = c;
        }
      }
  }
};

// "<name> is too large (|<name>| up to <value>)" for the input of the largest
// finite magnitude: the one whose products overflowed.
template <typename T>
std::string tooLarge(std::initializer_list<Source<T>> sources) {
  const Source<T>* largest = nullptr;
  T top = -1;
  for (const Source<T>& s : sources) {
    const Largest<T> l(s.values, s.count, 0, s.count, 0, 1);
    if (l.top > top) {
      top = l.top;
      largest = &s;
    }
  }
  if (largest == nullptr) return "its inputs are beyond the double range";
  return format("%s is too large (|%s| up to %s)", largest->name, largest->name, vex::valueText(double(top)).c_str());
}

// chol(M) in place, M n x n (upper triangle read). what() and cause() give
// the matrix's name and, for an overflow, its cause; both are called only on
// failure.
template <typename T, typename What, typename Cause>
void factorFormed(const vex::CholFactor<T>& chol, T* M, uint64_t n, What what, Cause cause) {
  try {
    chol.llt.find(n, M, n);
  } catch (const vexsimd::PivotFault& e) {
    const std::string name = what();
    if (!std::isfinite(e.pivot))
      vex::fault("%s overflows the double range (its Cholesky pivot at row %lu is %s): %s", name.c_str(), e.row + 1,
                 vex::valueText(e.pivot).c_str(), std::string(cause()).c_str());
    vex::fault("%s is not positive definite (The pivot of Cholesky decomposition is %g at row %lu.)", name.c_str(),
               e.pivot, e.row + 1);
  }
}

// chol(M) in place, M an n x n prior matrix the caller passed as name.
template <typename T>
void factorPrior(const vex::CholFactor<T>& chol, T* M, unsigned long n, const char* name) {
  try {
    chol.llt.find(n, M, n);
  } catch (const vexsimd::PivotFault& e) {
    vex::fault("Invalid %s: it is not positive definite (The pivot of Cholesky decomposition is %g at row %lu.)", name,
               e.pivot, e.row + 1);
  }
}

}  // namespace rbayes
