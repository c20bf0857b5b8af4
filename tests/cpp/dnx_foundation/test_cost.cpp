// Cost functions and their gradients against torch (sum reductions divided by
// the batch size), softmax regression with multiclass cross-entropy against
// torch's cross_entropy on the logits, and the Part's edge cases.
#include "dnxtest.h"
#include "pyoracle.h"
#include "testbind.h"

#include "dnxnet/common/dnxcontext.h"
#include "dnxnet/components/dnxcost.h"
#include "inc/vexfpmodes.h"

#include <gtest/gtest.h>

#include <cmath>
#include <random>

using namespace dnxnet;
using dnxns::Process;
using dnxtest::closeness;
using dnxtest::get;
using dnxtest::imageOf;
using dnxtest::nonzeroPadding;
using dnxtest::packedOf;
using dnxtest::put;

// Each case draws outputs and targets of its kinds, runs forward and backward, and queues a torch
// script for the same sum divided by 7, the batch of out; one py.run then checks every case.
TEST(CostOracle, ValuesAndGradientsMatchTorch) {
  struct Case {
    Process::CostFunction type;
    std::string torch;
    int yKind, tKind;
  };  // kinds: 0 normal, 1 (0,1), 2 +-1
  // The margin losses get ±1 targets, plain cross-entropy gets outputs and targets inside (0,1) so
  // its logarithms stay finite, and the logit form takes unbounded outputs with (0,1) targets.
  const std::vector<Case> cases{
      {Process::MEAN_SQ_ERROR, "((y - t) ** 2).sum() / 2", 0, 0},
      {Process::ABSOLUTE_VALUE, "(y - t).abs().sum()", 0, 0},
      {Process::MARGIN, "F.relu(1 - t * y).sum()", 0, 2},
      {Process::SOFT_MARGIN, "F.soft_margin_loss(y, t, reduction='sum')", 0, 2},
      {Process::CROSS_ENTROPY, "F.binary_cross_entropy(y, t, reduction='sum')", 1, 1},
      {Process::CROSS_ENTROPY_LOGIT, "F.binary_cross_entropy_with_logits(y, t, reduction='sum')", 0, 1}};
  DSequence<float> out, target;
  out.alloc(5, 7, 2);
  target.alloc(5, 7, 2);
  // n counts the real terms over both frames, padding excluded (5 x 7 = 35 units per frame, so
  // 70); the torch vectors and the packed gradients each hold n values.
  const size_t n = (size_t)out.units * out.frames;
  std::mt19937 gen(21);
  auto draw = [&](int kind) {
    std::vector<float> v(n);
    std::normal_distribution<float> nd(0, 1.5f);
    std::uniform_real_distribution<float> ud(0.02f, 0.98f);
    // Kind 2 turns a uniform draw into -1 or 1 with equal odds; kind 1 stays within [0.02, 0.98].
    for (float& x : v) x = kind == 0 ? nd(gen) : kind == 1 ? ud(gen) : (ud(gen) < 0.5f ? -1.0f : 1.0f);
    return v;
  };
  pyoracle::Script py;
  py.add("import torch.nn.functional as F");
  std::vector<float> values;
  std::vector<std::vector<float>> grads;
  for (const Case& c : cases) {
    const std::vector<float> y = draw(c.yKind), t = draw(c.tKind);
    put(out, imageOf(out, y, 0.25f));
    put(out, imageOf(out, y, 9.0f), SC_GRADIENT);
    put(target, imageOf(target, t, 0.75f));
    const auto cost = DNXCostFunction<float>::create(c.type);
    values.push_back(cost->forward(out, target));
    cost->backward(out, target);
    const std::vector<float> g = get(out, SC_GRADIENT);
    EXPECT_EQ(nonzeroPadding(out, g), 0u) << c.torch;
    // packedOf drops the padding so the gradient lines up element for element with torch's y.grad.
    grads.push_back(packedOf(out, g));
    py.add("y = torch.from_numpy(" + py.vec(y.data(), n) + ").requires_grad_(True)");
    py.add("t = torch.from_numpy(" + py.vec(t.data(), n) + ")");
    py.add("v = (" + c.torch + ") / 7\nv.backward()");
    py.print("v");
    py.print("y.grad");
  }
  // For each case the script prints v and then its n gradient values, so case k starts at offset k
  // * (n + 1).
  const std::vector<double> r = py.run();
  ASSERT_EQ(r.size(), cases.size() * (n + 1));
  for (size_t k = 0; k < cases.size(); ++k) {
    const double* at = r.data() + k * (n + 1);
    // The tolerance is relative to 1 + |v|, so costs near 0 still get an absolute margin.
    EXPECT_NEAR(values[k], at[0], 1e-5 * (1 + std::abs(at[0]))) << cases[k].torch;
    EXPECT_LE(closeness(grads[k], std::vector<double>(at + 1, at + 1 + n), 1e-6, 1e-4), 1) << cases[k].torch;
  }
}

