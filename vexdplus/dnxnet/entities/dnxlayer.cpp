/*
 * Holds the work that all layers share around each pass, the linear layer's order of kernel and
 * activation, and the factories for the affine, convolutional, pooling, batch-norm and noise
 * layers. The forward pass runs the kernel and then the activation in place over outgoing. The
 * backward pass reverses that order. First the activation turns the output gradient into the
 * kernel's output gradient. Then the kernel's backward fills the input gradient and the parameter
 * gradients. backwardKernel chooses between a parameters-only pass and one that may overwrite the
 * input gradient.
 */
#include "dnxnet/entities/dnxlayer.h"

#include "inc/vexexcept.h"

namespace dnxnet {

// Every layer polls before its pass, forward and backward: a step over a
// large batch must not keep an interrupt waiting until it ends.
template <typename T>
void DNXLayer<T>::initForward(const DSequence<T>& x) {
  vex::checkUserInterrupt();
  // Because incoming only views x, backward reads the caller's x, and x must stay valid until
  // then.
  this->incoming().mock(x);
  this->outgoing().alloc(this->output().length, x.batch, x.frames);
  if (!kernel().writesOutput()) this->outgoing().setAllZero(SC_VALUE);
}

template <typename T>
void DNXLayer<T>::initBackward(bool zeroParameters) {
  vex::checkUserInterrupt();
  if (!this->sharedInput() && !skipInputGradient && !overwritesInput()) this->incoming().setAllZero(SC_GRADIENT);
  // Clearing here makes each backward's parameter gradients belong to one batch. The fully
  // connected layer passes false during pretraining.
  if (zeroParameters) kernel().setZeroGradient();
}

template <typename T>
const DSequence<T>& DNXLinearLayer<T>::forward(const DSequence<T>& x) {
  this->initForward(x);
  this->kernel().forward(x, this->outgoing());
  // The activation works in place, so outgoing holds activated values from here on.
  this->activation().forward(this->outgoing(), ALL_FRAMES);
  return this->outgoing();
}

template <typename T>
void DNXLinearLayer<T>::backward() {
  this->initBackward();
  // Converts the output gradient in outgoing into the kernel's output gradient before the kernel
  // reads it.
  this->activation().backward(this->outgoing(), ALL_FRAMES);
  backwardKernel();
}

template <typename T>
void DNXLinearLayer<T>::backwardKernel() {
  DNXKernel<T>& k = this->kernel();
  // skipInputGradient is only set for separable kernels (disableInputGradient), so a
  // parameters-only pass exists for them.
  if (this->skipInputGradient) return k.backwardParams(this->incoming(), this->outgoing());
  // initBackward left the input gradient as it was when the kernel writes it whole.
  struct Overwrite {
    DNXKernel<T>& k;
    ~Overwrite() { k.overwriteInput = false; }
  } overwrite{k};
  k.overwriteInput = this->overwritesInput();
  k.backward(this->incoming(), this->outgoing());
}

// Frame by frame as the per-frame backward, with an input gradient matrix
// without storage, which the convolution service reads as "leave it out".
template <typename T>
void DNXConvolutionKernel<T>::backwardParams(const DSequence<T>& x, const DSequence<T>& y) {
  vexlas::LasContext* const las = this->ctx().btx();
  // A features-by-batch matrix over a null pointer, with leading dimension equal to features.
  const vexlas::DenseMatrix<T> none(las, static_cast<T*>(nullptr), x.features, x.batch, x.features);
  // Walks t from frames - 1 down to 0 and does nothing for zero frames.
  for (uint32_t t = y.frames; t-- > 0;)
    this->element.backward(DSequencePart<T>(las, x, SC_VALUE, t), none, DSequencePart<T>(las, y, SC_VALUE, t),
                           DSequencePart<T>(las, y, SC_GRADIENT, t));
}

template <typename T>
DNXLinearAffineBase<T>::DNXLinearAffineBase(DNXContext<T>& ctx, const std::string& name, const dnxns::AffineParam& p,
                                            dnxns::Activation_Type type, unsigned output, unsigned nb)
    : DNXLinearLayer<T>(ctx, name, type),
      element(DNXAffineElement<T>::create(ctx, name, p, nb)),
      kernelPtr(std::make_unique<DNXAffineKernel<T>>(*element)) {
  // An output of 0 leaves the output unset until adaptOutput supplies one.
  if (output != 0) this->setOutput(DNXFeaturesParam(output, 1, 1));
}

template <typename T>
bool DNXLinearAffineBase<T>::initKernel() {
  // For example, an affine layer created without an output stays unsized until adaptOutput sets
  // its shape.
  if (this->output().length == 0) return false;
  element->init(this->input(), this->output());
  return true;
}

template <typename T>
std::unique_ptr<DNXEntity<T>> DNXLayer<T>::create(DNXContext<T>& ctx, const dnxns::AffineLayer& m) {
  // Biases count only when a param message is present and has biases. Otherwise nb is 0.
  const unsigned nb = m.has_param() && m.param().has_biases() ? 1 : 0;
  return std::make_unique<DNXLinearAffineLayer<T>>(ctx, m.name(), m.param(), m.activation().type(), m.output(), nb);
}

template <typename T>
std::unique_ptr<DNXEntity<T>> DNXLayer<T>::create(DNXContext<T>& ctx, const dnxns::ConvolutionalLayer& m) {
  return std::make_unique<DNXLinearConvolutionalLayer<T>>(ctx, m);
}

template <typename T>
std::unique_ptr<DNXEntity<T>> DNXLayer<T>::create(DNXContext<T>& ctx, const dnxns::PoolingLayer& m) {
  return std::make_unique<DNXLinearPoolingLayer<T>>(ctx, m);
}

template <typename T>
std::unique_ptr<DNXEntity<T>> DNXLayer<T>::create(DNXContext<T>& ctx, const dnxns::BatchNormLayer& m) {
  // The element is made here and moved into the layer, which owns it.
  return std::make_unique<DNXBatchNormLayer<T>>(DNXBatchNormElement<T>::create(ctx, m.name(), m.param()),
                                                m.activation().type());
}

template <typename T>
std::unique_ptr<DNXEntity<T>> DNXLayer<T>::create(DNXContext<T>& ctx, const dnxns::RandomNoiseLayer& m) {
  return std::make_unique<DNXRandModLayer<T>>(DNXRandModElement<T>::create(ctx, m.name(), m.demo()),
                                              dnxns::Activation::IDENTITY);
}

// Explicit float instantiations. These templates exist only for float.
template class DNXLayer<float>;
template class DNXLinearLayer<float>;
template class DNXConvolutionKernel<float>;
template class DNXParamFilterLayer<float>;
template class DNXLinearAffineBase<float>;
template class DNXLinearAffineLayer<float>;

}  // namespace dnxnet
