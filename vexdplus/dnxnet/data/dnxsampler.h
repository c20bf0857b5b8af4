// Batch samplers: a single pass in record order with a short last batch;
// endless full batches in record order that wrap around; endless full batches
// drawn without repetition from a permutation reshuffled for every pass. Each
// owns one batch that it refills in place.
#pragma once

#include "dnxnet/data/dnxmemdata.h"

#include <cstddef>
#include <memory>
#include <random>

namespace dnxnet {

template <typename T>
class DNXUserDataSampler {
public:
  DNXUserData<T>* data;  // not owned; must outlive the sampler
  size_t batchSize;
  DNXMemoryData<T> batch;

  // batchSize 0 faults "empty data batch size"; then the source is rewound.
  DNXUserDataSampler(DNXUserData<T>& data, size_t batchSize);
  DNXUserDataSampler(const DNXUserDataSampler&) = delete;
  DNXUserDataSampler& operator=(const DNXUserDataSampler&) = delete;
  virtual ~DNXUserDataSampler() {}
};

template <typename T>
class DNXSinglePassSampler : private DNXUserDataSampler<T> {
public:
  using DNXUserDataSampler<T>::DNXUserDataSampler;
  static std::unique_ptr<DNXSinglePassSampler> create(DNXUserData<T>& data, size_t batchSize);

  bool hasNextBatch() const { return this->data->hasMore(); }
  // At most batchSize records; none after the end.
  const DNXMemoryData<T>& nextBatch();
};

template <typename T>
class DNXMultipassSampler : public DNXUserDataSampler<T> {
public:
  // A source with no records faults (faultEmpty).
  DNXMultipassSampler(DNXUserData<T>& data, size_t batchSize);
  static std::unique_ptr<DNXMultipassSampler> create(DNXUserData<T>& data, size_t batchSize);
  // Shuffled batches over a random-access source, record order otherwise.
  static std::unique_ptr<DNXMultipassSampler> create(std::minstd_rand0& engine, DNXUserData<T>& data, size_t batchSize);

  // Exactly batchSize records in record order; a batch may end one pass and
  // begin the next.
  virtual const DNXMemoryData<T>& nextBatch();
};

// A permutation of 0 .. count - 1 shuffled by the model's engine.
class RandomIndex {
public:
  std::minstd_rand0* engine;  // not owned
  vex::HVector<size_t> permutation;

  RandomIndex(std::minstd_rand0& engine, size_t count);
  virtual ~RandomIndex() {}

  // Fisher-Yates from the front: entry j swaps with j + r, r uniform in
  // [0, count - 1 - j].
  void shuffle();
  // Uniform integer in [0, m] by rejection, so that the sequence of engine
  // calls follows from the engine's state alone.
  static uint64_t uniform(std::minstd_rand0& engine, uint64_t m);
};

template <typename T>
class DNXRandomDataSampler : public DNXMultipassSampler<T> {
public:
  DNXRandomAccessData<T>* randomData;  // the source, not owned
  RandomIndex index;
  size_t position;  // next place in the permutation

  // The batch holds min(batchSize, records) records.
  DNXRandomDataSampler(std::minstd_rand0& engine, DNXRandomAccessData<T>& data, size_t batchSize);

  // The next records of the permutation; a pass ends, with a reshuffle, as
  // soon as fewer than a batch are left (those are skipped).
  const DNXMemoryData<T>& nextBatch() override;
};

}  // namespace dnxnet
