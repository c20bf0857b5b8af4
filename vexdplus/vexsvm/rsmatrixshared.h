// What the sample matrices' representations share (rsdense.cpp,
// rssparse.cpp): the feature rule of scaling, feature bounds, copies that
// keep their root rows, the largest of their squared norms (which the
// centring reads too), and host arrays where the device reads them.
#pragma once

#include <algorithm>
#include <cmath>
#include <map>
#include <memory>
#include <vector>

#include "vexsvm/rsmatrix.h"
#include "vexsvm/rsscale.h"

namespace vexmag {
namespace shared {

// The feature rule: v onto the range from its feature's bound; a constant
// feature (d = 0) goes to lo. A feature without a bound (past the end of the
// bounds, or marked as having none: samples with features that the data of
// the bounds never held) is 0, as it was in every row the bounds were
// measured on, and so in every support vector. An empty bounds vector is no
// exception: a range over data whose features were all 0 bounds none of
// them, and leaves every feature out.
inline double scaleValue(double v, unsigned long j, const double2& range, const vexsvm::HostVector<double2>& bounds) {
  if (j >= bounds.length()) return 0;
  const double2 b = bounds.get(j);
  if (vexsvm::isNoBound(b)) return 0;
  const double scaled = b.y - b.x != 0 ? vexsvm::mapLinear(v, b, range) : range.x;
  if (!std::isfinite(scaled) && std::isfinite(v)) vexsvm::refuseScaledValue("x", v, b, range);
  return scaled;
}

inline void widen(std::map<unsigned long, double2>& store, unsigned long j, double v) {
  auto it = store.find(j);
  if (it == store.end()) {
    store.emplace(j, make_double2(v, v));
    return;
  }
  if (v < it->second.x) it->second.x = v;
  if (it->second.y < v) it->second.y = v;
}

inline void storeBounds(const std::map<unsigned long, double2>& store, const vexsvm::HostVector<double2>& bounds) {
  for (unsigned long j = 0; j < bounds.length(); ++j) {
    auto it = store.find(j);
    bounds.set(j, it == store.end() ? make_double2(0, 0) : it->second);
  }
}

// A copy of a matrix's rows keeps their root row numbers.
template <typename T>
AbstractMatrix<T>* keepingRoots(AbstractMatrix<T>* copy, const AbstractMatrix<T>& source) {
  const unsigned long n = source.index.length();
  if (n != 0) {
    copy->index.initialize(n);
    std::copy(source.index.data, source.index.data + n, copy->index.data);
  }
  return copy;
}

// Of the squared norms norm(r) of rows 0 .. rows - 1, the largest, or the
// first that is not finite.
template <typename T, typename Norm>
T largestOf(unsigned long rows, Norm norm) {
  T m = 0;
  for (unsigned long r = 0; r < rows; ++r) {
    const T v = norm(r);
    if (!std::isfinite(v)) return v;
    m = std::max(m, v);
  }
  return m;
}

// The host array on the device: itself when the device reads host memory
// (a matrix of a pair or a fold is made and dropped per problem, and copies
// of its arrays cost more than the problem's few kernel rows), else a copy.
template <typename V>
std::unique_ptr<vex::DeviceVector<V>> onDeviceOf(V* data, unsigned long n, bool inPlace) {
  if (inPlace) return std::make_unique<vex::DeviceVector<V>>(data, n);
  return std::make_unique<vex::DeviceVector<V>>(vex::HVector<V>(data, n, vex::MEM_HOST));
}

}  // namespace shared
}  // namespace vexmag
