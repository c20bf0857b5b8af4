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
  const DSequence<T>& forward(const DSequence<T>& x) override {
    this->useOwnPolicy();
    return rgr()->forward(this->main()->forward(x));
  }
  void backward(const DSequence<T>& y, const DSequence<T>& target) override;

  unsigned classes() const { return this->output().length; }
  void setMeanData(const vex::HVector<float>& mean) { tf()->setMeanData(mean); }
  const DSequence<T>& prepareData(const vex::HostMatrix<unsigned char>& X, const DNXFeaturesParam& features) {
    return tf()->transform(X, features);
  }

  // What scoring a batch found: the errors among the samples whose scores
  // are all finite, the samples with a score that is not, and the first of
  // them (counted from 0) with the layer whose output for it was the first
  // not finite (null when none was: the softmax).
  struct Score {
    unsigned errors = 0;
    unsigned nonFinite = 0;
    unsigned first = 0;
    const DNXEntity<T>* layer = nullptr;
  };

  // One step each; train returns the cost of the batch. test faults on a
  // score that is not finite ("Invalid NAN prediction output"); score
  // counts such samples instead.
  float train(const DNXMemoryData<unsigned char>& batch);
  unsigned test(const DNXMemoryData<unsigned char>& batch, unsigned topN);
  Score score(const DNXMemoryData<unsigned char>& batch, unsigned topN);
  void pretrain(const DNXMemoryData<unsigned char>& batch);

  // costs receives one value per iteration. A test batch with scores that
  // are not finite is reported with an accuracy of NaN, and a warning the
  // first time, and training goes on.
  void train(DNXUserData<unsigned char>& data, DNXUserData<unsigned char>& testData, unsigned batch,
             unsigned iterations, unsigned verbosity, unsigned topN, unsigned interval,
             const vex::HVector<float>& costs);
  // The top-n error rate over the whole data set; NaN, with a warning, when
  // any sample's scores are not finite.
  float test(DNXUserData<unsigned char>& data, unsigned batch, unsigned topN, unsigned verbosity);
  void pretrain(DNXUserData<unsigned char>& data, unsigned batch, unsigned iterations, unsigned interval,
                unsigned verbosity);
  // Class scores of the records of X, classes x records, into out; the
  // records pass the network 256 to 1,024 at a time (more for a narrower
  // net; 256 for one that reads its batch as time steps), each time after a
  // poll for an interrupt.
  void predict(const vex::HostMatrix<unsigned char>& X, const vex::HostMatrix<float>& out,
               const DNXFeaturesParam& features);

private:
  // After a forward pass of n samples: the first layer whose output holds
  // a value that is not finite for sample s (for any sample, in a net that
  // reads its batch as time steps); null when none does.
  const DNXEntity<T>* nonFiniteLayer(unsigned s, unsigned n);

  vex::HVector<float> work{vex::MEM_HOST};
  vex::HVector<float> probe{vex::MEM_HOST};
};

template <typename T>
class DNXSoftmaxClassifier : public DNXAbstractClassifier<T> {
public:
  // Refuses a description that no call could train (the optimizer's
  // settings, a cost that needs targets of -1 and 1) before anything is built.
  DNXSoftmaxClassifier(DNXContext<T>& ctx, const DNXProcessSchema<T>& schema, unsigned start);
  ~DNXSoftmaxClassifier() override {
    transformer.reset();
    costFunction.reset();
    regression.reset();
    network.reset();
  }

  void init(const DNXFeaturesParam& features, unsigned outputs) override;
  void createParams(bool initialize) override;
  const dnxns::Optimizer& optimizer() const override { return schema->message.optimizer(); }
  DNXCostFunction<T>* cfn() override { return costFunction.get(); }
  DNXEntity<T>* main() const override { return network.get(); }
  DNXRegression<T>* rgr() override { return regression.get(); }
  DNXDataTransformer<T, unsigned char>* tf() override { return transformer.get(); }

private:
  const DNXProcessSchema<T>* schema;
  DNXFeaturesParam samples;  // the records' shape, before any crop
  std::unique_ptr<DNXEntity<T>> network;
  std::unique_ptr<DNXRegression<T>> regression;
  std::unique_ptr<DNXCostFunction<T>> costFunction;
  std::unique_ptr<DNXDataTransformer<T, unsigned char>> transformer;
};

}  // namespace dnxnet
