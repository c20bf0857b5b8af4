// Layers: an entity that runs one kernel over its input sequence and then
// one activation in place over the result. The input is viewed, never
// copied; the output storage is kept across batches of the same shape.
#pragma once

#include <memory>

#include "dnxnet/elements/dnxconvelement.h"
#include "dnxnet/elements/dnxelement.h"
#include "dnxnet/elements/dnxelement_bn.h"
#include "dnxnet/elements/dnxelement_rand.h"
#include "dnxnet/entities/dnxentity.h"

namespace dnxnet {

template <typename T>
class DNXLayer : public DNXEntity<T> {
public:
  DNXLayer(DNXContext<T>& ctx, const std::string& name, dnxns::Activation_Type type)
      : DNXEntity<T>(name), ctx(ctx), act(ctx.activation(type)) {}

  static std::unique_ptr<DNXEntity<T>> create(DNXContext<T>& ctx, const dnxns::AffineLayer& m);
  static std::unique_ptr<DNXEntity<T>> create(DNXContext<T>& ctx, const dnxns::ConvolutionalLayer& m);
  static std::unique_ptr<DNXEntity<T>> create(DNXContext<T>& ctx, const dnxns::PoolingLayer& m);
  static std::unique_ptr<DNXEntity<T>> create(DNXContext<T>& ctx, const dnxns::FullyConnectedLayer& m);
  static std::unique_ptr<DNXEntity<T>> create(DNXContext<T>& ctx, const dnxns::BatchNormLayer& m);
  // Always the identity activation.
  static std::unique_ptr<DNXEntity<T>> create(DNXContext<T>& ctx, const dnxns::RandomNoiseLayer& m);
  static std::unique_ptr<DNXEntity<T>> create(DNXContext<T>& ctx, const dnxns::RecurrentLayer& m);

  bool traverse(DNXVisitor<T>& visitor) override { return kernel().traverse(visitor); }
  virtual const DNXActivation<T>& activation() const { return *act; }
  virtual DNXKernel<T>& kernel() = 0;

protected:
  // Both begin every layer's pass with a poll for an interrupt.
  // incoming views x; outgoing is sized for x's frames and batch (reallocated
  // only when its shape changes) and its values are cleared, unless the
  // kernel writes them all (clearing took a twentieth of a prediction).
  void initForward(const DSequence<T>& x);
  // Clears the input gradient unless the input is shared, its gradient is
  // left out or the kernel writes it whole, and the kernel's parameter
  // gradients unless told to keep them.
  void initBackward(bool zeroParameters = true);
  // Whether the kernel's backward pass writes the whole input gradient: it
  // can, the gradient is computed, and no other reader adds to it.
  bool overwritesInput() {
    return !this->sharedInput() && !skipInputGradient && kernel().writesInputGradient();
  }

  DNXContext<T>& ctx;
  // Set when nothing reads the input gradient and the kernel can leave it out.
  bool skipInputGradient = false;

private:
  const DNXActivation<T>* act;  // the context's, shared by type
};

template <typename T>
class DNXLinearLayer : public DNXLayer<T> {
public:
  using DNXLayer<T>::DNXLayer;

  const DSequence<T>& forward(const DSequence<T>& x) override;
  void backward() override;
  void disableInputGradient() override { this->skipInputGradient = this->kernel().separable(); }

protected:
  // The kernel's backward pass over incoming and outgoing.
  void backwardKernel();
};

// A layer over an element that works on whole sequences; the element is the caller's.
template <typename T>
class DNXParamFilterLayer : public DNXLinearLayer<T> {
public:
  DNXParamFilterLayer(DNXParamFilterElement<T>& e, dnxns::Activation_Type type)
      : DNXLinearLayer<T>(*e.ctx, e.name, type),
        element(e),
        filterKernel(std::make_unique<DNXParamFilterKernel<T>>(e)) {}
  static std::unique_ptr<DNXParamFilterLayer> create(DNXParamFilterElement<T>& e, dnxns::Activation_Type type) {
    return std::make_unique<DNXParamFilterLayer>(e, type);
  }

  void init(const DNXFeaturesParam& shape) override {
    this->setInput(shape);
    this->setOutput(shape);
    element.init(shape);
  }
  DNXKernel<T>& kernel() override { return *filterKernel; }

protected:
  DNXParamFilterElement<T>& element;
  std::unique_ptr<DNXParamFilterKernel<T>> filterKernel;
};

// A parameter-filter layer that owns its element (batch normalisation, random modulation).
template <typename T, typename Element>
class DNXOwnedFilterLayer : public DNXParamFilterLayer<T> {
public:
  DNXOwnedFilterLayer(std::unique_ptr<Element> e, dnxns::Activation_Type type)
      : DNXParamFilterLayer<T>(*e, type), owned(std::move(e)) {}
  ~DNXOwnedFilterLayer() override { this->filterKernel.reset(); }

private:
  std::unique_ptr<Element> owned;
};

template <typename T>
using DNXBatchNormLayer = DNXOwnedFilterLayer<T, DNXBatchNormElement<T>>;
template <typename T>
using DNXRandModLayer = DNXOwnedFilterLayer<T, DNXRandModElement<T>>;

// The convolution's kernel: its backward pass can leave the input gradient
// out, or write it whole.
template <typename T>
class DNXConvolutionKernel : public DNXParamKernel<T> {
public:
  explicit DNXConvolutionKernel(DNXConvolutionElement<T>& e) : DNXParamKernel<T>(e), convolution(e) {}

