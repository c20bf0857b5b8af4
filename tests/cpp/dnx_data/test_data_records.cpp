// In-memory records and the batch samplers.
#include "datatest.h"
#include "testbind.h"

#include "dnxnet/data/dnxsampler.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <set>
#include <vector>

using datatest::memoryRecords;
using datatest::recordsOf;
using dnxnet::DNXFeaturesParam;
using vextest::messageOf;

namespace {

// 3 * 2 * 2 = 12 elements a record.
const DNXFeaturesParam SHAPE(3, 2, 2);  // 12 bytes a record

// Both ends are included: range(0, 2) is {0, 1, 2}.
std::vector<size_t> range(size_t first, size_t last) {
  std::vector<size_t> r;
  for (size_t i = first; i <= last; ++i) r.push_back(i);
  return r;
}

}  // namespace

TEST(MemoryData, BlocksRewindAndItems) {
  auto data = memoryRecords(5, SHAPE);
  EXPECT_EQ(data->count(), 5u);
  dnxnet::DNXMemoryData<unsigned char> block(SHAPE);
  block.alloc(SHAPE.length, 3);
  // The cursor advances by the records returned: 3 after the first block.
  EXPECT_EQ(data->getNextBlock(block.X(), block.y()), 3u);
  EXPECT_EQ(recordsOf(block, 5), range(0, 2));
  EXPECT_EQ(data->cursor(), 3u);
  // The block is then resized to 2 rows so that recordsOf looks only at the rows just filled.
  EXPECT_EQ(data->getNextBlock(block.X(), block.y()), 2u);  // the remainder only
  block.alloc(SHAPE.length, 2);
  EXPECT_EQ(recordsOf(block, 5), range(3, 4));
  EXPECT_FALSE(data->hasMore());
  EXPECT_EQ(data->getNextBlock(block.X(), block.y()), 0u);

  // A labels vector of no entries: getNextBlock returns 0 and leaves the cursor at 4, as the
  // following call still yields record 4.
  const vex::HVector<unsigned> none(nullptr, 0, vex::MEM_HOST);
  data->rewind(4);
  EXPECT_TRUE(data->hasMore());
  EXPECT_EQ(data->getNextBlock(block.X(), none), 0u);
  EXPECT_EQ(data->getNextBlock(block.X(), block.y()), 1u);
  // A rewind to the record count is refused here, and the cursor stays where reading left it.
  EXPECT_EQ(messageOf([&] { data->rewind(5); }), "Invalid rewind offset");
  EXPECT_EQ(data->cursor(), 5u);
  // An empty source refuses even rewind(0).
  EXPECT_EQ(messageOf([&] { memoryRecords(0, SHAPE)->rewind(0); }), "The data set holds no records");

  vex::HVector<unsigned char> item(SHAPE.length, vex::MEM_HOST);
  // getDataItem returns the record's label (3 % 10 = 3) and copies its bytes without moving the
  // cursor.
  EXPECT_EQ(data->getDataItem(item, 3), 3u);
  EXPECT_EQ(item.data[5], datatest::recordByte(3, 5));
  EXPECT_EQ(data->cursor(), 5u);
}

TEST(MemoryData, BlocksAndItemsOfTheWrongShapeAreRefused) {
  auto data = memoryRecords(4, SHAPE);
  dnxnet::DNXMemoryData<unsigned char> narrow(DNXFeaturesParam(11, 1, 1));
  narrow.alloc(11, 2);
  // The block's 11 x 2 elements are compared with 2 records of 12: the element count must match,
  // not just the room.
  EXPECT_EQ(messageOf([&] { data->getNextBlock(narrow.X(), narrow.y()); }),
            "Mismatched data block: 11 x 2 elements for 2 records of 12 elements");
  dnxnet::DNXMemoryData<unsigned char> block(SHAPE);
  block.alloc(SHAPE.length, 2);
  // The labels vector wraps the block's label storage but claims 3 entries, so the row and label
  // counts disagree. The refusal comes before any copy, as the cursor stays 0.
  const vex::HVector<unsigned> three(block.y().data, 3, vex::MEM_HOST);
  EXPECT_EQ(messageOf([&] { data->getNextBlock(block.X(), three); }),
            "Mismatched data block: 12 x 2 elements for 3 records of 12 elements");
  vex::HVector<unsigned char> item(13, vex::MEM_HOST);
  EXPECT_EQ(messageOf([&] { data->getDataItem(item, 0); }),
            "Mismatched data record: 13 elements for a record of 12 elements");
  EXPECT_EQ(data->cursor(), 0u);
}

