// A process owns one model's network and drives it: sizes it from the
// description, creates the parameters and the optimizer, runs steps with
// gradient clipping, turns labels into one-hot targets, and moves the
// parameters in and out of the binary parameter format.
#pragma once

#include <iosfwd>
#include <memory>
#include <string>
#include <vector>

#include "dnxnet/components/dnxcost.h"
#include "dnxnet/dnxprocessschema.h"
#include "dnxnet/entities/dnxentity.h"
#include "dnxnet/process/dnxvisitors.h"

namespace dnxnet {

template <typename T>
class DNXAbstractProcess : public DNXNode<T> {
public:
  DNXAbstractProcess(DNXContext<T>& ctx, unsigned start) : context(&ctx), startIteration(start) {}

  virtual void init(DNXFeaturesParam const& features, unsigned outputs) = 0;
  virtual DSequence<T> const& forward(DSequence<T> const& input) = 0;
  virtual void update() = 0;
  virtual DNXFeaturesParam const& input() const = 0;
  virtual DNXFeaturesParam const& output() const = 0;
  // Allocates every parameter (with initial values when initialize) and
  // creates the optimizer.
  virtual void createParams(bool initialize);
  virtual dnxns::Optimizer const& optimizer() const = 0;

  DNXContext<T>& ctx() const { return *context; }
  unsigned start() const { return startIteration; }
  DNXStatHeader& stat() { return replacement ? *replacement : static_cast<DNXStatHeader&>(header); }
  DNXStatHeader const& stat() const {
    return replacement ? *replacement : static_cast<DNXStatHeader const&>(header);
  }
  void setStatHeader(std::unique_ptr<DNXStatHeader>&& h) { replacement = std::move(h); }
  std::vector<std::string> const& paramNames() const { return names; }
  void setPolicy(dnxns::Policy const& policy);
  void setLearningRate(float rate);
  void update(DNXEntity<T>& entity);

  // The storage length in floats: the header's four words and the elements.
  unsigned paramLength() const { return 4 + stat().total; }
  void findParamInfo(std::string const& name, DNXParamInfo& info);
  void writeParams(std::ostream& os);
  void readParams(std::istream& is);
  bool readParams(std::string const& name, HSequence<T>& sequence);
  bool writeParams(std::string const& name, HSequence<T> const& sequence);
  void save(std::string const& path);
  void resume(std::string const& path);

protected:
  std::vector<std::string> names;

private:
  DNXContext<T>* context;
  unsigned startIteration;
  DNXStatHeaderDef header;
  std::unique_ptr<DNXStatHeader> replacement;
};

template <typename T>
class DNXSupervisedProcess : public DNXAbstractProcess<T> {
public:
  DNXSupervisedProcess(DNXContext<T>& ctx, unsigned start);

  virtual void backward(DSequence<T> const& output, DSequence<T> const& target) = 0;
  virtual DNXCostFunction<T>* cfn() = 0;
  virtual DNXEntity<T>* main() const = 0;

  bool traverse(DNXVisitor<T>& visitor) override { return main()->traverse(visitor); }
  DSequence<T> const& forward(DSequence<T> const& input) override { return main()->forward(input); }
  // One optimizer step; with clip_gradient above 0 a per-sample gradient norm
  // above it scales this step's learning rate down.
  void update() override;
  DNXFeaturesParam const& input() const override { return main()->input(); }
  DNXFeaturesParam const& output() const override { return main()->output(); }

  // Sizes the network, names and counts the parameters.
  void initMain(DNXFeaturesParam const& features, unsigned outputs);
  // One-hot targets of the labels (classes = output length); a label not
  // below classes leaves its column zero.
  DSequence<T> const& vectorizeLabels(vex::HVector<unsigned> const& labels);
  float cost(DSequence<T> const& output, DSequence<T> const& target) { return cfn()->forward(output, target); }

private:
  vex::DeviceVector<unsigned> labels;
  DSequence<T> target;
};

// A supervised process of numeric or softmax regression; no entry point builds it.
template <typename T>
class DNXNumericProcess : public DNXSupervisedProcess<T> {
public:
  DNXNumericProcess(DNXContext<T>& ctx, DNXProcessSchema<T> const& schema, unsigned start)
      : DNXSupervisedProcess<T>(ctx, start), schema(&schema) {}
  ~DNXNumericProcess() override {
    costFunction.reset();
    regression.reset();
    network.reset();
  }

  void init(DNXFeaturesParam const& features, unsigned outputs) override;
  DSequence<T> const& forward(DSequence<T> const& input) override {
    return regression->forward(network->forward(input));
  }
  void createParams(bool initialize) override;
  dnxns::Optimizer const& optimizer() const override;
  void backward(DSequence<T> const& output, DSequence<T> const& target) override;
  DNXCostFunction<T>* cfn() override { return costFunction.get(); }
  DNXEntity<T>* main() const override { return network.get(); }
  DNXRegression<T>* rgr() const { return regression.get(); }

private:
  DNXProcessSchema<T> const* schema;
  std::unique_ptr<DNXEntity<T>> network;
  std::unique_ptr<DNXRegression<T>> regression;
  std::unique_ptr<DNXCostFunction<T>> costFunction;
};

// The network described by the schema; faults when it names none.
template <typename T>
std::unique_ptr<DNXEntity<T>> createNetwork(DNXContext<T>& ctx, DNXProcessSchema<T> const& schema);

}  // namespace dnxnet
