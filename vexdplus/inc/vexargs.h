// Checks of the values of an entry point's arguments, made before any work:
// a value out of its domain would otherwise surface much later as a failed
// factorisation or as NaN results, without saying which argument was wrong.
#pragma once

#include <cstdint>
#include <string>

#include "inc/vexhostmatrix.h"

namespace vex {

// R's spelling of a value: NaN, Inf and -Inf, %g for the finite ones.
std::string valueText(double value);

// The domain of a scalar parameter; every domain excludes NaN and infinity.
enum class Domain {
  ANY,           // any finite number
  NON_NEGATIVE,  // at least 0
  POSITIVE,      // above 0
};

// Raises AppException naming the argument and the first element (1-based
// row and column) that is NaN or infinite.
template <typename T>
void checkFinite(const vex::HostMatrix<T>& M, const char* name);

// Raises AppException naming the argument unless value lies in the domain.
template <typename T>
void checkScalar(T value, const char* name, Domain domain);

// The same for every element of a vector argument, naming the element.
template <typename T>
void checkElements(const vex::HostMatrix<T>& M, const char* name, Domain domain);

}  // namespace vex
