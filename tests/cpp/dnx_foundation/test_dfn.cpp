// Dense functions: element-wise products, broadcasting and row sums over
// padded multi-frame sequences, against sums computed here element by element.
#include "dnxtest.h"

#include "dnxnet/components/dnxdfn.h"

#include <gtest/gtest.h>

#include <memory>

using namespace dnxnet;
using dnxtest::get;
using dnxtest::image;
using dnxtest::nonzeroPadding;
using dnxtest::put;

namespace {

// Gives every row, column and frame its own value, so a misplaced element changes the result.
float code(uint32_t r, uint32_t c, uint32_t t) { return 0.5f + r - 0.25f * c + 3.0f * t; }

// blas is declared first, so it is built before dfn uses its pointer and destroyed after it.
struct Dfn : ::testing::Test {
  std::unique_ptr<vexlas::BlasContext> blas{vexlas::createBlasContext()};
  DNXDfnUtil<float> dfn{blas.get()};
};

}  // namespace

TEST_F(Dfn, OnesGrowInBlocksAndOnlyShorten) {
  // A request of 1000 is rounded up to a block of 1024, all of it filled with ones.
  dfn.initMultBuffer(1000);
  EXPECT_EQ(dfn.ones.capacity, 1024u);
  const std::vector<float> all = dnxtest::get(vex::DeviceVector<float>(dfn.ones.data, 1024));
  EXPECT_EQ(all, std::vector<float>(1024, 1.0f));
  float* before = dfn.ones.data;
  // A smaller request keeps the same buffer and only shortens its length.
  dfn.initMultBuffer(800);
  EXPECT_EQ(dfn.ones.length(), 800u);
  EXPECT_EQ(dfn.ones.data, before);
}

TEST_F(Dfn, HadamardProductZeroesPadding) {
  DSequence<float> a, b;
  a.alloc(7, 9, 2);
  b.alloc(7, 9, 2);
  put(a, image(a, code, 5.0f));
  put(b,
      image(
          b, [](uint32_t r, uint32_t, uint32_t t) { return 1.0f + r + t; }, 5.0f),
      SC_GRADIENT);
  // Writes a's gradient as a's value times b's gradient; the expected image has zero padding
  // although both inputs were padded with 5.
  DNXDfnUtil<float>::hadamardProduct(a, SC_GRADIENT, a, SC_VALUE, b, SC_GRADIENT);
  const std::vector<float> h = get(a, SC_GRADIENT);
  EXPECT_EQ(h, image(a, [](uint32_t r, uint32_t c, uint32_t t) { return code(r, c, t) * (1.0f + r + t); }));
}

TEST_F(Dfn, RowSumsOverFramesOverwriteOrAccumulate) {
  DSequence<float> s;
  s.alloc(5, 11, 3);  // units 55, stride 128: one product per frame
  put(s, image(s, code, 100.0f), SC_GRADIENT);
  vex::DeviceVector<float> out(5);
  put(out, std::vector<float>(5, 1.0f));
  // This form adds each row's sum over all columns and frames onto out's existing 1s, as want
  // starting at 1 shows.
  dfn.findRowSum(out, s, SC_GRADIENT);
  std::vector<float> want(5, 1.0f);
  for (uint32_t r = 0; r < 5; ++r)
    for (uint32_t t = 0; t < 3; ++t)
      for (uint32_t c = 0; c < 11; ++c) want[r] += code(r, c, t);
  EXPECT_EQ(get(out), want);
  // With false the scaled sum replaces out, so the earlier 1 drops out: 0.5 * (want - 1).
  dfn.findRowSum(out, s, 0.5f, false, SC_GRADIENT);
  for (uint32_t r = 0; r < 5; ++r) EXPECT_FLOAT_EQ(get(out)[r], 0.5f * (want[r] - 1.0f));

  DSequence<float> dense;
  dense.alloc(4, 32, 2);  // units 128 = stride: one product over both frames
  put(dense, image(dense, code));
  vex::DeviceVector<float> sums(4);
  // Scale 2 without accumulation over a sequence with no padding between frames.
  dfn.findRowSum(sums, dense, 2.0f, false, SC_VALUE);
  for (uint32_t r = 0; r < 4; ++r) {
    float w = 0;
    for (uint32_t t = 0; t < 2; ++t)
      for (uint32_t c = 0; c < 32; ++c) w += code(r, c, t);
    EXPECT_FLOAT_EQ(get(sums)[r], 2 * w);
  }
}

TEST_F(Dfn, ReplicationFillsRowsAndColumnsOfEveryFrame) {
  DSequence<float> s;
  s.alloc(6, 5, 2);
  put(s, std::vector<float>(s.length(), 7.0f));
  vex::DeviceVector<float> col(6), row(10);
  put(col, {1, 2, 3, 4, 5, 6});
  put(row, {10, 11, 12, 13, 14, 15, 16, 17, 18, 19});
  // Row r of every frame takes col[r]; the 7s in padding are left as they were.
  dfn.replicateCol(s, col, SC_VALUE);
  EXPECT_EQ(get(s), image(
                        s, [](uint32_t r, uint32_t, uint32_t) { return 1.0f + r; }, 7.0f));  // padding untouched
  // row holds 5 columns x 2 frames = 10 values: column c of frame t takes row[t * 5 + c].
  dfn.replicateRow(s, row, SC_VALUE);
  EXPECT_EQ(get(s), image(
                        s, [](uint32_t, uint32_t c, uint32_t t) { return 10.0f + t * 5 + c; }, 7.0f));
}
