// Sequences: shapes, views, copies and data movement between frames, with
// padding (units not a multiple of 128) that must stay 0.
#include "dnxtest.h"

#include "dnxnet/common/dnxstructs.h"
#include "testbind.h"

#include <gtest/gtest.h>

#include <cmath>

using namespace dnxnet;
using dnxtest::get;
using dnxtest::image;
using dnxtest::nonzeroPadding;
using dnxtest::put;

namespace {

// A distinct nonzero value for each row, column and frame while rows and columns stay under 100.
// For example, code(4, 8, 2) = 1 + 4 + 800 + 20000 = 20805. The 1 keeps every data element
// different from zero padding.
float code(uint32_t r, uint32_t c, uint32_t t) { return 1 + r + 100.0f * c + 10000.0f * t; }

}  // namespace

TEST(Sequence, AllocShapesAndClears) {
  struct Case {
    uint32_t features, batch, frames, units, stride;
  };
  for (const Case& k :
       {Case{10, 64, 1, 640, 640}, Case{10, 100, 1, 1000, 1024}, Case{1, 1, 1, 1, 128}, Case{7, 3, 4, 21, 128}}) {
    DSequence<float> s;
    s.alloc(k.features, k.batch, k.frames);
    EXPECT_EQ(s.units, k.units);
    EXPECT_EQ(s.stride, k.stride);
    // The whole buffer is frames * stride; for example 4 * 128 = 512 for the last case.
    EXPECT_EQ(s.values().length(), (size_t)k.frames * k.stride);
    for (float v : get(s, SC_VALUE)) ASSERT_EQ(v, 0);
    for (float v : get(s, SC_GRADIENT)) ASSERT_EQ(v, 0);
  }
}

// Clearing gigabytes takes seconds: a clear beyond 2^24 elements polls for
// an interrupt between its slices.
TEST(Sequence, LargeClearsPollBetweenSlices) {
  DSequence<float> s;
  // 4096 * 4097 = 16,781,312 elements, above 2^24 = 16,777,216, so this clear takes the polling
  // path exactly once.
  s.alloc(4096, 4097, 1);  // just above 2^24 elements
  long before = vextest::interruptPolls();
  s.setAllZero(SC_VALUE);
  EXPECT_EQ(vextest::interruptPolls() - before, 1);
  // With the flag set, the next large clear throws the interruption message. The flag is cleared
  // again so the rest of the test is not affected.
  vextest::setInterrupted(true);
  EXPECT_EQ(vextest::messageOf([&] { s.setAllZero(SC_GRADIENT); }), "Caught user interruption!");
  vextest::setInterrupted(false);
  before = vextest::interruptPolls();
  // 4096 * 4096 is exactly 2^24, not beyond it, so no poll is expected.
  DSequence<float> small(4096, 4096, 1);
  small.setAllZero(SC_VALUE);
  EXPECT_EQ(vextest::interruptPolls() - before, 0);
}

TEST(Sequence, RepeatedAllocKeepsContentsAndReshapeClears) {
  DSequence<float> s;
  s.alloc(10, 100, 2);
  put(s, std::vector<float>(s.length(), 3.0f), SC_VALUE);
  put(s, std::vector<float>(s.length(), 4.0f), SC_GRADIENT);
  // The same shape again keeps both buffers' contents.
  s.alloc(10, 100, 2);
  EXPECT_EQ(get(s, SC_VALUE)[5], 3.0f);
  EXPECT_EQ(get(s, SC_GRADIENT)[5], 4.0f);
  s.alloc(10, 90, 2);  // only the batch changes: capacity suffices, contents cleared
  // 900 units round up to 1024, the stride the buffer already had.
  EXPECT_EQ(s.stride, 1024u);
  for (float v : get(s, SC_VALUE)) ASSERT_EQ(v, 0);
  for (float v : get(s, SC_GRADIENT)) ASSERT_EQ(v, 0);
}

TEST(Sequence, ViewsCoverFramesAndCannotGrow) {
  DSequence<float> s;
  s.alloc(3, 5, 4);
  put(s, image(s, code));
  // A view from frame 1 to the end covers 3 of the 4 frames, and its first element is code(0, 0,
  // 1) = 10001.
  DSequence<float> rest(s, 1, ALL_FRAMES);
  EXPECT_EQ(rest.frames, 3u);
  EXPECT_EQ(get(rest)[0], code(0, 0, 1));
  // A count that runs past the end is clipped to the 2 frames that remain.
  DSequence<float> clipped(s, 2, 10);
  EXPECT_EQ(clipped.frames, 2u);
  // A start beyond the last frame gives an empty view, not an error.
  DSequence<float> none(s, 9, 1);
  EXPECT_EQ(none.frames, 0u);
  EXPECT_TRUE(none.empty());
  none.setAll(1.0f, SC_VALUE);  // nothing to do on an empty sequence
  // A view wraps memory it does not own, so it cannot be reallocated.
  EXPECT_EQ(vextest::messageOf([&] { rest.alloc(3, 6, 1); }), "Error in attempts to reallocate wrapped memory.");

  DSequence<float> alias;
  // mock aliases every frame of s and shares its gradient storage.
  alias.mock(s);
  EXPECT_EQ(alias.frames, 4u);
  EXPECT_EQ(alias.frameData(SC_GRADIENT), s.frameData(SC_GRADIENT));
  EXPECT_EQ(vextest::messageOf([&] { alias.alloc(1, 1, 1); }), "Error in attempts to reallocate wrapped memory.");
}

