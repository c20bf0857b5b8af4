// The fully connected layer: an affine layer with dropout on its output in
// training and a pretrainer that trains it without labels in pretraining mode.
#pragma once

#include <memory>

#include "dnxnet/entities/dnxpretrain.h"

namespace dnxnet {

template <typename T>
class DNXLinearFullyConnectedLayer : public DNXLinearAffineBase<T> {
public:
  DNXLinearFullyConnectedLayer(DNXContext<T>& ctx, const dnxns::FullyConnectedLayer& m);
  ~DNXLinearFullyConnectedLayer() override { pretrainer.reset(); }

  const DSequence<T>& forward(const DSequence<T>& x) override;
  // The dropout mask of the forward pass applies to the gradient too, and the
  // activation's derivative is taken at the outputs before dropout.
  void backward() override;
  const DNXActivation<T>& activation() const override {
    return pretraining ? *pretrainer->activation() : DNXLinearAffineBase<T>::activation();
  }
  bool initKernel() override;

private:
  std::unique_ptr<DNXPretrainer<T>> pretrainer;
  bool dropout;
  bool pretraining = false;
  bool dropped = false;    // the last forward applied dropout
  DSequence<T> mask;       // values: 0 or 1 / (1 - rate) per output element
  DSequence<T> undropped;  // values: the outputs before dropout
};

}  // namespace dnxnet
