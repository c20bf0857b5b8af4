// Layer-wise pretraining of a fully connected layer without labels: a
// denoising auto-encoder (masked or Gaussian corruption) or a restricted
// Boltzmann machine by contrastive divergence. Both decode with the layer's
// own weights transposed and the element's second bias (tied weights).
#pragma once

#include <memory>

#include "dnxnet/components/dnxcost.h"
#include "dnxnet/entities/dnxlayer.h"

namespace dnxnet {

// Maps the tied layer's output back to its input through W^T and bias2.
template <typename T>
class DNXLoopbackKernel : public DNXKernel<T> {
public:
  DNXLoopbackKernel(DNXContext<T>& ctx, const std::string& name, DNXParamElement<T>& element)
      : DNXKernel<T>(ctx, name), element(element) {}

  using DNXKernel<T>::forward;
  using DNXKernel<T>::backward;
  void forward(const vexlas::DenseMatrix<T>& X, const vexlas::DenseMatrix<T>& Y) override;
  void backward(const vexlas::DenseMatrix<T>& X, const vexlas::DenseMatrix<T>& dX, const vexlas::DenseMatrix<T>& Y,
                const vexlas::DenseMatrix<T>& dY) override;

  DNXParamElement<T>& element;
};

template <typename T>
class DNXLoopbackLayer : public DNXLinearLayer<T> {
public:
  DNXLoopbackLayer(DNXLayer<T>& layer, DNXParamElement<T>& element)
      : DNXLinearLayer<T>(*element.ctx, layer.name() + "::__loopback__", dnxns::Activation_Type_SIGMOID),
        tiedLayer(layer),
        kernelPtr(std::make_unique<DNXLoopbackKernel<T>>(*element.ctx, this->name(), element)) {}

  // Ignores shape: maps the tied layer's output shape back to its input shape.
  void init(const DNXFeaturesParam& shape) override;
  DNXKernel<T>& kernel() override { return *kernelPtr; }

  DNXLayer<T>& tiedLayer;

private:
  std::unique_ptr<DNXLoopbackKernel<T>> kernelPtr;
};

template <typename T>
class DNXPretrainer {
public:
  virtual ~DNXPretrainer() {}
  virtual void init() = 0;
  virtual void run(const DSequence<T>& x) = 0;
  virtual const DNXActivation<T>* activation() const = 0;
};

// Also the pretrainer of a layer without an encoder: it does nothing.
template <typename T>
class DNXBasePretrainer : public DNXPretrainer<T> {
public:
  DNXBasePretrainer(DNXLayer<T>& layer, DNXParamElement<T>& element)
      : layer(layer),
        element(element),
        ctx(element.ctx),
        loopback(std::make_unique<DNXLoopbackLayer<T>>(layer, element)) {}

  void init() override { loopback->init(layer.output()); }
  void run(const DSequence<T>&) override {}
  const DNXActivation<T>* activation() const override { return &loopback->activation(); }

protected:
  DNXLayer<T>& layer;
  DNXParamElement<T>& element;
  DNXContext<T>* ctx;
  std::unique_ptr<DNXLoopbackLayer<T>> loopback;
};

template <typename T>
class DNXBaseAutoEncoder : public DNXBasePretrainer<T> {
public:
  DNXBaseAutoEncoder(DNXLayer<T>& layer, DNXParamElement<T>& element)
      : DNXBasePretrainer<T>(layer, element),
        costFunction(DNXCostFunction<T>::create(dnxns::Process_CostFunction_MEAN_SQ_ERROR)) {}

  void run(const DSequence<T>& x) override;
  virtual void generateNoise(const DSequence<T>& dst, const DSequence<T>& src) = 0;

protected:
  std::unique_ptr<DNXCostFunction<T>> costFunction;
  DSequence<T> corrupted;
};

template <typename T>
class DNXMaskedAutoEncoder : public DNXBaseAutoEncoder<T> {
public:
  DNXMaskedAutoEncoder(DNXLayer<T>& layer, DNXParamElement<T>& element, float maskRate)
      : DNXBaseAutoEncoder<T>(layer, element), maskRate(maskRate) {}
  void generateNoise(const DSequence<T>& dst, const DSequence<T>& src) override {
    this->ctx->noise().generateBernoulliNoise(dst, src, maskRate);
  }
  float maskRate;
};

template <typename T>
class DNXGaussianAutoEncoder : public DNXBaseAutoEncoder<T> {
public:
  DNXGaussianAutoEncoder(DNXLayer<T>& layer, DNXParamElement<T>& element, float noiseScale)
      : DNXBaseAutoEncoder<T>(layer, element), noiseScale(noiseScale) {}
  void generateNoise(const DSequence<T>& dst, const DSequence<T>& src) override {
    this->ctx->noise().generateGaussianNoise(dst, src, noiseScale);
  }
  float noiseScale;
};

template <typename T>
class DNXRestrictedBoltzmannMachine : public DNXBasePretrainer<T> {
public:
  DNXRestrictedBoltzmannMachine(DNXLayer<T>& layer, DNXParamElement<T>& element, unsigned cdSteps)
      : DNXBasePretrainer<T>(layer, element), cdSteps(cdSteps) {}

  void run(const DSequence<T>& x) override;
  // dW += (1/B) sum over frames of (negHidden negVisible^T - posHidden posVisible^T).
  void findWeightGradient(const vexlas::DenseMatrix<T>& dW, const DSequence<T>& posHidden,
                          const DSequence<T>& negHidden, const DSequence<T>& posVisible,
                          const DSequence<T>& negVisible);
  // gradient += (1/B) (row sums of negative - row sums of positive), the same
  // sign and scale as the weight gradient.
  void findBiasGradient(const vex::DeviceVector<T>& gradient, const DSequence<T>& positive,
                        const DSequence<T>& negative);

  unsigned cdSteps;

private:
  DSequence<T> positiveHidden;
};

template <typename T>
class DNXPretrainerFactory {
public:
  explicit DNXPretrainerFactory(const dnxns::PretrainParam& p) : param(&p) {}
  virtual ~DNXPretrainerFactory() {}

  std::unique_ptr<DNXPretrainer<T>> create(DNXLayer<T>& layer, DNXParamElement<T>& element) const;
  // Bias vectors of the layer's element: 2 with an encoder (the decoder's
  // bias), else 1 when the description has biases, else 0.
  static unsigned tail(const dnxns::FullyConnectedLayer& m);

  const dnxns::PretrainParam* param;
};

}  // namespace dnxnet