// Softmax followed by multiclass cross-entropy should equal torch's cross_entropy on the raw
// logits, which applies log-softmax itself; the gradient is read at the logits after both backward
// passes.
TEST(CostOracle, SoftmaxRegressionWithMulticlassCrossEntropyMatchesTorch) {
  DNXContext<float> ctx(7);
  const auto regression = DNXRegression<float>::create(ctx, Process::SOFTMAX);
  const auto cost = DNXCostFunction<float>::create(Process::CROSS_ENTROPY_MULTICLASS);
  const uint32_t classes = 10, batch = 33;
  DSequence<float> logits, target;
  logits.alloc(classes, batch, 1);
  target.alloc(classes, batch, 1);
  std::mt19937 gen(2);
  std::normal_distribution<float> nd(0, 3);
  std::vector<float> x(classes * batch), t(classes * batch, 0), labels(batch);
  for (float& v : x) v = nd(gen);
  for (uint32_t c = 0; c < batch; ++c) {
    // Each batch entry c gets one label; its one-hot target lies at c * classes + label, so the
    // classes of one entry are contiguous.
    labels[c] = (float)(gen() % classes);
    t[c * classes + (uint32_t)labels[c]] = 1;
  }
  put(logits, imageOf(logits, x, 0));
  put(target, imageOf(target, t, 0));
  const DSequence<float>& y = regression->forward(logits);
  const float value = cost->forward(y, target);
  cost->backward(y, target);
  regression->backward();
  pyoracle::Script py;
  py.add("import torch.nn.functional as F");
  // Because classes are contiguous per batch entry, the flat x reshapes to 33 rows of 10 logits,
  // matching F.cross_entropy's batch-by-class layout.
  py.add("x = torch.from_numpy(" + py.vec(x.data(), x.size()) + ").reshape(33, 10).requires_grad_(True)");
  py.add("l = torch.from_numpy(" + py.vec(labels.data(), labels.size()) + ").long()");
  py.add("v = F.cross_entropy(x, l, reduction='sum') / 33\nv.backward()");
  py.print("v");
  py.print("x.grad");
  const std::vector<double> r = py.run();
  ASSERT_EQ(r.size(), 1 + x.size());
  // The tolerance scales with r[0] alone, which is positive for a cross-entropy.
  EXPECT_NEAR(value, r[0], 1e-5 * r[0]);
  EXPECT_LE(
      closeness(packedOf(logits, get(logits, SC_GRADIENT)), std::vector<double>(r.begin() + 1, r.end()), 1e-7, 1e-4),
      1);
}

// An output of 2 x 50,000 terms, padding between its frames, is summed in
// several blocks: the sum is the terms' sum (in double precision, over the
// batch), padding left out.
TEST(Cost, SumOverSeveralBlocks) {
  // 1000 x 50 gives 50,000 units per frame and two frames; the batch is 50, hence the division by
  // 50.
  DSequence<float> y, t;
  y.alloc(1000, 50, 2);
  t.alloc(1000, 50, 2);
  const size_t n = size_t(y.units) * y.frames;
  std::mt19937 gen(5);
  std::uniform_real_distribution<float> ud(-1, 1);
  std::vector<float> yv(n), tv(n, 0.25f);
  for (float& v : yv) v = ud(gen);
  // Padding of 7 against target padding of -3 would add large terms if the sum reached it.
  put(y, imageOf(y, yv, 7.0f));
  put(t, imageOf(t, tv, -3.0f));
  double sum = 0;
  for (size_t i = 0; i < n; ++i) sum += 0.5 * (double(yv[i]) - tv[i]) * (double(yv[i]) - tv[i]);
  EXPECT_NEAR(DNXCostFunction<float>::create(Process::MEAN_SQ_ERROR)->forward(y, t), sum / 50, 1e-5 * sum / 50);
}

