/*
 * Implements the unsupervised pretrainers of a fully connected layer and the tied decoder they
 * share. The loopback kernel decodes with the transpose of the element's weights plus its second
 * bias, and accumulates the matching weight and bias gradients. A denoising run corrupts the
 * input, encodes, decodes and backpropagates a mean-square reconstruction error through decoder
 * and layer. A Boltzmann run alternates decoding and encoding for cdSteps steps and writes the
 * contrastive gradients itself. The factory picks the pretrainer from the description's encoder
 * case and replaces out-of-range settings with defaults.
 */
#include "dnxnet/entities/dnxpretrain.h"

namespace dnxnet {

template <typename T>
void DNXLoopbackKernel<T>::forward(const vexlas::DenseMatrix<T>& X, const vexlas::DenseMatrix<T>& Y) {
  // Y is filled with bias2 in every column first, so the gemm with beta 1 adds on top of it: Y =
  // W^T X + bias2.
  this->ctx().dfn().replicateCol(Y, element.bias2());
  const vexlas::DenseMatrix<T>& W = element.W();
  Y.gemm(CUBLAS_OP_T, CUBLAS_OP_N, int(W.rows), T(1), W.data.data, int(W.ld), X.data.data, int(X.ld), T(1));
}

template <typename T>
void DNXLoopbackKernel<T>::backward(const vexlas::DenseMatrix<T>& X, const vexlas::DenseMatrix<T>& dX,
                                    const vexlas::DenseMatrix<T>&, const vexlas::DenseMatrix<T>& dY) {
  const vexlas::DenseMatrix<T>& W = element.W();
  // beta 1 keeps whatever dX already holds; dW += X dY^T has W's layout because forward multiplied
  // by W^T.
  dX.gemm(CUBLAS_OP_N, CUBLAS_OP_N, int(W.cols), T(1), W.data.data, int(W.ld), dY.data.data, int(dY.ld), T(1));
  element.dW().gemm(CUBLAS_OP_N, CUBLAS_OP_T, int(X.cols), T(1), X.data.data, int(X.ld), dY.data.data, int(dY.ld),
                    T(1));
  // bias2 was added to every column in forward, so its gradient accumulates the row sums of dY.
  this->ctx().dfn().findRowSum(element.dbias2(), dY, T(1), T(1));
}

template <typename T>
void DNXLoopbackLayer<T>::init(const DNXFeaturesParam&) {
  // The decoder reads the tied layer's output and rebuilds its input shape; while that input
  // length is 0 the output shape is left as it was.
  this->setInput(tiedLayer.output());
  if (tiedLayer.input().length != 0) this->setOutput(tiedLayer.input());
}

// One denoising step. The parameters are left with the step's gradients for
// the update that follows the pretraining forward pass, so they are updated
// once per step.
template <typename T>
void DNXBaseAutoEncoder<T>::run(const DSequence<T>& x) {
  // The corrupted copy is shaped like x on each run, so batches of any size are accepted.
  corrupted.alloc(x.features, x.batch, x.frames, x.stride);
  generateNoise(corrupted, x);
  const DSequence<T>& h = this->layer.forward(corrupted);
  const DSequence<T>& r = this->loopback->forward(h);
  // Cleared after both forward passes and before any backward, so the element ends the step with
  // this step's gradients only.
  this->element.setZeroGradient();
  // The target is the clean x, not the corrupted copy, so the decoder learns to undo the noise.
  costFunction->backward(r, x);
  this->loopback->backward();
  // The layer runs after the loopback because it needs the gradient the loopback wrote at h.
  this->layer.backward();
}

template <typename T>
void DNXRestrictedBoltzmannMachine<T>::run(const DSequence<T>& x) {
  const DSequence<T>& p0 = this->layer.forward(x);
  positiveHidden.alloc(p0.features, p0.batch, p0.frames, p0.stride);
  // The loop calls layer.forward again, so the positive-phase hidden values are kept in a sequence
  // of their own.
  positiveHidden.copy(p0, SC_VALUE);
  const DSequence<T>* c = &positiveHidden;
  const DSequence<T>* v = &x;
  // Each step polls for an interrupt in its two layer passes.
  for (unsigned step = 0; step < cdSteps; ++step) {
    // With cdSteps 1 the loop makes one reconstruction: binary hidden states from c, a decode to
    // v, and an encode back to c.
    this->ctx->noise().generateBinaryStates(*c);
    v = &this->loopback->forward(*c);
    c = &this->layer.forward(*v);
  }
  // The gradient finders only add, so the element's gradients start from zero.
  this->element.setZeroGradient();
  findWeightGradient(this->element.dW(), positiveHidden, *c, x, *v);
  findBiasGradient(this->element.dbias(), positiveHidden, *c);
  findBiasGradient(this->element.dbias2(), x, *v);
}

template <typename T>
void DNXRestrictedBoltzmannMachine<T>::findWeightGradient(const vexlas::DenseMatrix<T>& dW,
                                                          const DSequence<T>& posHidden, const DSequence<T>& negHidden,
                                                          const DSequence<T>& posVisible,
                                                          const DSequence<T>& negVisible) {
  // Averages over the batch: a batch of 128 weights each frame's products by 1/128.
  T const s = T(1) / T(posHidden.batch);
  vexlas::LasContext* const las = this->ctx->btx();
  for (uint32_t t = 0; t < posHidden.frames; ++t) {
    const DSequencePart<T> h0(las, posHidden, SC_VALUE, t), v0(las, posVisible, SC_VALUE, t);
    const DSequencePart<T> pk(las, negHidden, SC_VALUE, t), vk(las, negVisible, SC_VALUE, t);
    // Subtracts the positive correlation and adds the negative one; beta 1 accumulates over
    // frames.
    dW.gemm(CUBLAS_OP_N, CUBLAS_OP_T, int(h0.cols), -s, h0.data.data, int(h0.ld), v0.data.data, int(v0.ld), T(1));
    dW.gemm(CUBLAS_OP_N, CUBLAS_OP_T, int(pk.cols), s, pk.data.data, int(pk.ld), vk.data.data, int(vk.ld), T(1));
  }
}

template <typename T>
void DNXRestrictedBoltzmannMachine<T>::findBiasGradient(const vex::DeviceVector<T>& gradient,
                                                        const DSequence<T>& positive, const DSequence<T>& negative) {
  T const s = T(1) / T(positive.batch);
  DNXDfnUtil<T>& dfn = this->ctx->dfn();
  dfn.findRowSum(gradient, negative, s, true, SC_VALUE);
  dfn.findRowSum(gradient, positive, -s, true, SC_VALUE);
}

template <typename T>
std::unique_ptr<DNXPretrainer<T>> DNXPretrainerFactory<T>::create(DNXLayer<T>& layer,
                                                                  DNXParamElement<T>& element) const {
  switch (param->encoder_case()) {
    case dnxns::PretrainParam::kMasked: {
      const float rate = param->masked().dropout();
      // A dropout outside the open interval (0, 1), including an unset 0 or exactly 1, becomes
      // 0.5.
      return std::make_unique<DNXMaskedAutoEncoder<T>>(layer, element, rate > 0 && rate < 1 ? rate : 0.5f);
    }
    case dnxns::PretrainParam::kGaussian: {
      const float scale = param->gaussian().scale();
      // A scale of zero or below becomes 0.1.
      return std::make_unique<DNXGaussianAutoEncoder<T>>(layer, element, scale > 0 ? scale : 0.1f);
    }
    case dnxns::PretrainParam::kRbm: {
      const unsigned cd = param->rbm().cd();
      // A cd of 0 becomes 1, so the contrastive loop in run makes at least one step.
      return std::make_unique<DNXRestrictedBoltzmannMachine<T>>(layer, element, cd == 0 ? 1u : cd);
    }
    default:
      // Any other case, including no encoder, gets a pretrainer whose run does nothing.
      return std::make_unique<DNXBasePretrainer<T>>(layer, element);
  }
}

template <typename T>
unsigned DNXPretrainerFactory<T>::tail(const dnxns::FullyConnectedLayer& m) {
  // An encoder's decoder needs a second bias vector, so it yields 2 even when the description has
  // no biases.
  if (m.has_pretrain() && m.pretrain().encoder_case() != dnxns::PretrainParam::ENCODER_NOT_SET) return 2;
  return m.has_param() && m.param().has_biases() ? 1 : 0;
}

template class DNXLoopbackKernel<float>;
template class DNXLoopbackLayer<float>;
template class DNXBasePretrainer<float>;
template class DNXBaseAutoEncoder<float>;
template class DNXMaskedAutoEncoder<float>;
template class DNXGaussianAutoEncoder<float>;
template class DNXRestrictedBoltzmannMachine<float>;
template class DNXPretrainerFactory<float>;

}  // namespace dnxnet
