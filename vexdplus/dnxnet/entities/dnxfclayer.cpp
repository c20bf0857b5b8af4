/*
 * Builds the fully connected layer on the affine base and adds two behaviours to its pass: dropout
 * on the outputs, and a pretrainer run before the first forward of a pretraining pass. forward
 * remembers whether it dropped outputs and keeps the mask and the pre-dropout values, and backward
 * reuses both. While the pretrainer runs, the pretraining flag makes activation() return the
 * pretrainer's activation and keeps the decoder's parameter gradients out of initBackward's
 * clearing.
 */
#include "dnxnet/entities/dnxfclayer.h"

#include "dnxnet/components/dnxdfn.h"

namespace dnxnet {

template <typename T>
DNXLinearFullyConnectedLayer<T>::DNXLinearFullyConnectedLayer(DNXContext<T>& ctx, const dnxns::FullyConnectedLayer& m)
    : DNXLinearAffineBase<T>(ctx, m.name(), m.param(), m.activation().type(), m.output(),
                             DNXPretrainerFactory<T>::tail(m)),
      dropout(m.dropout()) {
  // The pretrainer needs the finished base and its affine element, so it is made in the body, not
  // the initialiser list.
  pretrainer = DNXPretrainerFactory<T>(m.pretrain()).create(*this, *this->element);
}

template <typename T>
bool DNXLinearFullyConnectedLayer<T>::initKernel() {
  if (!DNXLinearAffineBase<T>::initKernel()) return false;
  // Reached only when the base sized the element, that is when the output length is non-zero.
  pretrainer->init();
  return true;
}

template <typename T>
const DSequence<T>& DNXLinearFullyConnectedLayer<T>::forward(const DSequence<T>& x) {
  // The flag stops re-entry: forward calls made by the pretrainer on this layer see pretraining
  // set, skip this block, and use the pretrainer's activation.
  if (this->ctx.pretraining() && !pretraining) {
    pretraining = true;
    try {
      pretrainer->run(x);
    } catch (...) {
      // Clears the flag before rethrowing so later passes do not stay in pretraining mode.
      pretraining = false;
      throw;
    }
    pretraining = false;
  }
  const DSequence<T>& out = DNXLinearLayer<T>::forward(x);
  // Dropout applies in training or inside a pretrainer run, and dropped records the choice so
  // backward matches this forward.
  dropped = dropout && (this->ctx.training() || pretraining);
  if (dropped) {
    undropped.alloc(out.features, out.batch, out.frames, out.stride);
    // Saves the outputs before the mask zeroes some of them, so backward can restore them.
    undropped.copy(out, SC_VALUE);
    mask.alloc(out.features, out.batch, out.frames, out.stride);
    mask.setAll(T(1), SC_VALUE);
    this->ctx.noise().generateDropout(mask);
    // Masks the outputs in place, so the caller receives the dropped values.
    DNXDfnUtil<T>::hadamardProduct(out, SC_VALUE, out, SC_VALUE, mask, SC_VALUE);
  }
  return out;
}

template <typename T>
void DNXLinearFullyConnectedLayer<T>::backward() {
  // Inside an auto-encoder step the decoder's gradient parts stay in the element.
  this->initBackward(!pretraining);
  const DSequence<T>& out = this->outgoing();
  if (dropped) {
    DNXDfnUtil<T>::hadamardProduct(out, SC_GRADIENT, out, SC_GRADIENT, mask, SC_VALUE);
    // Puts the pre-dropout values back into the output before the activation's backward reads
    // them.
    out.copy(undropped, SC_VALUE);
  }
  this->activation().backward(out, ALL_FRAMES);
  this->backwardKernel();
}

template <typename T>
std::unique_ptr<DNXEntity<T>> DNXLayer<T>::create(DNXContext<T>& ctx, const dnxns::FullyConnectedLayer& m) {
  return std::make_unique<DNXLinearFullyConnectedLayer<T>>(ctx, m);
}

template class DNXLinearFullyConnectedLayer<float>;
template std::unique_ptr<DNXEntity<float>> DNXLayer<float>::create(DNXContext<float>&,
                                                                   const dnxns::FullyConnectedLayer&);

}  // namespace dnxnet
