/*
 * Builds one scaling's parameters and maps labels onto their target range and back. A label whose
 * finite value maps to no finite number is refused. Only the double instantiation is compiled.
 */
#include "vexsvm/rsscale.h"

#include "vexsvm/rsfilewriter.h"

namespace vexsvm {

void refuseScaledValue(const char* what, double v, double2 bound, double2 range) {
  // A `what` that starts with 'y' names a label in the message; any other names a feature value.
  const bool label = what[0] == 'y';
  vex::fault("The %s scale %s:%s maps the %s %s (%s bounds %s:%s) to no finite number.", what,
             RealText(range.x).c_str(), RealText(range.y).c_str(), label ? "label" : "value", RealText(v).c_str(),
             label ? "label" : "feature", RealText(bound.x).c_str(), RealText(bound.y).c_str());
}

template <typename T>
SvmScale<T>::SvmScale(double2 xscale, double2 yscale, double2* xbound, double2 ybound, unsigned long features)
    : xscale(xscale), yscale(yscale), ybound(ybound), features(features) {
  if (xbound != nullptr) {
    bounds = std::make_unique<HostVector<double2>>(xbound, features);
  } else {
    // Unscaled features need no bounds, and a sparse model's largest index may be huge.
    const bool scaled = xscale.x != xscale.y;
    // A default-constructed scale has no bounds at all, which xbound refuses. Here a zero-length
    // vector is still allocated, so xbound succeeds.
    bounds = std::make_unique<HostVector<double2>>(scaled ? features : 0, make_double2(0, 0), vex::MEM_HOST);
  }
  // An empty label range (yscale.x == yscale.y) leaves the factor at 1 rather than dividing by a
  // zero square.
  squaredErrorFactor = yscale.y - yscale.x != 0 ? vexsvm::squaredErrorFactor(ybound, yscale) : 1;
}

template <typename T>
const HostVector<double2>& SvmScale<T>::xbound() const {
  if (bounds == nullptr) throw vex::AppException("The data scale is not yet initialized.");
  return *bounds;
}

template <typename T>
T SvmScale<T>::scaleLabel(T y) const {
  // A label bound with equal ends would divide by zero, so every label maps to yscale.x. For
  // example, bounds (3, 3) and range (-1, 1) send any y to -1.
  const T scaled = ybound.y - ybound.x != 0 ? mapLinear(y, ybound, yscale) : yscale.x;
  // Only a finite label that maps to a non-finite number is refused; NaN or infinite labels pass
  // through as mapped.
  if (!std::isfinite(scaled) && std::isfinite(y)) refuseScaledValue("y", y, ybound, yscale);
  return scaled;
}

template <typename T>
T SvmScale<T>::unscaleLabel(T y) const {
  return mapLinear(y, yscale, ybound);
}

template class SvmScale<double>;

}  // namespace vexsvm