  using DNXParamKernel<T>::backward;
  bool separable() const override { return true; }
  bool writesOutput() const override { return true; }
  bool writesInputGradient() const override { return true; }
  void backward(const vexlas::DenseMatrix<T>& X, const vexlas::DenseMatrix<T>& dX, const vexlas::DenseMatrix<T>&,
                const vexlas::DenseMatrix<T>& dY) override {
    convolution.backpropagate(X, dX, dY, this->overwriteInput);
  }
  void backwardParams(const DSequence<T>& x, const DSequence<T>& y) override;

private:
  DNXConvolutionElement<T>& convolution;
};

// Filters over the channel planes of each frame. The batch_normalize flag of
// the description is not read: normalisation is a layer of its own.
template <typename T>
class DNXLinearConvolutionalLayer : public DNXLinearLayer<T> {
public:
  DNXLinearConvolutionalLayer(DNXContext<T>& ctx, const dnxns::ConvolutionalLayer& m)
      : DNXLinearLayer<T>(ctx, m.name(), m.activation().type()),
        element(DNXConvolutionElement<T>::create(ctx, m.name(), m.param())),
        kernelPtr(std::make_unique<DNXConvolutionKernel<T>>(*element)) {}
  ~DNXLinearConvolutionalLayer() override { kernelPtr.reset(); }

  void init(const DNXFeaturesParam& shape) override {
    this->setInput(shape);
    this->setOutput(element->init(shape, nextUnit));
  }
  void peekNext(unsigned unit) override { nextUnit = unit; }
  DNXKernel<T>& kernel() override { return *kernelPtr; }

private:
  std::unique_ptr<DNXConvolutionElement<T>> element;
  std::unique_ptr<DNXConvolutionKernel<T>> kernelPtr;
  unsigned nextUnit = 1;
};

template <typename T>
class DNXLinearPoolingLayer : public DNXLinearLayer<T> {
public:
  DNXLinearPoolingLayer(DNXContext<T>& ctx, const dnxns::PoolingLayer& m)
      : DNXLinearLayer<T>(ctx, m.name(), m.activation().type()),
        kernelPtr(DNXPoolingKernel<T>::create(ctx, m.name(), m.param())),
        window(m.param().kernel().shape().x() * m.param().kernel().shape().y()) {}

  void init(const DNXFeaturesParam& shape) override {
    this->setInput(shape);
    this->setOutput(kernelPtr->init(shape));
  }
  // The window area: the convolution before it scales its fan by it.
  unsigned unit() const override { return window; }
  DNXKernel<T>& kernel() override { return *kernelPtr; }

private:
  std::unique_ptr<DNXPoolingKernel<T>> kernelPtr;
  unsigned window;
};

// y = W x + b over every frame in one batched product.
template <typename T>
class DNXAffineKernel : public DNXParamKernel<T> {
public:
  explicit DNXAffineKernel(DNXAffineElement<T>& e) : DNXParamKernel<T>(e), element(&e) {}

  using DNXParamKernel<T>::forward;
  using DNXParamKernel<T>::backward;
  void forward(const DSequence<T>& x, DSequence<T>& y) override { element->forward(x, y); }
  void backward(DSequence<T>& x, const DSequence<T>& y) override { element->backward(x, y, this->overwriteInput); }
  bool separable() const override { return true; }
  bool writesOutput() const override { return true; }
  bool writesInputGradient() const override { return true; }
  void backwardParams(const DSequence<T>& x, const DSequence<T>& y) override { element->backwardParams(x, y); }

  DNXAffineElement<T>* element;
};

template <typename T>
class DNXLinearAffineBase : public DNXLinearLayer<T> {
public:
  DNXLinearAffineBase(DNXContext<T>& ctx, const std::string& name, const dnxns::AffineParam& p,
                      dnxns::Activation_Type type, unsigned output, unsigned nb);
  ~DNXLinearAffineBase() override { kernelPtr.reset(); }

  void init(const DNXFeaturesParam& shape) override {
    this->setInput(shape);
    initKernel();
  }
  void adaptOutput(const DNXFeaturesParam& shape) override {
    this->setOutput(shape);
    initKernel();
  }
  DNXKernel<T>& kernel() override { return *kernelPtr; }
  // Sizes the element for the current shapes; false when there is no output yet.
  virtual bool initKernel();

protected:
  std::unique_ptr<DNXAffineElement<T>> element;
  std::unique_ptr<DNXAffineKernel<T>> kernelPtr;
};

template <typename T>
class DNXLinearAffineLayer : public DNXLinearAffineBase<T> {
public:
  using DNXLinearAffineBase<T>::DNXLinearAffineBase;
};

}  // namespace dnxnet
