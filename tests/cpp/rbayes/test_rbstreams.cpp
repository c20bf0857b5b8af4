// The samplers' shared pieces: stream cursors, the unit index, the batch size
// and the batch pipeline (against direct generation from the same seed).
#include "testbind.h"

#include <gtest/gtest.h>

#ifndef VEX_BACKEND_CUDA
#include <cudahost/control.h>
#endif

#include <cmath>
#include <string>
#include <vector>

#include "inc/vexdev.h"
#include "inc/vexstream.h"
#include "rbayes/rbbatches.h"
#include "rbayes/rbdraws.h"
#include "rbayes/rbindex.h"

namespace {

using vextest::messageOf;

TEST(DataStream, FetchHandsOutConsecutiveVariates) {
  double buffer[5] = {1, 2, 3, 4, 5};
  vex::DataStream<double> s(buffer, 5);
  EXPECT_EQ(s.fetch(2), buffer);
  EXPECT_EQ(s.fetch(0), buffer + 2);
  EXPECT_EQ(s.fetch(3), buffer + 2);
  EXPECT_EQ(s.remaining, 0u);
  EXPECT_EQ(s.fetch(0), buffer + 5);  // fetch(0) on an empty stream

  vex::DataStream<double> t(buffer, 3);
  t.fetch(1);
  EXPECT_EQ(messageOf([&] { t.fetch(3); }), "Fetching past end of data stream");
  EXPECT_EQ(t.cursor, buffer + 1);  // a failed fetch moves nothing
  EXPECT_EQ(t.remaining, 2u);
}

struct IndexCase {
  std::vector<double> ids;
  uint64_t units;
  std::vector<unsigned long> index;  // empty: expect `message`
  std::string message;
};

TEST(InitIndex, StartsOfUnitsAndRejectedIds) {
  const std::string bad = "Invalid regression index data value", inconsistent = "Inconsistent regression index value";
  const IndexCase cases[] = {
      {{1, 1, 2, 2, 3}, 3, {0, 2, 4, 5}, ""},
      {{1, 1, 2, 2, 3}, 2, {0, 2, 5}, ""},  // the rows of id 3 join the last unit
      {{1, 1, 2, 2, 3}, 4, {}, inconsistent},
      {{1, 3, 2}, 3, {}, bad},
      {{1.5, 2}, 2, {}, bad},
      {{0, 1}, 2, {}, bad},
      {{-1, 1}, 2, {}, bad},
      {{NAN, 1}, 2, {}, bad},
      {{1, 2, 1}, 2, {}, bad},
      {{1, 4, 4, 9}, 3, {0, 1, 3, 4}, ""},  // any increase starts a unit
      {{2, 2, 3}, 3, {0, 0, 2, 3}, ""},     // a first id above 1 leaves unit 0 empty
      {{}, 1, {0, 0}, ""},
      {{}, 2, {}, inconsistent},
  };
  for (const IndexCase& c : cases) {
    std::vector<double> ids = c.ids;
    const vex::HostMatrix<double> data(ids.data(), ids.size(), 1);
    vex::HVector<unsigned long> index;
    const std::string got = messageOf([&] { rbayes::initIndex(data, c.units, index); });
    if (c.index.empty()) {
      EXPECT_EQ(got, c.message) << "ids of case with " << c.ids.size() << " rows, " << c.units << " units";
      continue;
    }
    ASSERT_EQ(got, "<no exception>");
    ASSERT_EQ(index.length(), c.index.size());
    for (size_t i = 0; i < c.index.size(); ++i) EXPECT_EQ(index.data[i], c.index[i]) << i;
  }
  // A wrapped index cannot be resized.
  unsigned long fixed[2];
  vex::HVector<unsigned long> wrapped(fixed, 2, vex::MEM_HOST);
  double one = 1;
  EXPECT_EQ(messageOf([&] { rbayes::initIndex(vex::HostMatrix<double>(&one, 1, 1), 3, wrapped); }),
            "Error in attempts to reallocate wrapped memory.");
}

TEST(DrawRows, EveryDrawLandsInItsRowOrItsSlice) {
  // Two full blocks and a part of one; the part is written when the writer
  // goes out of scope.
  const uint64_t rows = 2 * rbayes::DrawRows<double>::BLOCK + 6, width = 3;
  for (bool drawMajor : {false, true}) {
    std::vector<double> out(rows * width + 1, -1);
    {
      rbayes::DrawRows<double> writer(out.data(), rows, width, drawMajor);
      for (uint64_t d = 0; d < rows; ++d) {
        const double draw[width] = {d + 0.0, d + 0.25, d + 0.5};
        writer.add(draw);
      }
    }
    for (uint64_t d = 0; d < rows; ++d)
      for (uint64_t c = 0; c < width; ++c)
        ASSERT_EQ(out[drawMajor ? d * width + c : d + rows * c], d + 0.25 * c) << drawMajor << " " << d << " " << c;
    EXPECT_EQ(out.back(), -1);
  }
}

#ifndef VEX_BACKEND_CUDA

// Makes the device report `bytes` of free memory.
void setFreeMemory(size_t bytes) {
  size_t free = 0, total = 0;
  cuMemGetInfo(&free, &total);
  cudahost::setDeviceMemoryTotal(total - free + bytes);
}

struct FreeMemory : ::testing::Test {
  void TearDown() override { cudahost::setDeviceMemoryTotal(size_t(16) << 30); }
};

TEST_F(FreeMemory, BatchSizeIsAQuarterOfFreeMemoryInWholeSixteens) {
  const struct {
    size_t free;
    uint64_t bytes, batch;
  } cases[] = {
      {4000, 10, 112},  // 100 iterations, rounded up to 112
      {6400, 100, 16},  // exactly 16
      {6404, 100, 32},  // a byte over 16 iterations
      {0, 8, 16},       // never below 16
  };
  for (const auto& c : cases) {
    setFreeMemory(c.free);
    EXPECT_EQ(rbayes::batchSize(c.bytes), c.batch) << c.free << " bytes free, " << c.bytes << " per iteration";
  }
}

#endif

// What one iteration saw.
struct Seen {
  uint64_t it;
  std::vector<double> normals, chis;
};

// The pipeline over `iterations`, batch size 16, against the same variates
// generated directly, one call each: per batch, the normals and then the
// chi-squares of its iterations.
void checkPipeline(uint64_t iterations, uint64_t q) {
  const uint64_t c = 2, batch = 16;
  const double df[c] = {1.5, 40};
  std::vector<Seen> seen;
  {
    vexrand::RngContext<double> rng(77, 0);
    rbayes::VariateBatches<double> batches;
    batches.allocate(q, c, std::min(batch, iterations), df);
    batches.run(rng, iterations, batch,
                [&](uint64_t it, vex::DataStream<double>& normals, vex::DataStream<double>& chis) {
                  const double* z = normals.fetch(q);
                  const double* x = chis.fetch(c);
                  seen.push_back({it, std::vector<double>(z, z + q), std::vector<double>(x, x + c)});
                  EXPECT_EQ(normals.remaining % q, 0u);
                });
  }
  ASSERT_EQ(seen.size(), iterations);
  vexrand::RngContext<double> rng(77, 0);
  vex::HVector<double> dfHost(c, vex::MEM_HOST);
  dfHost.data[0] = df[0];
  dfHost.data[1] = df[1];
  for (uint64_t first = 0; first < iterations; first += batch) {
    const uint64_t count = std::min(batch, iterations - first);
    vex::HVector<double> z(q * count, vex::MEM_HOST), x(c * count, vex::MEM_HOST);
    vex::DeviceVector<double> xd(c * count), dfd(dfHost);
    rng.generateNormal(z, 0, 1);
    rng.generateChiSq(xd, dfd);
    x.copy(xd, 0, 0, c * count);
    for (uint64_t i = 0; i < count; ++i) {
      const Seen& s = seen[first + i];
      ASSERT_EQ(s.it, first + i);
      for (uint64_t j = 0; j < q; ++j) ASSERT_EQ(s.normals[j], z.data[i * q + j]) << "iteration " << s.it;
      for (uint64_t j = 0; j < c; ++j) ASSERT_EQ(s.chis[j], x.data[i * c + j]) << "iteration " << s.it;
    }
  }
}

TEST(Pipeline, BatchesMatchDirectGeneration) {
  for (uint64_t iterations : {0, 1, 16, 17, 50}) {
    SCOPED_TRACE(iterations);
    checkPipeline(iterations, 3);
  }
  // Batches of several generation pieces (64 rounds of the 1024 states).
  checkPipeline(40, 5000);
}

TEST(Pipeline, ChiSquaresFollowTheirPositionsDegreesOfFreedom) {
  const uint64_t iterations = 4000;
  const double df[3] = {0.5, 3, 60};
  vexrand::RngContext<double> rng(5, 0);
  rbayes::VariateBatches<double> batches;
  batches.allocate(1, 3, 512, df);
  double sum[3] = {0, 0, 0};
  batches.run(rng, iterations, 512, [&](uint64_t, vex::DataStream<double>& normals, vex::DataStream<double>& chis) {
    normals.fetch(1);
    const double* x = chis.fetch(3);
    for (int j = 0; j < 3; ++j) sum[j] += x[j];
  });
  // The mean of chi-square(f) is f with standard deviation sqrt(2 f / n).
  for (int j = 0; j < 3; ++j) EXPECT_NEAR(sum[j] / iterations, df[j], 5 * std::sqrt(2 * df[j] / iterations)) << j;
}

TEST(Pipeline, DegreesOfFreedomMustBePositive) {
  const double good[2] = {0.1, 3}, zero[2] = {3, 0}, nan[1] = {NAN};
  EXPECT_EQ(messageOf([&] { rbayes::checkDegreesOfFreedom(good, 2); }), "<no exception>");
  EXPECT_EQ(messageOf([&] { rbayes::checkDegreesOfFreedom(zero, 2); }),
            "Invalid degrees of freedom 0 of a chi-squared draw");
  EXPECT_EQ(messageOf([&] { rbayes::checkDegreesOfFreedom(nan, 1); }),
            "Invalid degrees of freedom nan of a chi-squared draw");
}

}  // namespace
