/*
 * Formats numbers for messages and checks scalars and matrix elements against a Domain, raising a
 * fault that names the value and what was required.
 */
#include "inc/vexargs.h"

#include <cmath>
#include <cstdio>

#include "inc/vexexcept.h"

namespace vex {

std::string valueText(double value) {
  // Non-finite values get fixed words; others print with %g, which gives six significant digits.
  if (std::isnan(value)) return "NaN";
  if (std::isinf(value)) return value > 0 ? "Inf" : "-Inf";
  char text[32];
  std::snprintf(text, sizeof text, "%g", value);
  return text;
}

namespace {

template <typename T>
bool inDomain(T value, Domain domain) {
  // Non-finite values fail every domain, the default included.
  if (!std::isfinite(value)) return false;
  switch (domain) {
    case Domain::NON_NEGATIVE:
      return value >= T(0);
    case Domain::POSITIVE:
      return value > T(0);
    default:
      return true;
  }
}

const char* requirement(Domain domain) {
  switch (domain) {
    case Domain::NON_NEGATIVE:
      return "a finite number not below 0";
    case Domain::POSITIVE:
      return "a finite number above 0";
    default:
      return "a finite number";
  }
}

}  // namespace

template <typename T>
void checkFinite(const vex::HostMatrix<T>& M, const char* name) {
  const T* const x = M.data.data;
  // Elements are scanned in column-major storage order, and the index becomes a 1-based row and
  // column: with 3 rows, i = 4 is element (2, 2).
  for (uint64_t i = 0, n = M.rows * M.cols; i < n; ++i) {
    if (std::isfinite(x[i])) continue;
    fault("Invalid %s: element (%llu, %llu) is %s; every value must be finite", name,
          (unsigned long long)(i % M.rows + 1), (unsigned long long)(i / M.rows + 1), valueText(x[i]).c_str());
  }
}

template <typename T>
void checkScalar(T value, const char* name, Domain domain) {
  if (inDomain(value, domain)) return;
  fault("Invalid %s %s: it must be %s", name, valueText(value).c_str(), requirement(domain));
}

template <typename T>
void checkElements(const vex::HostMatrix<T>& M, const char* name, Domain domain) {
  const T* const x = M.data.data;
  for (uint64_t i = 0, n = M.rows * M.cols; i < n; ++i) {
    if (inDomain(x[i], domain)) continue;
    // Here the element is named by its 1-based position in storage order, not by row and column.
    fault("Invalid %s[%llu] %s: every element must be %s", name, (unsigned long long)i + 1, valueText(x[i]).c_str(),
          requirement(domain));
  }
}

template void checkFinite<double>(const vex::HostMatrix<double>&, const char*);
template void checkScalar<double>(double, const char*, Domain);
template void checkElements<double>(const vex::HostMatrix<double>&, const char*, Domain);

}  // namespace vex
