// Batch normalisation: each statistic (one unit of the sample for a single
// channel, one whole channel plane otherwise) is normalised to zero mean and
// unit variance over the frames, samples and positions of a batch while
// training, and with running averages of those statistics otherwise; an
// optional learnable scale and shift follow. Batch normalisation (Ioffe and
// Szegedy, 2015).
#pragma once

#include <memory>
#include <string>

#include "dnxnet/elements/dnxelement.h"

namespace dnxnet {

template <typename T>
class DNXBatchNormElement : public DNXParamFilterElement<T> {
public:
  // Scale and shift: an n x 1 weight matrix and one bias vector.
  DNXBatchNormElement(DNXContext<T>& ctx, const std::string& name)
      : DNXParamFilterElement<T>(ctx, name, dnxns::LinearParam::default_instance(),
                                 dnxns::LinearParam::default_instance(), 1) {}

  static std::unique_ptr<DNXBatchNormElement> create(DNXContext<T>& ctx, const std::string& name,
                                                     const dnxns::BatchNormParam& p);
};

template <typename T>
class DNXBatchNormImpl : public DNXBatchNormElement<T> {
public:
  DNXBatchNormImpl(DNXContext<T>& ctx, const std::string& name, const dnxns::BatchNormParam& p);

  using DNXBatchNormElement<T>::forward;
  using DNXBatchNormElement<T>::backward;
  using DNXBatchNormElement<T>::readParams;
  using DNXBatchNormElement<T>::writeParams;
  void initParams() override {}
  void initParamNames(std::vector<std::string>& names, unsigned id) override;
  void createParams() override;
  // The scale and shift blocks, then the running mean and variance (n raw
  // floats each), the statistics' weight and 4 zero bytes.
  void readParams(std::istream& is) const override;
  void writeParams(std::ostream& os) const override;
  uint64_t paramLength() const override { return 3 * this->total + 2 * uint64_t(count()) + 2; }
  void update() override;
  DNXFeaturesParam init(const DNXFeaturesParam& input) override;
  void forward(const DSequence<T>& x, DSequence<T>& y) override;
  void backward(const DSequence<T>& x, const DSequence<T>& y) override;
  bool separable() const override { return true; }
  void backwardParams(const DSequence<T>& x, const DSequence<T>& y) override;

  // Statistic count.
  unsigned count() const { return perUnit ? features.length : features.channels; }

  DNXFeaturesParam features;
  bool perUnit = false;
  float epsilon;
  float decay;
  bool scaled;
  DSequence<T> work;  // values: squared deviations, then x-hat; gradients: x-hat * dy
  vex::DeviceVector<T> batchMean;
  vex::DeviceVector<T> batchVariance;  // biased
  vex::DeviceVector<T> stdDev;         // sqrt(variance + epsilon) of the last normalisation
  vex::DeviceVector<T> sumBuffer;
  // Total weight of the running statistics, 0 until the first training
  // batch; restored by a parameter read, hence mutable.
  mutable float statWeight = 0;
  vex::DeviceVector<T> runningMean;
  vex::DeviceVector<T> runningVariance;  // unbiased

private:
  // out = per-statistic sums of the selected buffer of seq, divided by the
  // values per statistic when average.
  void aggregateValues(const vex::DeviceVector<T>& out, const DSequence<T>& seq, SCType sc, bool average);
  // Folds batch statistic b (times f) into running statistic r; returns the new weight.
  float aggregateStat(const vex::DeviceVector<T>& r, const vex::DeviceVector<T>& b, float f);
  void batchNormalize(DSequence<T>& y, const DSequence<T>& x, const vex::DeviceVector<T>& mean,
                      const vex::DeviceVector<T>& variance);
  void setConstants(const DSequence<T>& x) const;
};

}  // namespace dnxnet
