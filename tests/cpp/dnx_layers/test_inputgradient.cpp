// A network told that nothing reads its input gradient: the parameter
// gradients are bit for bit those of the full backward pass, and the layers
// that read the input compute no gradient into it.
#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "dnxnet/entities/dnxentity.h"
#include "layertest.h"

namespace {

using namespace dnxnet;
using namespace layertest;

std::string const CONV =
    "convolutional { name: 'c' activation { type: RELU } param { filters: 4 kernel { shape { x: 3 y: 3 } } "
    "biases {} } }";
std::string const FC = "fully_connected { name: 'f' output: 5 activation { type: TANH } param { biases {} } }";
std::string const BN = "batch_norm { name: 'bn' param { scaled: true } }";
std::string const POOL = "pooling { name: 'p' param { kernel { shape { x: 2 y: 2 } stride { x: 2 y: 2 } } } }";

std::string sequence(const std::vector<std::string>& items) {
  std::string s = "sequence { name: 's'";
  for (const auto& i : items) s += " item { " + i + " }";
  return s + " }";
}

// The parameter gradients of one backward pass over fixed weights, input and
// output gradient; *dx receives the input gradient buffer, which starts at 7.
std::vector<std::vector<float>> gradients(const std::string& text, bool inputGradient, std::vector<float>* dx) {
  const unsigned X = 6, Y = 6, C = 2, B = 3, T = 2;
  DNXContext<float> ctx(1);
  const dnxns::Network desc = parse(text);
  auto net = DNXEntity<float>::create(ctx, desc);
  net->init(DNXFeaturesParam(X, Y, C));
  if (!inputGradient) net->disableInputGradient();
  Elements e;
  net->traverse(e);
  std::mt19937 gen(11);
  for (auto* p : e.list) {
    upload(p->W().data.data, random(p->W().rows * p->W().cols, gen));
    upload(p->bias().data, random(p->bias().length(), gen));
  }
  DSequence<float> x(X * Y * C, B, T);
  for (unsigned t = 0; t < T; ++t) upload(x.frameData(SC_VALUE, t), random(x.units, gen));
  x.setAll(7, SC_GRADIENT);
  ctx.beginTraining();
  const DSequence<float>& y = net->forward(x);
  for (unsigned t = 0; t < T; ++t) upload(y.frameData(SC_GRADIENT, t), random(y.units, gen));
  net->backward();
  ctx.endTraining();
  *dx = used(x, SC_GRADIENT);
  std::vector<std::vector<float>> g;
  for (auto* p : e.list) {
    g.push_back(download(p->dW().data.data, p->dW().rows * p->dW().cols));
    g.push_back(download(p->dbias().data, p->dbias().length()));
  }
  return g;
}

TEST(InputGradient, LeftOutWithTheParameterGradientsUnchanged) {
  struct {
    const char* what;
    std::string net;
    bool skipped;  // whether the first layer can leave the input gradient out
  } const cases[] = {
      {"convolution first", sequence({CONV, POOL, FC}), true},
      {"fully connected first", sequence({FC, FC}), true},
      {"scaled batch norm, then a convolution that keeps its input gradient", sequence({BN, CONV, POOL, FC}), true},
      {"nested sequence", sequence({sequence({CONV, POOL}), FC}), true},
      {"paths sharing the input", "multipath { name: 'm' combine: CONCATENATE path { " + sequence({CONV, FC}) +
                                      " } path { " + FC + " } }", true},
      {"pooling first computes its input gradient all the same", sequence({POOL, CONV}), false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    std::vector<float> full, left;
    const auto expected = gradients(c.net, true, &full);
    const auto g = gradients(c.net, false, &left);
    ASSERT_EQ(g.size(), expected.size());
    for (size_t k = 0; k < g.size(); ++k) EXPECT_EQ(g[k], expected[k]) << "gradient block " << k;
    // Left out, the buffer is as it was or as the network cleared it.
    auto untouched = [](const std::vector<float>& v) {
      for (float a : v)
        if (a != 0 && a != 7) return false;
      return true;
    };
    EXPECT_FALSE(untouched(full));
    if (c.skipped)
      EXPECT_TRUE(untouched(left));
    else
      EXPECT_EQ(left, full);
  }
}

}  // namespace