TEST(Sequence, SetAllWritesDataAndZeroesPadding) {
  DSequence<float> s;
  s.alloc(10, 100, 2);
  // The 7 also fills the padding, so the comparison shows that setAll overwrites it.
  put(s, std::vector<float>(s.length(), 7.0f));
  s.setAll(2.5f, SC_VALUE);
  const std::vector<float> h = get(s);
  EXPECT_EQ(h, image(s, [](uint32_t, uint32_t, uint32_t) { return 2.5f; }));
  s.setAllZero(SC_VALUE);
  for (float v : get(s)) ASSERT_EQ(v, 0);
}

TEST(Sequence, PackDropsPadding) {
  for (uint32_t batch : {64u, 100u}) {  // units 640 = stride, and 1000 < stride 1024
    DSequence<float> s;
    s.alloc(10, batch, 3);
    // Padding -1 makes any padding that leaks into the packed output visible.
    put(s, image(s, code, -1.0f));
    vex::DeviceVector<float> out(3 * s.units);
    s.pack(out, SC_VALUE);
    vex::HVector<float> host(3 * s.units, vex::MEM_HOST);
    s.pack(host, SC_VALUE);
    const std::vector<float> d = get(out);
    // Packed order: frames outermost, then columns, then rows, giving column-major data per frame
    // without padding.
    for (uint32_t t = 0, i = 0; t < 3; ++t)
      for (uint32_t c = 0; c < batch; ++c)
        for (uint32_t r = 0; r < 10; ++r, ++i) {
          ASSERT_EQ(d[i], code(r, c, t));
          ASSERT_EQ(host.data[i], code(r, c, t));
        }
  }
}

TEST(Sequence, CopiesCarryPaddingAndReverseFrames) {
  DSequence<float> src, dst, rev;
  src.alloc(5, 9, 3);
  dst.alloc(5, 9, 3);
  rev.alloc(5, 9, 3);
  // Padding 0.5 in the gradient shows whether copy and reverseCopy move the padding along with the
  // data.
  put(src, image(src, code, 0.5f), SC_GRADIENT);
  dst.copy(src, SC_GRADIENT);
  EXPECT_EQ(get(dst, SC_GRADIENT), get(src, SC_GRADIENT));
  rev.reverseCopy(src, SC_GRADIENT);
  // Frame t of rev holds frame 2 - t of src.
  const auto reversed = [](uint32_t r, uint32_t c, uint32_t t) { return code(r, c, 2 - t); };
  EXPECT_EQ(get(rev, SC_GRADIENT), image(src, reversed, 0.5f));

  HSequence<float> host(vex::MEM_PINNED);
  host.clone(src);
  EXPECT_EQ(host.stride, src.stride);
  // at takes the buffer, then row, column and frame; the value is code(4, 8, 2) = 20805.
  EXPECT_EQ(host.at(SC_GRADIENT, 4, 8, 2), code(4, 8, 2));
  DSequence<float> back(5, 9, 3);
  back.copy(host, SC_GRADIENT);
  EXPECT_EQ(get(back, SC_GRADIENT), get(src, SC_GRADIENT));
}

TEST(Sequence, BatchTimeTransposeSwapsSampleAndFrame) {
  DSequence<float> src, dst;
  src.alloc(7, 3, 5);
  dst.alloc(7, 5, 3);
  put(src, image(src, code, 9.0f));
  // dst starts at 9 everywhere, so a stale element cannot pass for a transposed one.
  put(dst, std::vector<float>(dst.length(), 9.0f));
  dst.batchTimeTranspose(src, SC_VALUE);
  // dst(r, c, t) = src(r, t, c): samples and frames change places.
  EXPECT_EQ(get(dst), image(dst, [](uint32_t r, uint32_t c, uint32_t t) { return code(r, t, c); }));
}

