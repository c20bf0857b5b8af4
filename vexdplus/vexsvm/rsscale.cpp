#include "vexsvm/rsscale.h"

namespace vexsvm {

template <typename T>
SvmScale<T>::SvmScale(double2 xscale, double2 yscale, double2* xbound, double2 ybound, unsigned long features)
    : xscale(xscale), yscale(yscale), ybound(ybound), features(features) {
  if (xbound != nullptr) {
    bounds = std::make_unique<HostVector<double2>>(xbound, features);
  } else {
    // Unscaled features need no bounds, and a sparse model's largest index may be huge.
    const bool scaled = xscale.x != xscale.y;
    bounds = std::make_unique<HostVector<double2>>(scaled ? features : 0, make_double2(0, 0), vex::MEM_HOST);
  }
  squaredErrorFactor = yscale.y - yscale.x != 0 ? vexsvm::squaredErrorFactor(ybound, yscale) : 1;
}

template <typename T>
const HostVector<double2>& SvmScale<T>::xbound() const {
  if (bounds == nullptr) throw vex::AppException("The data scale is not yet initialized.");
  return *bounds;
}

template <typename T>
T SvmScale<T>::scaleLabel(T y) const {
  if (ybound.y - ybound.x != 0) return mapLinear(y, ybound, yscale);
  return yscale.x;
}

template <typename T>
T SvmScale<T>::unscaleLabel(T y) const {
  return mapLinear(y, yscale, ybound);
}

template class SvmScale<double>;

}  // namespace vexsvm
