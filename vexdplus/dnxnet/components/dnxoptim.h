// Optimizers: turn the gradient of every trainable parameter into a step on
// its values (gradient descent with momentum, AdaGrad, RMSProp, Adam), with
// optional L1 and L2 regularisation of the gradient and a larger learning
// rate for biases. One fused kernel per parameter and step.
#pragma once

#include <cstdint>
#include <memory>

#include "dnxnet/common/dnxparams.h"
#include "dnxnet/dnxnet_core.pb.h"
#include "inc/vexvectors.h"

namespace dnxnet {

template <typename T>
class DNXContext;

template <typename T>
class DNXOptimizer {
public:
  virtual ~DNXOptimizer() {}
  DNXOptimizer(const DNXOptimizer&) = delete;
  DNXOptimizer& operator=(const DNXOptimizer&) = delete;

  // The optimizer of the description's method (none: gradient descent),
  // resuming after start iterations. Invalid settings fault before any
  // device constant of the optimizer in use is touched.
  static std::unique_ptr<DNXOptimizer> create(DNXContext<T>& ctx, const dnxns::Optimizer& desc, uint32_t start);
  // Faults on settings no optimizer can run with: a momentum, or Adam's
  // beta1 or beta2, outside [0, 1) once unset ones take their defaults.
  static void validate(const dnxns::Optimizer& desc);

  // One step of one parameter; its own gradient buffer is left unchanged.
  void update(const DNXParameter<T>& parameter, bool isBias);
  // Ends a training step, after every parameter of the model was updated.
  virtual void endStep() {}

  float learningRate() const { return rate; }
  // rate <= 0 is ignored.
  void setLearningRate(float rate);
  void setVerbose(bool flag) { verbose = flag; }
  float clipGradient() const { return clip; }
  float l1_loss() const { return l1 * rate; }
  float l2_loss() const { return l2 * rate; }

protected:
  DNXOptimizer(DNXContext<T>& ctx, const dnxns::Optimizer& desc, float momentum, float epsilon);
  // The method's step on n-element device vectors.
  virtual void _update(const vex::DeviceVector<T>& value, const vex::DeviceVector<T>& gradient,
                       const vex::DeviceVector<T>& state1, const vex::DeviceVector<T>& state2, bool isBias) = 0;
  // Writes the settings the kernels read (process-wide device constants).
  virtual void install() const;
  void synchronize() const;

  DNXContext<T>* ctx;
  float rate;
  float biasFactor;
  float momentum;
  float epsilon;
  float clip;
  float l1;
  float l2;
  bool regularize;
  bool verbose = false;
  vex::DeviceVector<T> work;  // the regularised gradient
};

template <typename T>
class GradientDescent : public DNXOptimizer<T> {
public:
  GradientDescent(DNXContext<T>& ctx, const dnxns::Optimizer& desc, float momentum);

protected:
  void _update(const vex::DeviceVector<T>& value, const vex::DeviceVector<T>& gradient,
               const vex::DeviceVector<T>& state1, const vex::DeviceVector<T>& state2, bool isBias) override;
  unsigned long cap = 0;
};

template <typename T>
class AdaGrad : public DNXOptimizer<T> {
public:
  AdaGrad(DNXContext<T>& ctx, const dnxns::Optimizer& desc);

protected:
  void _update(const vex::DeviceVector<T>& value, const vex::DeviceVector<T>& gradient,
               const vex::DeviceVector<T>& state1, const vex::DeviceVector<T>& state2, bool isBias) override;
  unsigned long cap = 0;
};

template <typename T>
class RMSProp : public DNXOptimizer<T> {
public:
  RMSProp(DNXContext<T>& ctx, const dnxns::Optimizer& desc);

protected:
  void _update(const vex::DeviceVector<T>& value, const vex::DeviceVector<T>& gradient,
               const vex::DeviceVector<T>& state1, const vex::DeviceVector<T>& state2, bool isBias) override;
  unsigned long cap = 0;
};

// Adam's bias corrections use beta^(s + 1) in training step s (counted from
// 0 over the whole training, resumed runs included): the powers advance once
// per step (endStep), not once per parameter.
template <typename T>
class Adam : public DNXOptimizer<T> {
public:
  Adam(DNXContext<T>& ctx, const dnxns::Optimizer& desc, uint32_t start);
  void endStep() override;

  float beta1;
  float beta2;
  float beta1Power;
  float beta2Power;

protected:
  void _update(const vex::DeviceVector<T>& value, const vex::DeviceVector<T>& gradient,
               const vex::DeviceVector<T>& state1, const vex::DeviceVector<T>& state2, bool isBias) override;
  void install() const override;
  unsigned long cap = 0;
};

}  // namespace dnxnet
