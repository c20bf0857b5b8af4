#include "dnxnet/process/dnxclassifier.h"

#include <cmath>

#include "dnxnet/data/dnxsampler.h"
#include "inc/vexexcept.h"

#define DNX_SRC_CLASSIFIER "vexdplus/dnxnet/process/dnxclassifier.cpp"

namespace dnxnet {

namespace {

// Sets a context mode for the length of a step, also when the step fails.
template <typename T>
class ModeScope {
public:
  ModeScope(DNXContext<T>& ctx, bool pretraining) : ctx(ctx) {
    if (pretraining)
      ctx.beginPretrain();
    else
      ctx.beginTraining();
  }
  ~ModeScope() { ctx.endTraining(); }

private:
  DNXContext<T>& ctx;
};

}  // namespace

template <typename T>
void DNXAbstractClassifier<T>::backward(DSequence<T> const& y, DSequence<T> const& target) {
  this->cfn()->backward(y, target);
  rgr()->backward();
  this->main()->backward();
}

template <typename T>
float DNXAbstractClassifier<T>::train(DNXMemoryData<unsigned char> const& batch) {
  ModeScope<T> mode(this->ctx(), false);
  DSequence<T> const& x = prepareData(batch.X(), batch.features);
  DSequence<T> const& target = this->vectorizeLabels(batch.y());
  DSequence<T> const& y = forward(x);
  backward(y, target);
  this->update();
  return this->cost(y, target);
}

template <typename T>
void DNXAbstractClassifier<T>::pretrain(DNXMemoryData<unsigned char> const& batch) {
  ModeScope<T> mode(this->ctx(), true);
  forward(prepareData(batch.X(), batch.features));
  this->update();
}

template <typename T>
unsigned DNXAbstractClassifier<T>::test(DNXMemoryData<unsigned char> const& batch, unsigned topN) {
  if (topN == 0) topN = 1;
  DSequence<T> const& y = forward(prepareData(batch.X(), batch.features));
  __vexSafeCall(cudaDeviceSynchronize(), DNX_SRC_CLASSIFIER, __LINE__);
  unsigned const classes = y.features, n = y.batch;
  work.alloc(size_t(classes) * n);
  __vexSafeCall(cudaMemcpy(work.data, y.frameData(SC_VALUE), sizeof(float) * classes * n, cudaMemcpyDeviceToHost),
                DNX_SRC_CLASSIFIER, __LINE__);
  vex::HVector<unsigned> const& labels = batch.y();
  unsigned errors = 0;
  for (unsigned s = 0; s < n; ++s) {
    unsigned const label = labels.data[s];
    if (label >= classes) vex::fault("Reference label value (%u) exceeds class range", label);
    float const* const scores = work.data + size_t(s) * classes;
    float const ref = scores[label];
    unsigned greater = 0, equal = 0;
    for (unsigned c = 0; c < classes; ++c) {
      float const v = scores[c];
      if (!std::isfinite(v)) vex::fault("Invalid NAN prediction output");
      greater += v > ref;
      equal += v == ref;
    }
    errors += topN < 1 + greater || equal == classes;
  }
  return errors;
}

template <typename T>
void DNXAbstractClassifier<T>::train(DNXUserData<unsigned char>& data, DNXUserData<unsigned char>& testData,
                                     unsigned batch, unsigned iterations, unsigned verbosity, unsigned topN,
                                     unsigned interval, vex::HVector<float> const& costs) {
  if (interval == 0) interval = 1000;
  auto trainer = DNXMultipassSampler<unsigned char>::create(this->ctx().eng(), data, batch);
  auto tester = DNXMultipassSampler<unsigned char>::create(this->ctx().eng(), testData, batch);
  DNXOptimizer<T>* const opt = this->ctx().opt();
  unsigned const start = this->start();
  for (unsigned k = 0; k < iterations; ++k) {
    unsigned const j = start + 1 + k;
    if (verbosity > 1) vex::printf(".");
    vex::checkUserInterrupt();
    bool const report = j % interval == 0;
    if (report) vex::printf("\n");
    opt->setVerbose(report && verbosity >= 2 ? gVerbose : false);
    costs.data[k] = train(trainer->nextBatch());
    if (report) {
      DNXMemoryData<unsigned char> const& probe = tester->nextBatch();
      unsigned const e = test(probe, topN);
      float const rate = float(e) / float(probe.count());
      vex::printf("training @iter %u, cost %g, accuracy %g%%\n", j, double(costs.data[k]), (1 - double(rate)) * 100);
    }
  }
}

template <typename T>
float DNXAbstractClassifier<T>::test(DNXUserData<unsigned char>& data, unsigned batch, unsigned topN,
                                     unsigned verbosity) {
  auto sampler = DNXSinglePassSampler<unsigned char>::create(data, batch);
  unsigned long long total = 0, errors = 0;
  while (sampler->hasNextBatch()) {
    if (verbosity > 1) vex::printf(".");
    vex::checkUserInterrupt();
    DNXMemoryData<unsigned char> const& b = sampler->nextBatch();
    total += b.count();
    errors += test(b, topN);
  }
  if (verbosity > 1) vex::printf("\n");
  return float(errors) / float(total);
}

template <typename T>
void DNXAbstractClassifier<T>::pretrain(DNXUserData<unsigned char>& data, unsigned batch, unsigned iterations,
                                        unsigned interval, unsigned verbosity) {
  if (interval == 0) interval = iterations;
  auto sampler = DNXMultipassSampler<unsigned char>::create(this->ctx().eng(), data, batch);
  DNXOptimizer<T>* const opt = this->ctx().opt();
  for (unsigned i = 1; i <= iterations; ++i) {
    bool const mark = verbosity > 1 && interval != 0 && i % interval == 0;
    opt->setVerbose(mark);
    if (mark) vex::printf(".");
    vex::checkUserInterrupt();
    pretrain(sampler->nextBatch());
  }
  if (verbosity > 1) vex::printf("\n");
}

template <typename T>
void DNXAbstractClassifier<T>::predict(vex::HostMatrix<unsigned char> const& X, vex::HostMatrix<float> const& out,
                                       DNXFeaturesParam const& features) {
  DSequence<T> const& y = forward(prepareData(X, features));
  __vexSafeCall(cudaDeviceSynchronize(), DNX_SRC_CLASSIFIER, __LINE__);
  size_t const n = size_t(y.features) * X.cols;
  cudaMemcpyKind const kind = out.data.type == vex::MEM_DEVICE ? cudaMemcpyDeviceToDevice : cudaMemcpyDeviceToHost;
  __vexSafeCall(cudaMemcpy(out.data.data, y.frameData(SC_VALUE), sizeof(float) * n, kind), DNX_SRC_CLASSIFIER,
                __LINE__);
}

template <typename T>
void DNXSoftmaxClassifier<T>::init(DNXFeaturesParam const& features, unsigned outputs) {
  if (schema->message.regression() != dnxns::Process::SOFTMAX)
    vex::fault("the model must be defined with softmax classification");
  network = createNetwork(this->ctx(), *schema);
  this->initMain(features, outputs);
  if (network->output().length <= 1) vex::fault("the network has invalid trivial output");
  this->setPolicy(schema->message.policy());
}

// A softmax classifier without a cost function would zero every gradient and
// never learn: it is refused.
template <typename T>
void DNXSoftmaxClassifier<T>::createParams(bool initialize) {
  DNXAbstractProcess<T>::createParams(initialize);
  dnxns::Process const& m = schema->message;
  if (m.cost() == dnxns::Process::NONE) vex::fault("the softmax classifier needs a cost function in the model");
  costFunction = DNXCostFunction<T>::create(m.cost());
  regression = DNXRegression<T>::create(this->ctx(), dnxns::Process::SOFTMAX);
  transformer = std::make_unique<DNXDataTransformer<T, unsigned char>>(this->ctx(), this->input(), m.data_transform(),
                                                                       m.has_data_transform());
}

template class DNXAbstractClassifier<float>;
template class DNXSoftmaxClassifier<float>;

}  // namespace dnxnet