TEST(Cost, EdgeCasesOfThePart) {
  DSequence<float> y, t;
  auto eval = [&](Process::CostFunction type, uint32_t features, uint32_t batch, std::vector<float> yv,
                  std::vector<float> tv) {
    y.alloc(features, batch, 1);
    t.alloc(features, batch, 1);
    put(y, imageOf(y, yv, 0));
    put(t, imageOf(t, tv, 0));
    return DNXCostFunction<float>::create(type)->forward(y, t);
  };
  EXPECT_FLOAT_EQ(eval(Process::MEAN_SQ_ERROR, 2, 1, {1, 3}, {0, 0}), 5.0f);
  EXPECT_FLOAT_EQ(eval(Process::MEAN_SQ_ERROR, 1, 2, {1, 3}, {0, 0}), 2.5f);
  // The forward call must fail with exactly this message, which messageOf captures.
  EXPECT_EQ(vextest::messageOf([&] { eval(Process::MARGIN, 2, 1, {1, 3}, {1, 0}); }), "NAN cost value (cf=3)");
  // An output of 0 with target 1 is clamped rather than infinite: 103.28 is -ln(2^-149); the entry
  // with target 0 at output 0 adds nothing.
  EXPECT_NEAR(eval(Process::CROSS_ENTROPY, 2, 1, {0, 0}, {0, 1}), 103.28, 0.01);
  // Only the labelled class counts: -ln(0.5) for the probability 0.5 at the target.
  EXPECT_NEAR(eval(Process::CROSS_ENTROPY_MULTICLASS, 3, 1, {0.2f, 0.5f, 0.3f}, {0, 1, 0}), -std::log(0.5), 1e-6);
  // A subnormal output has its own logarithm; with subnormals flushed (as
  // the entry points run) it is 0, and the bound 2^-149 with it: the cost
  // is still clamped, not infinite.
  EXPECT_NEAR(eval(Process::CROSS_ENTROPY_MULTICLASS, 2, 1, {1e-40f, 1}, {1, 0}), -std::log(1e-40), 1e-3);
  {
    // Subnormals stay flushed only until this block ends.
    vex::SubnormalsFlushed flushed;
    EXPECT_NEAR(eval(Process::CROSS_ENTROPY_MULTICLASS, 2, 1, {1e-40f, 1}, {1, 0}), 103.28, 0.01);
    EXPECT_NEAR(eval(Process::CROSS_ENTROPY, 2, 1, {0, 0}, {0, 1}), 103.28, 0.01);
  }

  // The cross-entropy gradient stays finite at outputs of exactly 0 and 1.
  eval(Process::CROSS_ENTROPY, 4, 1, {0, 1, 0, 1}, {0, 0, 1, 1});
  // y and t still hold the four entries from the eval above, since the lambda shares them.
  DNXCostFunction<float>::create(Process::CROSS_ENTROPY)->backward(y, t);
  const std::vector<float> g = get(y, SC_GRADIENT);
  for (int i = 0; i < 4; ++i) EXPECT_TRUE(std::isfinite(g[i])) << i;
  // An output of 1 with target 0 must push down and an output of 0 with target 1 must push up.
  EXPECT_GT(g[1], 0);
  EXPECT_LT(g[2], 0);
  // Elsewhere, however close to 0 or 1, the gradient is the formula's
  // (y - t) / (y (1 - y)) / batch: a saturated wrong output learns at full strength.
  const std::vector<float> yv = {1e-9f, 1e-30f, 0.5f, 0.99999988f}, tv = {1, 1, 0, 0};
  eval(Process::CROSS_ENTROPY, 2, 2, yv, tv);
  DNXCostFunction<float>::create(Process::CROSS_ENTROPY)->backward(y, t);
  const std::vector<float> near = get(y, SC_GRADIENT);
  for (int i = 0; i < 4; ++i) {
    // For example y = 0.5, t = 0: 0.5 / 0.25 / 2 = 1, the 2 being the batch of this eval.
    const double yi = yv[i], expected = (yi - tv[i]) / (yi * (1 - yi)) / 2;
    EXPECT_NEAR(near[i], expected, 1e-6 * std::abs(expected)) << yv[i];
  }

  // NONE: cost 0, gradients zeroed.
  put(y, std::vector<float>(y.length(), 4.0f), SC_GRADIENT);
  const auto none = DNXCostFunction<float>::create(Process::NONE);
  EXPECT_EQ(none->forward(y, t), 0.0f);
  none->backward(y, t);
  for (float v : get(y, SC_GRADIENT)) ASSERT_EQ(v, 0.0f);
}
