// Parameters of one feature (and label) scaling, and the converters of the
// optional numeric arrays of the R interface into the engine's pair types.
#pragma once

#include <cuda_runtime.h>

#include <cmath>
#include <memory>

#include "vexsvm/rsvector.h"

namespace vexsvm {

inline bool finitePairs(double2 a, double2 b) {
  return std::isfinite(a.x) && std::isfinite(a.y) && std::isfinite(b.x) && std::isfinite(b.y);
}

// Maps v linearly from [from.x, from.y] onto [to.x, to.y]:
// (v - from.x) * (to.y - to.x) / (from.y - from.x) + to.x, in that order.
// On finite arguments a difference or the product may overflow (values near
// the largest double) where the result does not; the map is then taken at
// half scale, where every difference is representable.
inline double mapLinear(double v, double2 from, double2 to) {
  const double product = (v - from.x) * (to.y - to.x);
  const double d = from.y - from.x;
  // An infinite difference can also give a finite but wrong quotient.
  if ((std::isfinite(product) && std::isfinite(d)) || !std::isfinite(v) || !finitePairs(from, to)) {
    return product / d + to.x;
  }
  const double t = (0.5 * v - 0.5 * from.x) / (0.5 * from.y - 0.5 * from.x);
  const double half = 0.5 * to.y - 0.5 * to.x;
  return to.x + t * half + t * half;
}

// (ymax - ymin)^2 / (yhi - ylo)^2 of a label bound and a label range whose
// bounds differ: turns a mean squared error on scaled labels into label
// units. Computed from the ratio when the squares overflow.
inline double squaredErrorFactor(double2 ybound, double2 yscale) {
  const double span = ybound.y - ybound.x, range = yscale.y - yscale.x;
  const double top = span * span, bottom = range * range;
  if ((std::isfinite(top) && std::isfinite(bottom) && bottom != 0) || !finitePairs(ybound, yscale)) return top / bottom;
  const double ratio = (0.5 * ybound.y - 0.5 * ybound.x) / (0.5 * yscale.y - 0.5 * yscale.x);
  return ratio * ratio;
}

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
