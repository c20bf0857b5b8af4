// The entity factory's errors, the affine layer's output adaptation, and a
// layer's forward/backward protocol (input viewed, gradient zeroed unless shared).
#include <gtest/gtest.h>

#include <vector>

#include "dnxnet/entities/dnxlayer.h"
#include "dnxnet/entities/dnxnetwork.h"
#include "layertest.h"
#include "testbind.h"

namespace {

using namespace dnxnet;
using layertest::parse;

TEST(EntityFactory, Errors) {
  DNXContext<float> ctx(1);
  EXPECT_EQ(vextest::messageOf([&] { DNXEntity<float>::create(ctx, parse("")); }), "no supported network type in ''");
  EXPECT_EQ(vextest::messageOf([&] { DNXEntity<float>::create(ctx, parse("name: 'top' sequence { name: 's' }")); }),
            "the linear network is empty");
  DNXNullNetwork<float> null("n");
  EXPECT_EQ(vextest::messageOf([&] { null.adaptOutput(DNXFeaturesParam(3, 1, 1)); }),
            "only a sequential network allows output adaptation");
}

std::vector<float> all(const vex::DeviceVector<float>& v, size_t n) {
  std::vector<float> h(n);
  EXPECT_EQ(cudaMemcpy(h.data(), v.data, n * sizeof(float), cudaMemcpyDeviceToHost), cudaSuccess);
  return h;
}

TEST(AffineLayer, AdaptOutputAndGradientProtocol) {
  DNXContext<float> ctx(1);
  dnxns::AffineLayer m;
  m.set_name("a");
  auto layer = DNXLayer<float>::create(ctx, m);
  layer->init(DNXFeaturesParam(4, 1, 1));
  EXPECT_EQ(layer->output().length, 1u);  // no output given: one unit
  layer->adaptOutput(DNXFeaturesParam(3, 1, 1));
  EXPECT_EQ(layer->output().length, 3u);
  struct Count : DNXVisitor<float> {
    unsigned length = 0;
    bool visit(DNXElement<float>& e) override {
      length += e.paramLength();
      return true;
    }
  } count;
  EXPECT_TRUE(layer->traverse(count));
  EXPECT_EQ(count.length, 3u * 128u);  // W 3 x 4, no bias
  count.length = 0;
  struct Create : DNXVisitor<float> {
    bool visit(DNXElement<float>& e) override {
      e.createParams();
      return true;
    }
  } create;
  layer->traverse(create);

  DSequence<float> x(4, 2, 1);
  x.setAll(1.0f, SC_VALUE);
  x.setAll(5.0f, SC_GRADIENT);
  const DSequence<float>& y = layer->forward(x);
  EXPECT_EQ(&layer->incoming().values().data[0], &x.values().data[0]);  // a view
  EXPECT_EQ(y.features, 3u);
  // Zero weights: a zero output gradient gives a zero input gradient, and
  // the layer cleared the stale 5s first since its input is not shared.
  layer->backward();
  EXPECT_EQ(all(x.gradients(), 8), std::vector<float>(8, 0.0f));
  x.setAll(5.0f, SC_GRADIENT);
  layer->enableSharedInput();
  layer->forward(x);
  layer->backward();
  EXPECT_EQ(all(x.gradients(), 8), std::vector<float>(8, 5.0f));
}

}  // namespace
