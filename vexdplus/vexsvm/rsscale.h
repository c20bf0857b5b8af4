// Parameters of one feature (and label) scaling, and the converters of the
// optional numeric arrays of the R interface into the engine's pair types.
#pragma once

#include <cuda_runtime.h>

#include <algorithm>
#include <cfloat>
#include <cmath>
#include <memory>

#include "vexsvm/rsvector.h"

namespace vexsvm {

inline bool finitePairs(double2 a, double2 b) {
  return std::isfinite(a.x) && std::isfinite(a.y) && std::isfinite(b.x) && std::isfinite(b.y);
}

// b - a of finite a and b as m * 2^e: taken on both scaled by a power of two
// near their magnitude, it neither overflows (values near the largest
// double) nor loses digits (subnormal values, whose halves are 0).
struct ScaledDifference {
  double m;
  int e;
};

inline ScaledDifference scaledDifference(double a, double b) {
  const double big = std::max(std::fabs(a), std::fabs(b));
  if (big == 0) return {0, 0};
  const int e = std::ilogb(big);
  return {std::ldexp(b, -e) - std::ldexp(a, -e), e};
}

// Maps v linearly from [from.x, from.y] onto [to.x, to.y]:
// (v - from.x) * (to.y - to.x) / (from.y - from.x) + to.x, in that order.
// On finite arguments a difference or the product may overflow or underflow
// (values near the largest or the smallest double) where the result does
// not; the map is then taken on scaled differences. A value within its
// bounds stays within the target range whatever the rounding; a value far
// outside them may still map beyond the largest double.
inline double mapLinear(double v, double2 from, double2 to) {
  const double product = (v - from.x) * (to.y - to.x);
  const double d = from.y - from.x;
  const double plain = product / d + to.x;
  const bool lostDigits = std::fabs(product) < DBL_MIN && v != from.x;
  if ((std::isfinite(plain) && std::isfinite(product) && std::isfinite(d) && !lostDigits) || !std::isfinite(v) ||
      !finitePairs(from, to)) {
    return plain;
  }
  const ScaledDifference t = scaledDifference(from.x, v), span = scaledDifference(from.x, from.y),
                         range = scaledDifference(to.x, to.y);
  const double q = t.m / span.m * range.m;
  const double mapped = std::ldexp(std::ldexp(to.x, -range.e) + std::ldexp(q, t.e - span.e), range.e);
  const bool inside = (from.x <= v && v <= from.y) || (from.y <= v && v <= from.x);
  if (!inside) return mapped;
  const double lo = std::min(to.x, to.y), hi = std::max(to.x, to.y);
  return mapped < lo ? lo : (mapped <= hi ? mapped : hi);
}

// (ymax - ymin)^2 / (yhi - ylo)^2 of a label bound and a label range whose
// bounds differ: turns a mean squared error on scaled labels into label
// units. Computed from the ratio of scaled differences when a square
// overflows or underflows.
inline double squaredErrorFactor(double2 ybound, double2 yscale) {
  const double span = ybound.y - ybound.x, range = yscale.y - yscale.x;
  const double top = span * span, bottom = range * range;
  const bool exact = (span == 0 || top >= DBL_MIN) && bottom >= DBL_MIN;
  if ((std::isfinite(top) && std::isfinite(bottom) && exact) || !finitePairs(ybound, yscale)) return top / bottom;
  const ScaledDifference s = scaledDifference(ybound.x, ybound.y), r = scaledDifference(yscale.x, yscale.y);
  const double ratio = std::ldexp(s.m / r.m, s.e - r.e);
  return ratio * ratio;
}

// The bound of a feature that has none (a scaling-parameter file keeps no
// line for it): the feature is left out of the scaled data, as a feature
// past the end of the bounds is. No measured or stored bound has its
// minimum above its maximum.
inline double2 noBound() { return make_double2(HUGE_VAL, -HUGE_VAL); }
inline bool isNoBound(double2 b) { return b.x == HUGE_VAL && b.y == -HUGE_VAL; }

// Features of a scaled matrix: every feature of the data and every feature
// the bounds name, whichever are more (rows that never name a bounded
// feature hold its zeros, which scale like any other value).
inline unsigned long scaledFeatures(unsigned long features, unsigned long bounds) {
  return std::max(features, bounds);
}

// Refuses a scaled feature value or label that is not a finite number: the
// map of a value far outside its bounds may lie beyond the largest double.
// what names the value ("x" for a feature, "y" for a label).
[[noreturn]] void refuseScaledValue(const char* what, double v, double2 bound, double2 range);

template <typename T>
class SvmScale {
public:
  double2 xscale = make_double2(0, 0);  // target range of the features
  double2 yscale = make_double2(0, 0);  // target range of the labels
  double2 ybound = make_double2(0, 0);  // smallest and largest label
  std::unique_ptr<HostVector<double2>> bounds;
  unsigned long features = 0;
  // Turns a mean squared error on scaled labels back into label units.
  T squaredErrorFactor = 1;

  SvmScale() = default;
  // The bounds view xbound (features elements) when given, else owned zeros
  // (none when the features are not scaled).
  SvmScale(double2 xscale, double2 yscale, double2* xbound, double2 ybound, unsigned long features);
  SvmScale(const SvmScale&) = delete;
  SvmScale& operator=(const SvmScale&) = delete;
  virtual ~SvmScale() {}

  const HostVector<double2>& xbound() const;

  // The label rule and its inverse (used when the y range is not empty).
  T scaleLabel(T y) const;
  T unscaleLabel(T y) const;
};

// (p[0], p[1]), or (0, 0) for a null pointer.
template <typename T>
class Numeric2Double2 {
public:
  double2 value;
  explicit Numeric2Double2(const double* p) : value(p ? make_double2(p[0], p[1]) : make_double2(0, 0)) {}
  virtual ~Numeric2Double2() {}
};

// Element i is (values[2i], values[2i + 1]), or (0, 0) for null values.
template <typename T>
class Numeric2Double2Vector {
public:
  HostVector<double2> value;
  Numeric2Double2Vector(const double* values, unsigned long n) : value(n, vex::MEM_HOST) {
    for (unsigned long i = 0; i < n; ++i) {
      value.set(i, values ? make_double2(values[2 * i], values[2 * i + 1]) : make_double2(0, 0));
    }
  }
  virtual ~Numeric2Double2Vector() {}
};

}  // namespace vexsvm
