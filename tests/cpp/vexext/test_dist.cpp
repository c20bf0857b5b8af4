// The distance matrix's row blocks: how many observations a block holds, that
// the distances do not depend on it (nor on a few long rows' split among the
// threads), rows longer than a float counts, and the failure when not even
// the smallest blocks fit the device.
#include <gtest/gtest.h>

#ifndef VEX_BACKEND_CUDA
#include <cudahost/control.h>
#endif

#include <cmath>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include "testbind.h"
#include "vexext/vexdist.h"

namespace {

using vextest::messageOf;

TEST(DistanceBlocks, RowsFollowTheMemoryTheyNeed) {
  struct Case {
    size_t n, m, budget, rows;
  };
  const size_t MiB = size_t(1) << 20;
  const std::vector<Case> cases = {
      {0, 10, 256 * MiB, 1},                       // nothing to compute, still a valid block
      {2, 300000, 256 * MiB, 2},                   // few observations: no more rows than they have
      {5000, 40, 256 * MiB, vexdist::DIST_BLOCK},  // many observations of few variables
      {5000, 400000, 256 * MiB, 167},              // 1.6 MB per observation: 167 of them in 256 MiB
      {9, 1000, 4000 * 3 + 1, 3},                  // three rows of 4000 bytes fit
      {9, 1000, 100, 1},                           // not even one row fits: one row all the same
  };
  for (const Case& c : cases)
    EXPECT_EQ(vexdist::blockRows(c.n, c.m, sizeof(float), c.budget), c.rows) << c.n << " x " << c.m;
}

// Every metric on data with missing, infinite and zero values, computed in
// one block and in blocks of 7, 8 and 13 observations (a last block shorter
// than the others, several block pairs): the same bits.
TEST(DistanceBlocks, DistancesDoNotDependOnTheBlocks) {
  const size_t n = 45, m = 11;
  std::mt19937 rng(11);
  std::normal_distribution<float> normal;
  std::uniform_int_distribution<int> pick(0, 19);
  std::vector<float> x(n * m);
  for (float& v : x) {
    const int r = pick(rng);
    v = r == 0   ? std::numeric_limits<float>::quiet_NaN()
        : r == 1 ? std::numeric_limits<float>::infinity()
        : r < 5  ? 0.0f
                 : normal(rng);
  }
  vex::HVector<float> data(x.data(), x.size(), vex::MEM_HOST);
  const size_t packed = n * (n - 1) / 2;
  for (int code = VEXDIST_EUCLIDEAN; code <= VEXDIST_MINKOWSKI; ++code) {
    std::vector<float> whole(packed, -1.0f);
    vex::HVector<float> wholeOut(whole.data(), packed, vex::MEM_HOST);
    vexdist::VEXDist<float>{data, n, m, VEXDIST_TYPE(code), 1.5f}.find(wholeOut);
    for (size_t rows : {7, 8, 13}) {
      std::vector<float> split(packed, -2.0f);
      vex::HVector<float> splitOut(split.data(), packed, vex::MEM_HOST);
      vexdist::VEXDist<float> dist{data, n, m, VEXDIST_TYPE(code), 1.5f, rows * m * sizeof(float)};
      dist.find(splitOut);
      EXPECT_EQ(std::memcmp(whole.data(), split.data(), packed * sizeof(float)), 0)
          << "metric " << code << ", blocks of " << rows;
    }
  }
}

// A few long rows, their components split among the threads, against the
// same rows computed with more (the square kernel of the row blocks): every
// metric, 2, 3, 5 and 8 rows (each count of rows has its kernel), missing
// and zero values, a last run and a last chunk cut short; then with infinite
// values too, and values whose squares overflow or whose Canberra sums do
// (computed again). A Canberra pair with an infinite sum is computed again
// whole, so only the rows without them show its stretches. Only the sums of
// the runs are grouped otherwise, so the distances agree to a unit or two of
// the last place; counts and maxima exactly.
TEST(DistanceBlocks, FewLongRowsAgreeWithTheBlocks) {
#ifndef VEX_BACKEND_CUDA
  cudahost::setWorkerCount(4);
#endif
  const size_t m = 20 * 256 + 3, more = vexdist::FEW_ROWS + 1;
  std::mt19937 rng(5);
  std::normal_distribution<float> normal;
  std::uniform_int_distribution<int> pick(0, 99);
  for (bool extremes : {false, true})
    for (size_t n : {2, 3, 5, 8}) {
      // The first n of `more` rows, which the blocks compute.
      std::vector<float> all(more * m);
      for (size_t k = 0; k < all.size(); ++k) {
        const int r = pick(rng);
        all[k] = r == 0               ? std::numeric_limits<float>::quiet_NaN()
                 : r == 1 && extremes ? -std::numeric_limits<float>::infinity()
                 : r < 8              ? 0.0f
                                      : normal(rng);
      }
      // Values from 2^127 up in one stretch, in the last observation and a
      // few of the first one's of the opposite sign: squares and Canberra
      // sums overflow there.
      if (extremes) {
        for (size_t k = 300; k < 340; ++k) all[(n - 1) + k * more] = 3e38f;
        for (size_t k = 320; k < 330; ++k) all[k * more] = -3e38f;
      }
      std::vector<float> x(n * m);
      for (size_t k = 0; k < m; ++k)
        for (size_t r = 0; r < n; ++r) x[r + k * n] = all[r + k * more];
      vex::HVector<float> data(x.data(), x.size(), vex::MEM_HOST);
      vex::HVector<float> allData(all.data(), all.size(), vex::MEM_HOST);
      const size_t packed = n * (n - 1) / 2, allPacked = more * (more - 1) / 2;
      for (int code = VEXDIST_EUCLIDEAN; code <= VEXDIST_MINKOWSKI; ++code) {
        std::vector<float> split(packed, -1.0f), blocks(allPacked, -2.0f);
        vex::HVector<float> splitOut(split.data(), packed, vex::MEM_HOST);
        vex::HVector<float> blocksOut(blocks.data(), allPacked, vex::MEM_HOST);
        vexdist::VEXDist<float>{data, n, m, VEXDIST_TYPE(code), 1.5f}.find(splitOut);
        vexdist::VEXDist<float>{allData, more, m, VEXDIST_TYPE(code), 1.5f}.find(blocksOut);
        size_t k = 0;
        for (size_t r = 0; r + 1 < n; ++r)
          for (size_t c = r + 1; c < n; ++c, ++k) {
            const float block = blocks[r * more - r * (r + 1) / 2 + c - r - 1];
            const std::string where = std::to_string(n) + " rows" + (extremes ? " with infinite and huge values" : "") +
                                      ", metric " + std::to_string(code) + ", pair " + std::to_string(k);
            if (std::isnan(block) || std::isinf(block))
              EXPECT_EQ(std::memcmp(&split[k], &block, sizeof(float)), 0) << where;
            else
              EXPECT_NEAR(split[k], block, std::abs(block) * 0x1p-22) << where;
          }
      }
    }
#ifndef VEX_BACKEND_CUDA
  cudahost::setWorkerCount(0);
#endif
}

// Rows longer than 2^24 components, whose neighbouring components no float
// index tells apart. All zero but the last component of the second of four
// rows: a few rows, split among the threads, read every component. More
// rows need the arrays of the row blocks, which hold at most as many
// components as the device allows: beyond it they are refused.
TEST(DistanceBlocks, RowsLongerThanAFloatCounts) {
  const size_t m = (size_t(1) << 24) + 2;
  {
    const size_t n = 4;
    std::vector<float> x(n * m, 0.0f), d(n * (n - 1) / 2, -1.0f);
    x[1 + (m - 1) * n] = 1.0f;
    vex::HVector<float> data(x.data(), x.size(), vex::MEM_HOST);
    vex::HVector<float> out(d.data(), d.size(), vex::MEM_HOST);
    vexdist::VEXDist<float>{data, n, m, VEXDIST_EUCLIDEAN, 2.0f}.find(out);
    EXPECT_EQ(d, (std::vector<float>{1, 0, 0, 1, 1, 0}));
  }
  int height = 0;
  ASSERT_EQ(cudaSuccess, cudaDeviceGetAttribute(&height, cudaDevAttrMaxTexture2DHeight, 0));
  const size_t n = vexdist::FEW_ROWS + 1, rows = size_t(height) + 1;
  // Refused before a value is read: the rows need not be in memory.
  std::unique_ptr<float, void (*)(void*)> x(static_cast<float*>(std::calloc(n * rows, sizeof(float))), std::free);
  ASSERT_NE(x, nullptr);
  std::vector<float> d(n * (n - 1) / 2, -1.0f);
  vex::HVector<float> data(x.get(), n * rows, vex::MEM_HOST);
  vex::HVector<float> out(d.data(), d.size(), vex::MEM_HOST);
  EXPECT_EQ(messageOf([&] {
              vexdist::VEXDist<float>{data, n, rows, VEXDIST_MANHATTAN, 2.0f}.find(out);
            }),
            "Too many variables for the distances of more than 8 observations: " + std::to_string(rows) + " (at most " +
                std::to_string(height) + ", the rows of the device's arrays)");
  EXPECT_EQ(d[0], -1.0f);
}

#ifndef VEX_BACKEND_CUDA
TEST(DistanceBlocks, BlocksThatDoNotFitSayWhatWasAskedFor) {
  // More rows than the few that are read where they lie.
  const size_t n = vexdist::FEW_ROWS + 1, m = 1 << 20;
  std::vector<float> x(n * m, 1.0f), d(n * (n - 1) / 2, -1.0f);
  vex::HVector<float> data(x.data(), x.size(), vex::MEM_HOST);
  vex::HVector<float> out(d.data(), d.size(), vex::MEM_HOST);
  cudahost::setDeviceMemoryTotal(size_t(4) << 20);
  const std::string message = messageOf([&] {
    vexdist::VEXDist<float>{data, n, m, VEXDIST_EUCLIDEAN, 2.0f}.find(out);
  });
  cudahost::setDeviceMemoryTotal(size_t(16) << 30);
  EXPECT_EQ(message,
            "Unable to allocate 37749060 bytes of device memory for the distances: 1 row block of 9 x 1048576 values "
            "and a 9 x 9 result block");
  EXPECT_EQ(d[0], -1.0f);
  EXPECT_EQ(cudaSuccess, cudaGetLastError());
}
#endif

}  // namespace
