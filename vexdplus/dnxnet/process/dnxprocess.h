// A process owns one model's network and drives it: sizes it from the
// description, creates the parameters and the optimizer, runs steps with
// gradient clipping, turns labels into one-hot targets, and moves the
// parameters in and out of the binary parameter format.
#pragma once

#include <iosfwd>
#include <memory>
#include <string>
#include <vector>

#include "dnxnet/components/dnxactivation.h"
#include "dnxnet/components/dnxcost.h"
#include "dnxnet/dnxprocessschema.h"
#include "dnxnet/entities/dnxentity.h"
#include "dnxnet/process/dnxvisitors.h"

namespace dnxnet {

template <typename T>
class DNXAbstractProcess : public DNXNode<T> {
public:
  DNXAbstractProcess(DNXContext<T>& ctx, unsigned start)
      : context(&ctx), startIteration(start), leakyReluCoeff(DNXActivation<T>::defaultLeakyReluCoeff) {}

  virtual void init(const DNXFeaturesParam& features, unsigned outputs) = 0;
  virtual const DSequence<T>& forward(const DSequence<T>& input) = 0;
  virtual void update() = 0;
  virtual const DNXFeaturesParam& input() const = 0;
  virtual const DNXFeaturesParam& output() const = 0;
  // Allocates every parameter (with initial values when initialize) and
  // creates the optimizer.
  virtual void createParams(bool initialize);
  virtual const dnxns::Optimizer& optimizer() const = 0;

  DNXContext<T>& ctx() const { return *context; }
  unsigned start() const { return startIteration; }
  DNXStatHeader& stat() { return replacement ? *replacement : static_cast<DNXStatHeader&>(header); }
  const DNXStatHeader& stat() const { return replacement ? *replacement : static_cast<const DNXStatHeader&>(header); }
  void setStatHeader(std::unique_ptr<DNXStatHeader>&& h) { replacement = std::move(h); }
  const std::vector<std::string>& paramNames() const { return names; }
  // The policy's leaky-ReLU slope (the default one when it names none) is
  // this model's own: useOwnPolicy puts it in force before the network runs,
  // whatever another model set since.
  void setPolicy(const dnxns::Policy& policy);
  void useOwnPolicy() const;
  void setLearningRate(float rate);
  void update(DNXEntity<T>& entity);

  // The storage length in floats: the header's four words and the elements.
  unsigned paramLength() const { return 4 + stat().total; }
  void findParamInfo(const std::string& name, DNXParamInfo& info);
  // Faults naming the first layer whose values or optimizer states are not
  // all finite: the run (what) diverged after iteration last, checked finite,
  // and by iteration now.
  void checkFinite(const char* what, unsigned last, unsigned now);
  void writeParams(std::ostream& os);
  void readParams(std::istream& is);
  bool readParams(const std::string& name, HSequence<T>& sequence);
  bool writeParams(const std::string& name, const HSequence<T>& sequence);
  void save(const std::string& path);
  void resume(const std::string& path);

protected:
  std::vector<std::string> names;

private:
  DNXContext<T>* context;
  unsigned startIteration;
  float leakyReluCoeff;
  DNXStatHeaderDef header;
  std::unique_ptr<DNXStatHeader> replacement;
};

template <typename T>
class DNXSupervisedProcess : public DNXAbstractProcess<T> {
public:
  DNXSupervisedProcess(DNXContext<T>& ctx, unsigned start);

  virtual void backward(const DSequence<T>& output, const DSequence<T>& target) = 0;
  virtual DNXCostFunction<T>* cfn() = 0;
  virtual DNXEntity<T>* main() const = 0;

  bool traverse(DNXVisitor<T>& visitor) override { return main()->traverse(visitor); }
  const DSequence<T>& forward(const DSequence<T>& input) override {
    this->useOwnPolicy();
    return main()->forward(input);
  }
  // One optimizer step; with clip_gradient above 0 a per-sample gradient norm
  // above it scales this step's learning rate down.
  void update() override;
  const DNXFeaturesParam& input() const override { return main()->input(); }
  const DNXFeaturesParam& output() const override { return main()->output(); }

  // Sizes the network, names and counts the parameters.
  void initMain(const DNXFeaturesParam& features, unsigned outputs);
  // One-hot targets of the labels (classes = output length); a label not
  // below classes faults.
  const DSequence<T>& vectorizeLabels(const vex::HVector<unsigned>& labels);
  float cost(const DSequence<T>& output, const DSequence<T>& target) { return cfn()->forward(output, target); }

private:
  vex::DeviceVector<unsigned> labels;
  DSequence<T> target;
};

// A supervised process of numeric or softmax regression; no entry point builds it.
template <typename T>
class DNXNumericProcess : public DNXSupervisedProcess<T> {
public:
  DNXNumericProcess(DNXContext<T>& ctx, const DNXProcessSchema<T>& schema, unsigned start)
      : DNXSupervisedProcess<T>(ctx, start), schema(&schema) {}
  ~DNXNumericProcess() override {
    costFunction.reset();
    regression.reset();
    network.reset();
  }

  void init(const DNXFeaturesParam& features, unsigned outputs) override;
  const DSequence<T>& forward(const DSequence<T>& input) override {
    this->useOwnPolicy();
    return regression->forward(network->forward(input));
  }
  void createParams(bool initialize) override;
  const dnxns::Optimizer& optimizer() const override;
  void backward(const DSequence<T>& output, const DSequence<T>& target) override;
  DNXCostFunction<T>* cfn() override { return costFunction.get(); }
  DNXEntity<T>* main() const override { return network.get(); }
  DNXRegression<T>* rgr() const { return regression.get(); }

private:
  const DNXProcessSchema<T>* schema;
  std::unique_ptr<DNXEntity<T>> network;
  std::unique_ptr<DNXRegression<T>> regression;
  std::unique_ptr<DNXCostFunction<T>> costFunction;
};

// The network described by the schema; faults when it names none.
template <typename T>
std::unique_ptr<DNXEntity<T>> createNetwork(DNXContext<T>& ctx, const DNXProcessSchema<T>& schema);

}  // namespace dnxnet
