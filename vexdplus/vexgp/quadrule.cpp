/*
 * Copies the host nodes and weights into device vectors, wraps each in a linear texture and gives
 * both textures to the device code; the destructor releases the textures before the vectors they
 * read.
 */
#include "vexgp/quadrule.h"

#include "vexgp/gpdevice.h"

namespace vexgp {

template <typename T>
QuadratureRule<T>::QuadratureRule(vex::HVector<T>& nodesIn, vex::HVector<T>& weightsIn) {
  nodes.alloc(nodesIn.length());
  nodes.copy(nodesIn, 0, 0, nodesIn.length());
  weights.alloc(weightsIn.length());
  weights.copy(weightsIn, 0, 0, weightsIn.length());
  nodesTexture.reset(new vex::LinearTexture<T>(nodes));
  weightsTexture.reset(new vex::LinearTexture<T>(weights));
  device::setQuadTextures(nodesTexture->texture, weightsTexture->texture);
}

template <typename T>
QuadratureRule<T>::~QuadratureRule() {
  weightsTexture.reset();
  nodesTexture.reset();
}

template class QuadratureRule<double>;

}  // namespace vexgp
