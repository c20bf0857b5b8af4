// Time reversal and batch-time transpose around fully connected layers over
// multi-frame batches against torch (what the inner layer sees and what comes
// out), the shared-input gradient, the batch-time switch, and the messages.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "dnxnet/entities/dnxdecorator.h"
#include "netoracle.h"
#include "testbind.h"

namespace {

using namespace dnxnet;
using netoracle::Case;
using netoracle::packed;
using netoracle::parse;

std::string const FC =
    "name: 'net' fully_connected { name: 'fc' output: 3 activation { type: TANH } param { biases {} } }";

DNXEntity<float>& inner(Case& t) { return static_cast<DNXNetworkDecorator<float>&>(*t.net).inner(); }

TEST(TimeReversal, InnerSeesFramesLastToFirst) {
  for (unsigned frames : {1u, 5u}) {
    SCOPED_TRACE(frames);
    Case t("time_reverse { name: 'block' target { " + FC + " } }", 4, 3, frames);
    EXPECT_EQ(t.net->name(), "net");
    t.run();
    EXPECT_EQ(inner(t).incoming().frames, frames);
    // Inner frame t was computed from input frame frames-1-t; the output is
    // back in the input's time order.
    t.also(packed(inner(t).outgoing(), SC_VALUE), "torch.tanh(lin(torch.flip(x, [0]), W0, b0))");
    t.expectTorch("torch.tanh(lin(x, W0, b0))");
  }
}

TEST(BatchTimeTranspose, InnerSeesTimeStepsAsBatch) {
  Case t("bt_transpose { name: 'block' target { " + FC + " } }", 5, 4, 7);
  t.run();
  const DSequence<float>& in = inner(t).incoming();
  EXPECT_EQ(in.batch, 7u);
  EXPECT_EQ(in.frames, 4u);
  EXPECT_EQ(t.batch, 4u);
  EXPECT_EQ(t.frames, 7u);
  t.also(packed(inner(t).outgoing(), SC_VALUE), "torch.tanh(lin(x.permute(1, 0, 2), W0, b0))");
  t.expectTorch("torch.tanh(lin(x, W0, b0))");
  // A new batch size trades places with the frames again.
  DSequence<float> x(5, 2, 3);
  x.setAll(0.25f, SC_VALUE);
  const DSequence<float>& y = t.net->forward(x);
  EXPECT_EQ(y.batch, 2u);
  EXPECT_EQ(y.frames, 3u);
  EXPECT_EQ(inner(t).incoming().batch, 3u);
}

// Adapters as paths of a sum, run after another reader of the input added its
// gradient: they must add theirs too.
TEST(Adapters, AddIntoASharedInputGradient) {
  std::string const fc = "fully_connected { name: 'p' output: 3 activation { type: SIGMOID } param { biases {} } }";
  Case t("multipath { name: 'm' combine: SUM path { " + fc + " } path { time_reverse { target { " + FC +
             " } } } path { bt_transpose { target { " + FC + " } } } }",
         4, 3, 4);
  t.run();
  t.expectTorch("torch.sigmoid(lin(x, W0, b0)) + torch.tanh(lin(x, W1, b1)) + torch.tanh(lin(x, W2, b2))");
}

TEST(BatchTimeSwitch, SwapsAxesAndGradients) {
  DNXBatchTimeSwitch<float> sw("s");
  sw.init(DNXFeaturesParam(2, 1, 1));
  DSequence<float> x(2, 3, 4);
  std::vector<float> v(24);
  for (size_t i = 0; i < v.size(); ++i) v[i] = (float)i;
  netoracle::unpack(x, SC_VALUE, v);
  const DSequence<float>& y = sw.forward(x);
  ASSERT_EQ(y.batch, 4u);
  ASSERT_EQ(y.frames, 3u);
  const auto ys = packed(y, SC_VALUE);
  // (row r, sample c, frame t) of y is (r, t, c) of x.
  for (unsigned t = 0; t < 3; ++t)
    for (unsigned c = 0; c < 4; ++c)
      for (unsigned r = 0; r < 2; ++r) EXPECT_EQ(ys[(t * 4 + c) * 2 + r], v[(c * 3 + t) * 2 + r]);
  netoracle::unpack(y, SC_GRADIENT, v);
  x.setAll(1.0f, SC_GRADIENT);
  sw.backward();
  const auto written = packed(x, SC_GRADIENT);
  for (unsigned t = 0; t < 4; ++t)
    for (unsigned c = 0; c < 3; ++c)
      for (unsigned r = 0; r < 2; ++r) EXPECT_EQ(written[(t * 3 + c) * 2 + r], v[(c * 4 + t) * 2 + r]);
  // A shared input keeps what other readers put there.
  sw.enableSharedInput();
  x.setAll(1.0f, SC_GRADIENT);
  sw.backward();
  const auto added = packed(x, SC_GRADIENT);
  for (size_t i = 0; i < added.size(); ++i) EXPECT_EQ(added[i], written[i] + 1.0f);
  EXPECT_EQ(vextest::messageOf([&] { sw.adaptOutput(DNXFeaturesParam(3, 1, 1)); }),
            "only a sequential network allows output adaptation");
}

TEST(Adapters, Messages) {
  DNXContext<float> ctx(1);
  EXPECT_EQ(vextest::messageOf([&] { DNXEntity<float>::create(ctx, parse("time_reverse { name: 'tr' }")); }),
            "the time reverse block 'tr' is empty");
  EXPECT_EQ(vextest::messageOf([&] { DNXEntity<float>::create(ctx, parse("bt_transpose { name: 'bt' }")); }),
            "the batch-time transpose block 'bt' is empty");
  // Output adaptation goes to the inner entity: a layer takes it, a
  // concatenation does not.
  const auto layerDesc = parse("time_reverse { target { " + FC + " } }");
  const auto layer = DNXEntity<float>::create(ctx, layerDesc);
  layer->init(DNXFeaturesParam(4, 1, 1));
  layer->adaptOutput(DNXFeaturesParam(6, 1, 1));
  EXPECT_EQ(layer->output().length, 6u);
  EXPECT_EQ(static_cast<DNXNetworkDecorator<float>&>(*layer).inner().output().length, 6u);
  const auto catDesc =
      parse("bt_transpose { target { multipath { name: 'm' path { " + FC + " } path { " + FC + " } } } }");
  const auto cat = DNXEntity<float>::create(ctx, catDesc);
  cat->init(DNXFeaturesParam(4, 1, 1));
  EXPECT_EQ(vextest::messageOf([&] { cat->adaptOutput(DNXFeaturesParam(6, 1, 1)); }),
            "only a sequential network allows output adaptation");
}

}  // namespace
