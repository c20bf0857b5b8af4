// A quadrature rule over one standard normal variable, on the device: nodes
// and weights (the density included), and the textures through which the
// quadrature kernels of the mean expectations and of prediction read them.
#pragma once

#include <cstddef>
#include <memory>

#include "inc/vextexture_v2.h"
#include "inc/vexvectors.h"

namespace vexgp {

template <typename T>
class QuadratureRule {
public:
  // Uploads both vectors and points the kernels' constants at them.
  QuadratureRule(vex::HVector<T>& nodes, vex::HVector<T>& weights);
  virtual ~QuadratureRule();

  size_t size() const { return nodes.length(); }

  vex::DeviceVector<T> nodes;
  vex::DeviceVector<T> weights;
  std::unique_ptr<vex::LinearTexture<T>> nodesTexture;
  std::unique_ptr<vex::LinearTexture<T>> weightsTexture;
};

}  // namespace vexgp