TEST(MemoryData, CallerMemoryIsReadInPlaceAndNeverResized) {
  std::vector<float> values = {1, 2, 3, 4, 5, 6};
  std::vector<unsigned> labels = {7, 8, 9};
  const vex::HostMatrix<float> X(values.data(), 2, 3);
  const vex::HVector<unsigned> y(labels.data(), 3, vex::MEM_HOST);
  dnxnet::DNXMemoryData<float> data(X, y, DNXFeaturesParam(2, 1, 1));
  // Equal pointers show that the caller's array is wrapped, not copied.
  EXPECT_EQ(data.X().data.data, values.data());
  EXPECT_EQ(data.count(), 3u);
  // Record 1 starts at values[2], so the change made after construction appears in the item, and
  // the returned label is labels[1] = 8.
  values[2] = -1;
  vex::HVector<float> item(2, vex::MEM_HOST);
  EXPECT_EQ(data.getDataItem(item, 1), 8u);
  EXPECT_EQ(item.data[0], -1.0f);
  // Wrapped memory belongs to the caller, so alloc refuses to resize it.
  EXPECT_EQ(messageOf([&] { data.alloc(2, 4); }), "Error in attempts to reallocate wrapped memory.");
}

// 10 records in batches of 4 give 0-3, 4-7 and a short last batch 8-9.
TEST(Samplers, SinglePassInOrderWithAShortLastBatch) {
  auto data = memoryRecords(10, SHAPE);
  auto sampler = dnxnet::DNXSinglePassSampler<unsigned char>::create(*data, 4);
  std::vector<std::vector<size_t>> batches;
  while (sampler->hasNextBatch()) batches.push_back(recordsOf(sampler->nextBatch(), 10));
  EXPECT_EQ(batches, (std::vector<std::vector<size_t>>{range(0, 3), range(4, 7), range(8, 9)}));
  EXPECT_EQ(sampler->nextBatch().count(), 0u);

  // A new sampler starts from the first record again.
  auto again = dnxnet::DNXSinglePassSampler<unsigned char>::create(*data, 16);
  // A batch size of 16 over 10 records gives each record once; a single pass does not wrap.
  EXPECT_EQ(recordsOf(again->nextBatch(), 10), range(0, 9));
}

TEST(Samplers, MultipassWrapsAroundInRecordOrder) {
  datatest::SequentialRecords sequential(10, SHAPE);
  std::minstd_rand0 engine(7);
  // Over a sequential source the engine is not used.
  auto sampler = dnxnet::DNXMultipassSampler<unsigned char>::create(engine, sequential, 4);
  // Over a sequential source no shuffling sampler is made, and batches wrap from 9 back to 0.
  EXPECT_EQ(dynamic_cast<dnxnet::DNXRandomDataSampler<unsigned char>*>(sampler.get()), nullptr);
  std::vector<std::vector<size_t>> batches;
  for (int i = 0; i < 4; ++i) batches.push_back(recordsOf(sampler->nextBatch(), 10));
  EXPECT_EQ(batches, (std::vector<std::vector<size_t>>{range(0, 3), range(4, 7), {8, 9, 0, 1}, range(2, 5)}));

  auto three = memoryRecords(3, SHAPE);
  auto small = dnxnet::DNXMultipassSampler<unsigned char>::create(*three, 8);
  // Without an engine the multipass sampler repeats the records in order within one batch: 3
  // records fill 8 places as 0, 1, 2, 0, 1, 2, 0, 1.
  EXPECT_EQ(recordsOf(small->nextBatch(), 3), (std::vector<size_t>{0, 1, 2, 0, 1, 2, 0, 1}));
}

TEST(Samplers, ShuffledBatchesVisitEachRecordAtMostOncePerPass) {
  struct Case {
    // records and batchSize configure the sampler; batch is the expected size of each batch, and
    // perPass the number of batches in a pass.
    size_t records, batchSize, batch, perPass;
  };
  // 12 records in batches of 4: every pass visits all; 10 in batches of 4:
  // two batches a pass, two records skipped; batch size above the count:
  // every batch is all records.
  const Case cases[] = {{12, 4, 4, 3}, {10, 4, 4, 2}, {10, 15, 10, 1}};
  for (const Case& c : cases) {
    auto data = memoryRecords(c.records, SHAPE);
    // Two engines with the same seed drive two samplers, so their batches must agree draw for
    // draw.
    std::minstd_rand0 engine(42), twin(42);
    auto sampler = dnxnet::DNXMultipassSampler<unsigned char>::create(engine, *data, c.batchSize);
    auto same = dnxnet::DNXMultipassSampler<unsigned char>::create(twin, *data, c.batchSize);
    ASSERT_NE(dynamic_cast<dnxnet::DNXRandomDataSampler<unsigned char>*>(sampler.get()), nullptr);
    std::vector<std::vector<size_t>> passes;
    for (int pass = 0; pass < 4; ++pass) {
      std::vector<size_t> visited;
      for (size_t b = 0; b < c.perPass; ++b) {
        const std::vector<size_t> batch = recordsOf(sampler->nextBatch(), c.records);
        EXPECT_EQ(batch.size(), c.batch);
        EXPECT_EQ(recordsOf(same->nextBatch(), c.records), batch);  // same seed, same order
        visited.insert(visited.end(), batch.begin(), batch.end());
      }
      std::set<size_t> distinct(visited.begin(), visited.end());
      EXPECT_EQ(distinct.size(), visited.size()) << c.records << " / " << c.batchSize;
      // Only indices below the record count are produced, so no batch reaches past the data.
      EXPECT_LT(*distinct.rbegin(), c.records);  // intact records only
      // A pass covers all records only when its batches add up to the count, as in the 12 / 4
      // case.
      if (c.perPass * c.batch == c.records) {
        EXPECT_EQ(distinct.size(), c.records);
      }
      passes.push_back(visited);
    }
    // Every pass is shuffled anew.
    EXPECT_TRUE(passes[0] != passes[1] || passes[1] != passes[2]);
  }
}

