// Batch samplers.
#include "dnxnet/data/dnxsampler.h"

#include "inc/vexexcept.h"

#include <algorithm>
#include <utility>

namespace dnxnet {

template <typename T>
DNXUserDataSampler<T>::DNXUserDataSampler(DNXUserData<T>& data, size_t batchSize)
    : data(&data), batchSize(batchSize), batch(data.features) {
  // The zero batch size is refused before the rewind. On a random-access source, rewind(0) then
  // faults through faultEmpty when there are no records.
  if (batchSize == 0) vex::fault("empty data batch size");
  data.rewind(0);
}

template <typename T>
std::unique_ptr<DNXSinglePassSampler<T>> DNXSinglePassSampler<T>::create(DNXUserData<T>& data, size_t batchSize) {
  return std::make_unique<DNXSinglePassSampler<T>>(data, batchSize);
}

template <typename T>
const DNXMemoryData<T>& DNXSinglePassSampler<T>::nextBatch() {
  // The batch is first sized to a full batchSize so that checkBlock accepts it, then shrunk to the
  // n actually read. For example, 10 records in batches of 4 give batches of 4, 4 and 2, after
  // which hasNextBatch is false.
  const size_t reclen = this->data->features.length;
  this->batch.alloc(reclen, this->batchSize);
  const size_t n = this->data->getNextBlock(this->batch.X(), this->batch.y());
  this->batch.alloc(reclen, n);
  return this->batch;
}

template <typename T>
DNXMultipassSampler<T>::DNXMultipassSampler(DNXUserData<T>& data, size_t batchSize)
    : DNXUserDataSampler<T>(data, batchSize) {
  // Endless batches of nothing: an empty source is refused before any step.
  if (!data.hasMore()) data.faultEmpty();
  // The batch is sized once here, and nextBatch refills it in place.
  this->batch.alloc(data.features.length, batchSize);
}

template <typename T>
std::unique_ptr<DNXMultipassSampler<T>> DNXMultipassSampler<T>::create(DNXUserData<T>& data, size_t batchSize) {
  return std::make_unique<DNXMultipassSampler<T>>(data, batchSize);
}

template <typename T>
std::unique_ptr<DNXMultipassSampler<T>> DNXMultipassSampler<T>::create(std::minstd_rand0& engine, DNXUserData<T>& data,
                                                                       size_t batchSize) {
  // Random-access sources get shuffled batches; every other source is read in record order.
  if (auto* random = dynamic_cast<DNXRandomAccessData<T>*>(&data))
    return std::make_unique<DNXRandomDataSampler<T>>(engine, *random, batchSize);
  return create(data, batchSize);
}

template <typename T>
const DNXMemoryData<T>& DNXMultipassSampler<T>::nextBatch() {
  const vex::HostMatrix<T>& X = this->batch.X();
  const vex::HVector<unsigned>& y = this->batch.y();
  size_t filled = 0;
  // Each round reads into a view of the batch's columns from filled on. For example, with 10
  // records, a batch of 4 and the position at 8, the first read gives records 9 and 10, then the
  // source rewinds and records 1 and 2 complete the batch.
  while (filled < this->batchSize) {
    if (!this->data->hasMore()) this->data->rewind(0);
    // The second test stops a source that still yields nothing after a rewind from looping
    // forever.
    if (!this->data->hasMore()) vex::fault("invalid empty data repository");
    const size_t left = this->batchSize - filled;
    const vex::HostMatrix<T> Xpart(X.data.data + filled * X.rows, X.rows, left);
    const vex::HVector<unsigned> ypart(y.data + filled, left, vex::MEM_HOST);
    filled += this->data->getNextBlock(Xpart, ypart);
  }
  return this->batch;
}

RandomIndex::RandomIndex(std::minstd_rand0& engine, size_t count) : engine(&engine), permutation(count, vex::MEM_HOST) {
  // The identity permutation; shuffle() mixes it.
  for (size_t i = 0; i < count; ++i) permutation.data[i] = i;
}

void RandomIndex::shuffle() {
  const size_t count = permutation.length();
  // The last entry has no choice left, so count - 1 draws are made. A count of 0 or 1 draws
  // nothing.
  for (size_t j = 0; j + 1 < count; ++j) {
    // r is at most count - 1 - j, so j + r never passes the last entry.
    const size_t r = static_cast<size_t>(uniform(*engine, count - 1 - j));
    std::swap(permutation.data[j], permutation.data[j + r]);
  }
}

uint64_t RandomIndex::uniform(std::minstd_rand0& engine, uint64_t m) {
  constexpr uint64_t low = std::minstd_rand0::min();
  constexpr uint64_t range = std::minstd_rand0::max() - low;
  // Only limit = (m + 1) * scale draws are kept, and they map evenly onto [0, m]. With draws
  // spanning 0..9 (range 9) and m = 2, for example, scale is 3 and limit is 9: the draw 9 is
  // redrawn, and v / 3 gives 0, 1 and 2 three times each.
  if (m < range) {
    const uint64_t scale = range / (m + 1);
    const uint64_t limit = (m + 1) * scale;
    uint64_t v;
    do {
      v = engine() - low;
    } while (v >= limit);
    return v / scale;
  }
  // One draw spans exactly range + 1 values.
  if (m == range) return engine() - low;
  // Wider than one draw: a high part and a low part, redrawn when the sum
  // exceeds m or wraps around.
  uint64_t r;
  uint64_t high;
  do {
    // high is a uniform multiple of range + 1. The test r < high catches a sum that wrapped past
    // 64 bits.
    high = (range + 1) * uniform(engine, m / (range + 1));
    r = high + (engine() - low);
  } while (r > m || r < high);
  return r;
}

namespace {
// The batch of a random sampler: at most the records there are, and only
// when there are some (a zero batch size is the base's to refuse).
template <typename T>
size_t randomBatch(const DNXRandomAccessData<T>& data, size_t batchSize) {
  // A nonzero batch over no records faults. A batch larger than the source is cut to the record
  // count, so 100 over 30 records gives 30.
  if (batchSize != 0 && data.count() == 0) data.faultEmpty();
  return std::min(batchSize, data.count());
}
}  // namespace

template <typename T>
DNXRandomDataSampler<T>::DNXRandomDataSampler(std::minstd_rand0& engine, DNXRandomAccessData<T>& data, size_t batchSize)
    : DNXMultipassSampler<T>(data, randomBatch(data, batchSize)),
      randomData(&data),
      index(engine, data.count()),
      position(0) {
  // Shuffled once before the first batch, so that the first pass is drawn randomly too.
  index.shuffle();
}

template <typename T>
const DNXMemoryData<T>& DNXRandomDataSampler<T>::nextBatch() {
  const size_t b = this->batchSize;
  const size_t reclen = this->data->features.length;
  this->batch.alloc(reclen, b);
  // The batch never exceeds count(), and the pass ends before position + b passes count().
  // Together these keep every index read inside the permutation.
  randomData->getDataItems(this->batch.X(), this->batch.y(), index.permutation.data + position);
  position += b;
  // For example, with 10 records and b = 4, batches start at 0 and 4. After the second batch, 8 +
  // 4 > 10, so the pass ends and entries 8 and 9 go unused.
  if (position + b > randomData->count()) {
    index.shuffle();
    position = 0;
  }
  return this->batch;
}

// Explicit instantiations for byte and float records.
template class DNXUserDataSampler<unsigned char>;
template class DNXUserDataSampler<float>;
template class DNXSinglePassSampler<unsigned char>;
template class DNXSinglePassSampler<float>;
template class DNXMultipassSampler<unsigned char>;
template class DNXMultipassSampler<float>;
template class DNXRandomDataSampler<unsigned char>;
template class DNXRandomDataSampler<float>;

}  // namespace dnxnet
