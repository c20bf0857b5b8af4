// The samplers' shared pieces: stream cursors, the unit index, the batch size
// and the batch pipeline (against direct generation from the same seed).
#include "testbind.h"

#include <gtest/gtest.h>

#include <algorithm>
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

TEST(BatchSize, AllIterationsOrAsManyAsFitInTheBytes) {
  const struct {
    uint64_t q, c, iterations, bytes, batch;
  } cases[] = {
      {3, 2, 100, 4000, 100},                            // 4000 bytes: all 100 iterations of 40 bytes
      {3, 2, 101, 4000, 100},                            // one more: batches of 100
      {1024, 1024, 100, 16, 1},                          // at least one iteration
      {3, 2, 0, 4000, 1},                                // nothing to run
      {1001, 1001, 9000001, rbayes::BATCH_BYTES, 2095},  // 32 MiB of 16016 bytes
      {36, 13, 100000, rbayes::BATCH_BYTES, 85598},      // the same budget at 392 bytes
  };
  for (const auto& c : cases)
    EXPECT_EQ(rbayes::batchSize(c.q, c.c, c.iterations, c.bytes), c.batch)
        << c.q << " normals, " << c.c << " chi-squares, " << c.iterations << " iterations, " << c.bytes << " bytes";
}

// What one iteration saw.
struct Seen {
  uint64_t it;
  std::vector<double> normals, chis;
};

// The pipeline over `iterations` with at most `bytes` per batch against the
// same variates generated directly: one call of all the normals, then one of
// all the chi-squares (whatever the batches).
void checkPipeline(uint64_t iterations, uint64_t q, uint64_t bytes = rbayes::BATCH_BYTES) {
  const uint64_t c = 3;
  const double df[c] = {1.5, 40, 0.7};
  std::vector<Seen> seen;
  uint64_t batch = 0;
  {
    vexrand::RngContext<double> rng(77, 0);
    rbayes::VariateBatches<double> batches;
    batches.bytes = bytes;
    batches.allocate(q, c, iterations, df);
    batch = batches.batch;
    batches.run(rng, [&](uint64_t it, vex::DataStream<double>& normals, vex::DataStream<double>& chis) {
      const double* z = normals.fetch(q);
      const double* x = chis.fetch(c);
      seen.push_back({it, std::vector<double>(z, z + q), std::vector<double>(x, x + c)});
      EXPECT_EQ(normals.remaining % q, 0u);
    });
  }
  ASSERT_EQ(seen.size(), iterations);
  if (iterations == 0) return;
  vexrand::RngContext<double> rng(77, 0);
  vex::HVector<double> dfHost(c, vex::MEM_HOST);
  std::copy(df, df + c, dfHost.data);
  vex::HVector<double> z(q * iterations, vex::MEM_HOST), x(c * iterations, vex::MEM_HOST);
  vex::DeviceVector<double> xd(c * iterations), dfd(dfHost);
  rng.generateNormal(z, 0, 1);
  rng.generateChiSq(xd, dfd);
  x.copy(xd, 0, 0, c * iterations);
  for (uint64_t i = 0; i < iterations; ++i) {
    const Seen& s = seen[i];
    ASSERT_EQ(s.it, i);
    for (uint64_t j = 0; j < q; ++j)
      ASSERT_EQ(s.normals[j], z.data[i * q + j]) << "iteration " << i << ", batch " << batch;
    for (uint64_t j = 0; j < c; ++j)
      ASSERT_EQ(s.chis[j], x.data[i * c + j]) << "iteration " << i << ", batch " << batch;
  }
}

TEST(Pipeline, OneBatchMatchesDirectGeneration) {
  for (uint64_t iterations : {0, 1, 16, 17, 50}) {
    SCOPED_TRACE(iterations);
    checkPipeline(iterations, 3);
  }
  // Several generation pieces (64 rounds of the 1024 states).
  checkPipeline(40, 5000);
}

// The chain's variates do not depend on the batch size: batches of 1024
// iterations (whole rounds of the 1024 states, 3 normals per state and
// batch, so Box-Muller's held-back values cross batches), of 100 and of 7
// (batches starting within a round), and of one iteration.
TEST(Pipeline, SeveralBatchesMatchOneBatch) {
  const struct { uint64_t iterations, q, batch; } cases[] = {{2500, 3, 1024}, {2500, 3, 100}, {300, 5, 7}, {40, 2, 1}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.batch);
    checkPipeline(c.iterations, c.q, 8 * (c.q + 3) * c.batch);
  }
}

TEST(Pipeline, ChiSquaresFollowTheirPositionsDegreesOfFreedom) {
  const uint64_t iterations = 4000;
  const double df[3] = {0.5, 3, 60};
  vexrand::RngContext<double> rng(5, 0);
  rbayes::VariateBatches<double> batches;
  batches.bytes = 8 * 4 * 1024;
  batches.allocate(1, 3, iterations, df);
  EXPECT_EQ(batches.batch, 1024u);
  double sum[3] = {0, 0, 0};
  batches.run(rng, [&](uint64_t, vex::DataStream<double>& normals, vex::DataStream<double>& chis) {
    normals.fetch(1);
    const double* x = chis.fetch(3);
    for (int j = 0; j < 3; ++j) sum[j] += x[j];
  });
  // The mean of chi-square(f) is f with standard deviation sqrt(2 f / n).
  for (int j = 0; j < 3; ++j) EXPECT_NEAR(sum[j] / iterations, df[j], 5 * std::sqrt(2 * df[j] / iterations)) << j;
}

// The skip of a long run's normals goes in launches of 4096 rounds of the
// states, polling between them when asked: three launches leave the states
// where one generation call of as many normals does.
TEST(SkipNormals, LaunchesOfWholeRoundsPollAndMatchOneGenerationCall) {
  vexrand::RngContext<double> skipped(31, 0), generated(31, 0);
  const uint64_t count = 2 * 4096 * skipped.stateCount + 5;
  const long polls = vextest::interruptPolls();
  rbayes::skipNormals(skipped, count, true);
  EXPECT_EQ(vextest::interruptPolls() - polls, 2);
  {
    vex::DeviceVector<double> all(count);
    generated.generateNormal(all, 0, 1);
  }
  vex::HVector<double> a(3000, vex::MEM_HOST), b(3000, vex::MEM_HOST);
  skipped.generateNormal(a, 0, 1);
  generated.generateNormal(b, 0, 1);
  EXPECT_EQ(std::vector<double>(a.data, a.data + 3000), std::vector<double>(b.data, b.data + 3000));
  vextest::setInterrupted(true);
  EXPECT_EQ(messageOf([&] { rbayes::skipNormals(skipped, count, true); }), "Caught user interruption!");
  EXPECT_EQ(messageOf([&] { rbayes::skipNormals(skipped, count); }), "<no exception>");
  vextest::setInterrupted(false);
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