TEST(Samplers, ShuffleDrawsAreTheStandardLibrarysUniformIntegers) {
  // The rejection draw on the engine is the one of libstdc++'s uniform
  // integer distribution, for ranges below, equal to and above the engine's.
  const uint64_t ranges[] = {0, 1, 9, 1000, 2147483644ull, 2147483645ull, 2147483646ull, 1ull << 40, ~0ull};
  for (uint64_t m : ranges) {
    std::minstd_rand0 ours(123), theirs(123);
    std::uniform_int_distribution<uint64_t> uniform(0, m);
    for (int i = 0; i < 200; ++i) ASSERT_EQ(dnxnet::RandomIndex::uniform(ours, m), uniform(theirs)) << m;
    // Equal next raw outputs show that both took the same number of engine draws, rejections
    // included.
    EXPECT_EQ(ours(), theirs());
  }
  // Front-to-back Fisher-Yates: entry j swaps with j + uniform(0, n - 1 - j).
  std::minstd_rand0 engine(5), twin(5);
  dnxnet::RandomIndex index(engine, 6);
  index.shuffle();
  std::vector<size_t> expected = range(0, 5);
  // The loop stops before the last entry, which has nothing left to swap with.
  for (size_t j = 0; j + 1 < 6; ++j)
    std::swap(expected[j], expected[j + std::uniform_int_distribution<size_t>(0, 5 - j)(twin)]);
  EXPECT_EQ(std::vector<size_t>(index.permutation.data, index.permutation.data + 6), expected);
}

TEST(Samplers, EmptySourcesAndZeroBatches) {
  auto data = memoryRecords(5, SHAPE);
  auto empty = memoryRecords(0, SHAPE);
  datatest::SequentialRecords sequentialEmpty(0, SHAPE);
  std::minstd_rand0 engine(1);
  using Single = dnxnet::DNXSinglePassSampler<unsigned char>;
  using Multi = dnxnet::DNXMultipassSampler<unsigned char>;
  // A zero batch size is refused before the source is looked at: an empty source reports the batch
  // size too.
  EXPECT_EQ(messageOf([&] { Single::create(*data, 0); }), "empty data batch size");
  EXPECT_EQ(messageOf([&] { Multi::create(*data, 0); }), "empty data batch size");
  EXPECT_EQ(messageOf([&] { Multi::create(engine, *data, 0); }), "empty data batch size");
  EXPECT_EQ(messageOf([&] { Multi::create(engine, *empty, 0); }), "empty data batch size");
  // A source with no records says so, whichever sampler reads it, except a
  // single pass over records read in order, which just ends (a writer
  // copies the empty source).
  empty->origin = "records.bin";
  // The source's origin is named in the message. A source without one (sequentialEmpty below)
  // gives the message without a name.
  EXPECT_EQ(messageOf([&] { Multi::create(engine, *empty, 4); }), "The data set 'records.bin' holds no records");
  EXPECT_EQ(messageOf([&] { Single::create(*empty, 4); }), "The data set 'records.bin' holds no records");
  EXPECT_EQ(messageOf([&] { Multi::create(*empty, 4); }), "The data set 'records.bin' holds no records");
  // A single pass over the sequential empty source just reports no batch.
  EXPECT_FALSE(Single::create(sequentialEmpty, 4)->hasNextBatch());
  EXPECT_EQ(messageOf([&] { Multi::create(sequentialEmpty, 4); }), "The data set holds no records");
  EXPECT_EQ(messageOf([&] { Multi::create(engine, sequentialEmpty, 4); }), "The data set holds no records");
}
