// The softmax classifier behind every deep-learning entry point: network,
// softmax regression, cost function and a byte-to-float input transformer,
// with its training, test, pretraining and prediction loops.
#pragma once

#include <memory>

#include "dnxnet/components/dnxtransform.h"
#include "dnxnet/data/dnxmemdata.h"
#include "dnxnet/data/dnxuserdata.h"
#include "dnxnet/process/dnxprocess.h"
#include "inc/vexhostmatrix.h"

namespace dnxnet {

template <typename T>
class DNXAbstractClassifier : public DNXSupervisedProcess<T> {
public:
  using DNXSupervisedProcess<T>::DNXSupervisedProcess;

  virtual DNXRegression<T>* rgr() = 0;
  virtual DNXDataTransformer<T, unsigned char>* tf() = 0;
  DSequence<T> const& forward(DSequence<T> const& x) override { return rgr()->forward(this->main()->forward(x)); }
  void backward(DSequence<T> const& y, DSequence<T> const& target) override;

  unsigned classes() const { return this->output().length; }
  void setMeanData(vex::HVector<float> const& mean) { tf()->setMeanData(mean); }
  DSequence<T> const& prepareData(vex::HostMatrix<unsigned char> const& X, DNXFeaturesParam const& features) {
    return tf()->transform(X, features);
  }

  // One step each; train returns the cost of the batch.
  float train(DNXMemoryData<unsigned char> const& batch);
  unsigned test(DNXMemoryData<unsigned char> const& batch, unsigned topN);
  void pretrain(DNXMemoryData<unsigned char> const& batch);

  // costs receives one value per iteration.
  void train(DNXUserData<unsigned char>& data, DNXUserData<unsigned char>& testData, unsigned batch,
             unsigned iterations, unsigned verbosity, unsigned topN, unsigned interval,
             vex::HVector<float> const& costs);
  // The top-n error rate over the whole data set.
  float test(DNXUserData<unsigned char>& data, unsigned batch, unsigned topN, unsigned verbosity);
  void pretrain(DNXUserData<unsigned char>& data, unsigned batch, unsigned iterations, unsigned interval,
                unsigned verbosity);
  // Class scores of the records of X, classes x records, into out.
  void predict(vex::HostMatrix<unsigned char> const& X, vex::HostMatrix<float> const& out,
               DNXFeaturesParam const& features);

private:
  vex::HVector<float> work{vex::MEM_HOST};
};

template <typename T>
class DNXSoftmaxClassifier : public DNXAbstractClassifier<T> {
public:
  DNXSoftmaxClassifier(DNXContext<T>& ctx, DNXProcessSchema<T> const& schema, unsigned start)
      : DNXAbstractClassifier<T>(ctx, start), schema(&schema) {}
  ~DNXSoftmaxClassifier() override {
    transformer.reset();
    costFunction.reset();
    regression.reset();
    network.reset();
  }

  void init(DNXFeaturesParam const& features, unsigned outputs) override;
  void createParams(bool initialize) override;
  dnxns::Optimizer const& optimizer() const override { return schema->message.optimizer(); }
  DNXCostFunction<T>* cfn() override { return costFunction.get(); }
  DNXEntity<T>* main() const override { return network.get(); }
  DNXRegression<T>* rgr() override { return regression.get(); }
  DNXDataTransformer<T, unsigned char>* tf() override { return transformer.get(); }

private:
  DNXProcessSchema<T> const* schema;
  std::unique_ptr<DNXEntity<T>> network;
  std::unique_ptr<DNXRegression<T>> regression;
  std::unique_ptr<DNXCostFunction<T>> costFunction;
  std::unique_ptr<DNXDataTransformer<T, unsigned char>> transformer;
};

}  // namespace dnxnet