TEST(Sequence, ConcatAndSplitStackRowsPerFrame) {
  DSequence<float> a, b, whole;
  a.alloc(3, 11, 2);
  b.alloc(4, 11, 2);
  whole.alloc(7, 11, 2);
  put(a, image(a, code));
  put(b, image(b, [](uint32_t r, uint32_t c, uint32_t t) { return -code(r, c, t); }));
  const std::vector<const DSequence<float>*> parts{&a, &b};
  whole.concat(parts, SC_VALUE, 0);  // frame 0 only
  std::vector<float> h = get(whole);
  // Frame 1's second element, still 0 because only frame 0 was concatenated.
  EXPECT_EQ(h[whole.stride + 1], 0.0f);
  whole.concat(parts, SC_VALUE, whole.frames);
  h = get(whole);
  // Rows 0 to 2 come from a and rows 3 to 6 from b, negated.
  const auto stacked = [](uint32_t r, uint32_t c, uint32_t t) { return r < 3 ? code(r, c, t) : -code(r - 3, c, t); };
  EXPECT_EQ(h, image(whole, stacked));

  DSequence<float> a2(3, 11, 2), b2(4, 11, 2);
  whole.split({&a2, &b2}, SC_VALUE, ALL_FRAMES);
  // Only the data elements of each frame are compared; padding is left out.
  for (uint32_t t = 0; t < 2; ++t)
    for (size_t i = 0; i < a.units; ++i) {
      ASSERT_EQ(get(a2)[t * a.stride + i], get(a)[t * a.stride + i]);
      ASSERT_EQ(get(b2)[t * b.stride + i], get(b)[t * b.stride + i]);
    }
}

TEST(Sequence, StripsMoveAndAccumulateRowBands) {
  DSequence<float> big, strip;
  big.alloc(6, 5, 2);
  strip.alloc(2, 5, 2);
  put(big, image(big, code));
  // Rows 3 and 4 of each 6-row column go into the 2-row strip.
  big.extractStrip(strip, SC_VALUE, ALL_FRAMES, 3);
  EXPECT_EQ(get(strip), image(strip, [](uint32_t r, uint32_t c, uint32_t t) { return code(r + 3, c, t); }));
  big.accumulateStrip(strip, SC_VALUE, ALL_FRAMES, 3);
  // Adding the same band again doubles the strip.
  EXPECT_EQ(get(strip), image(strip, [](uint32_t r, uint32_t c, uint32_t t) { return 2 * code(r + 3, c, t); }));
  big.accumulateStrip(strip, SC_VALUE, 1, 0);  // frame 1 only
  std::vector<float> h = get(strip);
  EXPECT_EQ(h[0], 2 * code(3, 0, 0));
  // In frame 1 the strip gains rows 0 and 1 of big, because the row offset is 0.
  EXPECT_EQ(h[strip.stride], 2 * code(3, 0, 1) + code(0, 0, 1));
  EXPECT_EQ(nonzeroPadding(strip, h), 0u);
  // Writes the strip over rows 0 and 1 of big. big.stride + 6 is frame 1, column 1, row 0 (6 rows
  // per column), which now holds the strip's frame 1, column 1, row 0.
  big.insertStrip(strip, SC_VALUE, ALL_FRAMES, 0);
  EXPECT_EQ(get(big)[big.stride + 6], 2 * code(3, 1, 1) + code(0, 1, 1));
}

TEST(Columns, SoftmaxEdgeCases) {
  DSequence<float> one;  // one feature row: every element becomes 1
  one.alloc(1, 40, 2);
  put(one, image(one, code));
  one.findSoftmax();
  EXPECT_EQ(get(one), image(one, [](uint32_t, uint32_t, uint32_t) { return 1.0f; }));

  DSequence<float> s;
  s.alloc(4, 3, 1);
  const float inf = INFINITY;
  // One column per case: equal values, all -inf, and a single 1 among zeros.
  const float cols[3][4] = {{2, 2, 2, 2}, {-inf, -inf, -inf, -inf}, {1, 0, 0, 0}};
  put(s, image(s, [&](uint32_t r, uint32_t c, uint32_t) { return cols[c][r]; }));
  s.findSoftmax();
  const std::vector<float> h = get(s);
  // Column 0 occupies elements 0 to 3: four equal inputs give 1/4 each.
  for (int i = 0; i < 4; ++i) EXPECT_FLOAT_EQ(h[i], 0.25f);
  // An all -inf column has no finite maximum, and its four outputs come out NaN.
  for (int i = 4; i < 8; ++i) EXPECT_TRUE(std::isnan(h[i]));
  // e / (e + 3) = 2.718 / 5.718 ≈ 0.4754.
  EXPECT_NEAR(h[8], std::exp(1.0f) / (std::exp(1.0f) + 3), 1e-6);

  DSequence<float> e;
  e.alloc(3, 2, 1);
  put(e, image(e, code, 5.0f));
  e.evaluate(static_cast<DsEvalAction>(1), SC_VALUE);
  // Both the data and the padding of 5 come through unchanged.
  EXPECT_EQ(get(e), image(e, code, 5.0f));
}

TEST(Columns, ColumnSumOfOneRowIsTheRow) {
  DSequence<float> s;
  s.alloc(1, 50, 3);
  put(s, image(s, code, 8.0f));
  vex::DeviceVector<float> out(150);
  s.findColumnSum(out, SC_VALUE);
  const std::vector<float> h = get(out);
  for (uint32_t t = 0; t < 3; ++t)
    for (uint32_t c = 0; c < 50; ++c) ASSERT_EQ(h[t * 50 + c], code(0, c, t));
}
