// Random corruption of device sequences: inverted dropout, additive Gaussian
// noise and binary unit states sampled from probabilities. Every draw comes
// from the model context's device generator states (one thread per state), so
// a model's noise is one reproducible stream per state for a given seed.
#pragma once

#include "dnxnet/common/dnxstructs.h"
#include "inc/vexrand.h"

namespace dnxnet {

template <typename T>
class DNXNoise {
public:
  explicit DNXNoise(vexrand::RngContext<T>& rng) : rng(&rng) {}
  virtual ~DNXNoise() {}

  // Rates outside [0, 1) fault with "invalid dropout rate: '%g'".
  void setDropoutRate(float rate);
  float dropoutRate() const { return rate; }
  void generateDropout(const DSequence<T>& seq) const { generateBernoulliNoise(seq, rate); }
  // In place: each value is zeroed with probability rate, else scaled by
  // 1 / (1 - rate); rate <= 0 changes nothing, rate >= 1 zeroes all.
  void generateBernoulliNoise(const DSequence<T>& seq, float rate) const;
  // dst = dropout of a copy of src.
  void generateBernoulliNoise(const DSequence<T>& dst, const DSequence<T>& src, float rate) const;
  // dst = src + scale * standard normal noise (padding 0).
  void generateGaussianNoise(const DSequence<T>& dst, const DSequence<T>& src, float scale) const;
  // In place: each probability p becomes 1 with probability p, else 0.
  void generateBinaryStates(const DSequence<T>& seq) const;

private:
  vexrand::RngContext<T>* rng;  // not owned
  float rate = 0.5f;
};

}  // namespace dnxnet
