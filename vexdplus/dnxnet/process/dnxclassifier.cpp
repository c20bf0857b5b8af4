#include "dnxnet/process/dnxclassifier.h"

#include <algorithm>
#include <cmath>

#include "dnxnet/common/dnxlaunch.h"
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

// Iterations between two checks that the storage is finite: each check reads
// every parameter and optimizer state back, about what one update writes.
constexpr unsigned DIVERGENCE_CHECK = 100;

// Samples scored per forward pass of a prediction. Every sequence of the
// network is sized for its batch: all samples at once would allocate and
// clear gigabytes that no cache holds (10,000 images through a small
// convolutional net take about 2 GB), where a few hundred samples reuse the
// same buffers from pass to pass and still give every product rows enough.
// A narrow net takes up to PREDICT_MOST samples a pass, as many as keep its
// widest sequence within PREDICT_FLOATS values: fewer passes, each waking
// the workers fewer times (an MLP 784-256-10 scores 10,000 images in about
// 0.7 of the time at 1,024 a pass than at 256 on 4 cores, where a
// convolutional net whose first layer writes 12,544 values a sample gains
// nothing and needs twice the memory). A net that reads its batch as time
// steps keeps passes of PREDICT_BATCH: they are its sequences, and a
// sample's scores depend on the samples before it in its pass.
constexpr unsigned long PREDICT_BATCH = 256;
constexpr unsigned long PREDICT_MOST = 1024;
constexpr unsigned long PREDICT_FLOATS = 1ul << 20;

}  // namespace

template <typename T>
void DNXAbstractClassifier<T>::backward(const DSequence<T>& y, const DSequence<T>& target) {
  this->cfn()->backward(y, target);
  rgr()->backward();
  this->main()->backward();
}

// Without a cost function every gradient would be zero and the model would
// never learn: training refuses it (prediction and pretraining need none).
template <typename T>
float DNXAbstractClassifier<T>::train(const DNXMemoryData<unsigned char>& batch) {
  if (this->cfn()->type == dnxns::Process::NONE)
    vex::fault("the softmax classifier needs a cost function in the model");
  ModeScope<T> mode(this->ctx(), false);
  const DSequence<T>& x = prepareData(batch.X(), batch.features);
  const DSequence<T>& target = this->vectorizeLabels(batch.y());
  const DSequence<T>& y = forward(x);
  backward(y, target);
  this->update();
  return this->cost(y, target);
}

template <typename T>
void DNXAbstractClassifier<T>::pretrain(const DNXMemoryData<unsigned char>& batch) {
  ModeScope<T> mode(this->ctx(), true);
  forward(prepareData(batch.X(), batch.features));
  this->update();
}

