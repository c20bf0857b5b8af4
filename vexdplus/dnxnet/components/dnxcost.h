// Cost functions and the model's output stage. A cost function reduces the
// per-element cost terms of the model output against a target to the cost per
// sample (forward) and writes its gradient into the output's gradients
// (backward). The regression maps the network's last output to the model
// output: the identity, or a per-sample softmax.
#pragma once

#include <memory>

#include "dnxnet/common/dnxstructs.h"
#include "dnxnet/dnxnet_core.pb.h"

namespace dnxnet {

template <typename T>
class DNXContext;

template <typename T>
class DNXCostInterface {
public:
  virtual ~DNXCostInterface() {}
  virtual T forward(const DSequence<T>& output, const DSequence<T>& target) = 0;
  virtual void backward(const DSequence<T>& output, const DSequence<T>& target) = 0;
};

template <typename T>
class DNXCostFunction : public DNXCostInterface<T> {
public:
  explicit DNXCostFunction(dnxns::Process_CostFunction type);
  static std::unique_ptr<DNXCostFunction> create(dnxns::Process_CostFunction type) {
    return std::unique_ptr<DNXCostFunction>(new DNXCostFunction(type));
  }

  // The summed cost terms of every frame divided by the output's batch size;
  // a NaN total faults with "NAN cost value (cf=%d)".
  T forward(const DSequence<T>& output, const DSequence<T>& target) override { return findValue(output, target); }
  // The gradient of forward's value (multiclass cross-entropy: y - t, the
  // gradient with respect to the input of a softmax in front of it).
  void backward(const DSequence<T>& output, const DSequence<T>& target) override;

  T findValue(const DSequence<T>& output, const DSequence<T>& target) const;
  void findGradient(const DSequence<T>& output, const DSequence<T>& target, dnxns::Process_CostFunction type) const;

  dnxns::Process_CostFunction type;

private:
  vex::DeviceVector<T> partial;  // one sum per block; the total ends in element 0
};

template <typename T>
class DNXRegression {
public:
  explicit DNXRegression(dnxns::Process_RegressionType type) : type(type) {}
  virtual ~DNXRegression() {}
  // SOFTMAX: a softmax regression on ctx; anything else the identity.
  static std::unique_ptr<DNXRegression> create(DNXContext<T>& ctx, dnxns::Process_RegressionType type);

  virtual const DSequence<T>& forward(const DSequence<T>& input) { return input; }
  virtual void backward() {}

  dnxns::Process_RegressionType type;
};

template <typename T>
class DNXSoftmaxRegression : public DNXRegression<T> {
public:
  explicit DNXSoftmaxRegression(DNXContext<T>& ctx) : DNXRegression<T>(dnxns::Process::SOFTMAX), ctx(&ctx) {}
  // The softmax of every column of the input.
  const DSequence<T>& forward(const DSequence<T>& input) override;
  // Copies the output gradients into the input's gradients: the Jacobian of
  // the softmax is left to the cost's gradient (cross-entropy gives y - t).
  void backward() override;

private:
  DNXContext<T>* ctx;
  DSequence<T> input;   // view of the last forward's input
  DSequence<T> output;  // owned
};

}  // namespace dnxnet
