#include "dnxnet/process/dnxclassifier.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <string>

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
typename DNXAbstractClassifier<T>::Score DNXAbstractClassifier<T>::score(const DNXMemoryData<unsigned char>& batch,
                                                                          unsigned topN) {
  if (topN == 0) topN = 1;
  const DSequence<T>& y = forward(prepareData(batch.X(), batch.features));
  dnxnet::synchronize(DNX_SRC_CLASSIFIER, __LINE__);
  const unsigned classes = y.features, n = y.batch;
  work.alloc(size_t(classes) * n);
  __vexSafeCall(cudaMemcpy(work.data, y.frameData(SC_VALUE), sizeof(float) * classes * n, cudaMemcpyDeviceToHost),
                DNX_SRC_CLASSIFIER, __LINE__);
  const vex::HVector<unsigned>& labels = batch.y();
  Score score;
  for (unsigned s = 0; s < n; ++s) {
    const unsigned label = labels.data[s];
    if (label >= classes) vex::fault("Reference label value (%u) exceeds class range", label);
    const float* const scores = work.data + size_t(s) * classes;
    const float ref = scores[label];
    unsigned greater = 0, equal = 0;
    bool finite = true;
    for (unsigned c = 0; c < classes; ++c) {
      const float v = scores[c];
      finite = finite && std::isfinite(v);
      greater += v > ref;
      equal += v == ref;
    }
    if (!finite) {
      if (score.nonFinite++ == 0) score.first = s;
      continue;
    }
    score.errors += topN < 1 + greater || equal == classes;
  }
  if (score.nonFinite != 0) score.layer = nonFiniteLayer(score.first, n);
  return score;
}

template <typename T>
unsigned DNXAbstractClassifier<T>::test(const DNXMemoryData<unsigned char>& batch, unsigned topN) {
  const Score s = score(batch, topN);
  if (s.nonFinite != 0) vex::fault("Invalid NAN prediction output");
  return s.errors;
}

// The layers' outputs still hold the batch's forward pass. A layer's
// output is one column per sample in every frame, unless the net reads its
// batch as time steps (or the layer sees another batch): then all of it
// is read.
template <typename T>
const DNXEntity<T>* DNXAbstractClassifier<T>::nonFiniteLayer(unsigned s, unsigned n) {
  const bool column = !this->main()->mixesSamples();
  const DNXEntity<T>* found = nullptr;
  this->main()->visitLayers([&](const DNXEntity<T>& layer) {
    const DSequence<T>& y = layer.outgoing();
    const bool one = column && y.batch == n;
    const size_t count = one ? y.features : y.units;
    for (unsigned t = 0; t < y.frames && found == nullptr; ++t) {
      probe.alloc(count);
      __vexSafeCall(cudaMemcpy(probe.data, y.frameData(SC_VALUE, t) + (one ? size_t(s) * y.features : 0),
                               sizeof(T) * count, cudaMemcpyDeviceToHost),
                    DNX_SRC_CLASSIFIER, __LINE__);
      for (size_t i = 0; i < count && found == nullptr; ++i)
        if (!std::isfinite(probe.data[i])) found = &layer;
    }
    return found == nullptr;
  });
  return found;
}

namespace {

// ", where the values left the single-precision range in layer 'name'", or
// nothing when no layer's output shows it.
template <typename T>
std::string whereOf(const DNXEntity<T>* layer) {
  if (layer == nullptr) return "";
  const std::string which = layer->name().empty() ? std::string("an unnamed layer") : "layer '" + layer->name() + "'";
  return ", whose values left the single-precision range in " + which;
}

}  // namespace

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
  bool warned = false;  // about a test batch's scores
  for (unsigned k = 0; k < iterations; ++k) {
    const unsigned j = start + 1 + k;
    if (verbosity > 1) vex::printf(".");
    vex::checkUserInterrupt();
    const bool report = j % interval == 0;
    const bool print = report && verbosity > 0;
    if (print) vex::printf("\n");
    opt->setVerbose(report && verbosity >= 2 ? gVerbose : false);
    costs.data[k] = train(trainer->nextBatch());
    // The test batch is scored at every report point, also in silence: the
    // log level must not change which batches the later steps draw. Scores
    // that are not finite make its accuracy NaN; the run goes on.
    if (report) {
      const DNXMemoryData<unsigned char>& sample = tester->nextBatch();
      const Score s = score(sample, topN);
      const double accuracy = s.nonFinite != 0 ? std::numeric_limits<double>::quiet_NaN()
                                               : (1 - double(float(s.errors) / float(sample.count()))) * 100;
      if (print) vex::printf("training @iter %u, cost %g, accuracy %g%%\n", j, double(costs.data[k]), accuracy);
      if (print && s.nonFinite != 0 && !warned) {
        vex::printf("Warning: the scores of %u of the %u samples of the test batch at iteration %u are not finite "
                    "(the first: sample %u of the batch%s); its accuracy is NaN\n",
                    s.nonFinite, unsigned(sample.count()), j, s.first + 1, whereOf(s.layer).c_str());
        warned = true;
      }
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
  unsigned long long total = 0, errors = 0, nonFinite = 0, first = 0;
  const DNXEntity<T>* layer = nullptr;
  while (sampler->hasNextBatch()) {
    if (verbosity > 1) vex::printf(".");
    vex::checkUserInterrupt();
    const DNXMemoryData<unsigned char>& b = sampler->nextBatch();
    const Score s = score(b, topN);
    if (s.nonFinite != 0 && nonFinite == 0) first = total + s.first, layer = s.layer;
    total += b.count();
    errors += s.errors;
    nonFinite += s.nonFinite;
  }
  if (verbosity > 1) vex::printf("\n");
  if (nonFinite == 0) return float(errors) / float(total);
  // Every trained parameter is kept: the call reports, and returns NaN.
  vex::printf("Warning: the scores of %llu of the %llu test records are not finite (the first: record %llu%s); "
              "the test error is NaN\n",
              nonFinite, total, first + 1, whereOf(layer).c_str());
  return std::numeric_limits<float>::quiet_NaN();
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