template <typename T>
unsigned DNXAbstractClassifier<T>::test(const DNXMemoryData<unsigned char>& batch, unsigned topN) {
  if (topN == 0) topN = 1;
  const DSequence<T>& y = forward(prepareData(batch.X(), batch.features));
  dnxnet::synchronize(DNX_SRC_CLASSIFIER, __LINE__);
  const unsigned classes = y.features, n = y.batch;
  work.alloc(size_t(classes) * n);
  __vexSafeCall(cudaMemcpy(work.data, y.frameData(SC_VALUE), sizeof(float) * classes * n, cudaMemcpyDeviceToHost),
                DNX_SRC_CLASSIFIER, __LINE__);
  const vex::HVector<unsigned>& labels = batch.y();
  unsigned errors = 0;
  for (unsigned s = 0; s < n; ++s) {
    const unsigned label = labels.data[s];
    if (label >= classes) vex::fault("Reference label value (%u) exceeds class range", label);
    const float* const scores = work.data + size_t(s) * classes;
    const float ref = scores[label];
    unsigned greater = 0, equal = 0;
    for (unsigned c = 0; c < classes; ++c) {
      const float v = scores[c];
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
                                     unsigned interval, const vex::HVector<float>& costs) {
  if (interval == 0) interval = 1000;
  auto trainer = DNXMultipassSampler<unsigned char>::create(this->ctx().eng(), data, batch);
  auto tester = DNXMultipassSampler<unsigned char>::create(this->ctx().eng(), testData, batch);
  DNXOptimizer<T>* const opt = this->ctx().opt();
  const unsigned start = this->start();
  unsigned finite = start;
  for (unsigned k = 0; k < iterations; ++k) {
    const unsigned j = start + 1 + k;
    if (verbosity > 1) vex::printf(".");
    vex::checkUserInterrupt();
    const bool report = j % interval == 0;
    const bool print = report && verbosity > 0;
    if (print) vex::printf("\n");
    opt->setVerbose(report && verbosity >= 2 ? gVerbose : false);
    costs.data[k] = train(trainer->nextBatch());
    // The probe batch is scored at every report point, also in silence: the
    // log level must not change which batches the later steps draw.
    if (report) {
      const DNXMemoryData<unsigned char>& probe = tester->nextBatch();
      const unsigned e = test(probe, topN);
      const float rate = float(e) / float(probe.count());
      if (print)
        vex::printf("training @iter %u, cost %g, accuracy %g%%\n", j, double(costs.data[k]), (1 - double(rate)) * 100);
    }
    if (j % DIVERGENCE_CHECK == 0 || k + 1 == iterations) {
      this->checkFinite("Training", finite, j);
      finite = j;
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
    const DNXMemoryData<unsigned char>& b = sampler->nextBatch();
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
  unsigned finite = 0;
  for (unsigned i = 1; i <= iterations; ++i) {
    const bool mark = verbosity > 1 && interval != 0 && i % interval == 0;
    opt->setVerbose(mark);
    if (mark) vex::printf(".");
    vex::checkUserInterrupt();
    pretrain(sampler->nextBatch());
    if (i % DIVERGENCE_CHECK == 0 || i == iterations) {
      this->checkFinite("Pretraining", finite, i);
      finite = i;
    }
  }
  if (verbosity > 1) vex::printf("\n");
}

template <typename T>
void DNXAbstractClassifier<T>::predict(const vex::HostMatrix<unsigned char>& X, const vex::HostMatrix<float>& out,
                                       const DNXFeaturesParam& features) {
  const cudaMemcpyKind kind = out.data.type == vex::MEM_DEVICE ? cudaMemcpyDeviceToDevice : cudaMemcpyDeviceToHost;
  const unsigned long widest = std::max<unsigned long>({this->main()->widestOutput(), X.rows, 1ul});
  const unsigned long batch = this->main()->mixesSamples()
                                  ? PREDICT_BATCH
                                  : std::max(PREDICT_BATCH, std::min(PREDICT_MOST, PREDICT_FLOATS / widest));
  for (unsigned long j = 0; j < X.cols; j += batch) {
    vex::checkUserInterrupt();
    const unsigned long count = std::min(batch, X.cols - j);
    const vex::HostMatrix<unsigned char> part(X.data.data + j * X.rows, X.rows, count);
    const DSequence<T>& y = forward(prepareData(part, features));
    dnxnet::synchronize(DNX_SRC_CLASSIFIER, __LINE__);
    const size_t n = size_t(y.features) * count;
    __vexSafeCall(cudaMemcpy(out.data.data + j * y.features, y.frameData(SC_VALUE), sizeof(float) * n, kind),
                  DNX_SRC_CLASSIFIER, __LINE__);
  }
}

template <typename T>
DNXSoftmaxClassifier<T>::DNXSoftmaxClassifier(DNXContext<T>& ctx, const DNXProcessSchema<T>& schema, unsigned start)
    : DNXAbstractClassifier<T>(ctx, start), schema(&schema) {
  const dnxns::Process& m = schema.message;
  DNXOptimizer<T>::validate(m.optimizer());
  // The margin costs are defined for targets of -1 and 1 only: every one-hot
  // target would give a NaN cost at the first batch.
  if (m.cost() == dnxns::Process::MARGIN || m.cost() == dnxns::Process::SOFT_MARGIN)
    vex::fault("The cost %s needs targets of -1 and 1: the softmax classifier's one-hot targets are 0 and 1",
               dnxns::Process::CostFunction_Name(m.cost()).c_str());
}

template <typename T>
void DNXSoftmaxClassifier<T>::init(const DNXFeaturesParam& features, unsigned outputs) {
  if (schema->message.regression() != dnxns::Process::SOFTMAX)
    vex::fault("the model must be defined with softmax classification");
  network = createNetwork(this->ctx(), *schema);
  // The network reads what the transformer delivers: the cropped window when
  // the model crops its samples.
  const dnxns::Process& m = schema->message;
  this->initMain(DNXDataTransformer<T, unsigned char>::outputShape(features, m.data_transform(), m.has_data_transform()),
                 outputs);
  samples = features;
  if (network->output().length <= 1) vex::fault("the network has invalid trivial output");
  this->setPolicy(schema->message.policy());
}

template <typename T>
void DNXSoftmaxClassifier<T>::createParams(bool initialize) {
  DNXAbstractProcess<T>::createParams(initialize);
  const dnxns::Process& m = schema->message;
  costFunction = DNXCostFunction<T>::create(m.cost());
  regression = DNXRegression<T>::create(this->ctx(), dnxns::Process::SOFTMAX);
  transformer = std::make_unique<DNXDataTransformer<T, unsigned char>>(this->ctx(), samples, m.data_transform(),
                                                                       m.has_data_transform());
}

template class DNXAbstractClassifier<float>;
template class DNXSoftmaxClassifier<float>;

}  // namespace dnxnet
