// Random modulation: y = x + eps * exp(s_u), a Gaussian perturbation of every
// value whose log standard deviation s is learnt per unit of the sample. The
// noise is drawn in every mode; with demo set it is drawn once and reused.
#pragma once

#include <memory>
#include <string>

#include "dnxnet/elements/dnxelement.h"

namespace dnxnet {

template <typename T>
class DNXRandModElement : public DNXParamFilterElement<T> {
public:
  // s is a 1 x L weight row; no bias.
  DNXRandModElement(DNXContext<T>& ctx, const std::string& name)
      : DNXParamFilterElement<T>(ctx, name, dnxns::LinearParam::default_instance(),
                                 dnxns::LinearParam::default_instance(), 0) {}

  static std::unique_ptr<DNXRandModElement> create(DNXContext<T>& ctx, const std::string& name, bool demo);

  // Log density of each drawn perturbation under its normal distribution.
  virtual const DSequence<T>& getLogProb() = 0;
};

template <typename T>
class DNXRandModImpl : public DNXRandModElement<T> {
public:
  DNXRandModImpl(DNXContext<T>& ctx, const std::string& name, bool demo);

  using DNXRandModElement<T>::forward;
  using DNXRandModElement<T>::backward;
  void initParams() override;
  DNXFeaturesParam init(const DNXFeaturesParam& input) override;
  void forward(const DSequence<T>& x, DSequence<T>& y) override;
  // The input gradient is the output gradient; s collects dy * eps * sigma.
  void backward(const DSequence<T>& x, const DSequence<T>& y) override;
  const DSequence<T>& getLogProb() override;

  bool demo;
  DSequence<T> noise;  // values: eps; gradients: scratch for the gradient of s
  DSequence<T> logProb;
  vex::DeviceVector<T> sigma;  // exp(s) of the last forward pass
};

}  // namespace dnxnet
