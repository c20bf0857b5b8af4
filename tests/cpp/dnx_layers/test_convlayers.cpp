// Convolutional and pooling layers built from a description: sizing and
// fans, per-frame pooling locations, and a conv -> relu -> max-pool chain
// against torch autograd with the same weights.
#include <gtest/gtest.h>

#include <google/protobuf/text_format.h>

#include <memory>
#include <random>
#include <string>
#include <vector>

#include "dnxnet/entities/dnxlayer.h"
#include "dnxnet/entities/dnxnetwork.h"
#include "inc/vexexcept.h"
#include "layertest.h"
#include "pyoracle.h"
#include "testbind.h"

namespace {

using namespace dnxnet;
using namespace layertest;

std::string const CONV =
    "convolutional { name: 'conv1' param { filters: 20 kernel { shape { x: 5 y: 5 } } biases {} } }";

// The layer of desc (which must outlive it), sized for shape, its parameters
// drawn from gen.
std::unique_ptr<DNXEntity<float>> randomLayer(DNXContext<float>& ctx, const dnxns::Network& desc,
                                              const DNXFeaturesParam& shape, std::mt19937& gen) {
  auto layer = DNXEntity<float>::create(ctx, desc);
  layer->init(shape);
  Elements e;
  layer->traverse(e);
  for (auto* p : e.list)
    for (const DNXParameter<float>* q : {&p->weightParameter(), &p->biasParameter()})
      if (!q->empty()) upload(q->param().values().data, random(q->param().values().length(), gen));
  return layer;
}

TEST(ConvolutionalLayer, SizesFansAndMessages) {
  DNXContext<float> ctx(1);
  // The description outlives the network built from it.
  dnxns::Network const desc = parse("sequence { name: 's' item { " + CONV +
                                    " } item { pooling { name: 'pool1' param { kernel { shape { x: 2 y: 2 } stride { "
                                    "x: 2 y: 2 } } } } } }");
  auto net = DNXEntity<float>::create(ctx, desc);
  gVerbose = true;
  vextest::clearPrinted();
  net->init(DNXFeaturesParam(28, 28, 1));
  gVerbose = false;
  EXPECT_EQ(vextest::printed(),
            "initialized convolutional layer 'conv1' with 28x28 outputs in 20 channels\n"
            "initialized pooling layer 'pool1' with 14x14 outputs in 20 channels\n");
  EXPECT_EQ(net->output().length, 14u * 14u * 20u);
  Elements e;
  net->traverse(e);
  ASSERT_EQ(e.list.size(), 1u);
  EXPECT_EQ(e.list[0]->paramLength(), 1920u);
  EXPECT_EQ(e.list[0]->info.channels, 1u);
  EXPECT_EQ(e.list[0]->info.outputs, 20u);
  EXPECT_EQ(e.list[0]->info.sizeX, 5u);

  using vextest::messageOf;
  auto build = [&](const std::string& conv) {
    return messageOf([&] {
      dnxns::Network const d = parse(conv);
      auto n = DNXEntity<float>::create(ctx, d);
      n->init(DNXFeaturesParam(28, 28, 1));
    });
  };
  EXPECT_EQ(build("convolutional { name: 'c' param { kernel { shape { x: 5 y: 5 } } } }"),
            "The convolutional layer cannot have zero output channels");
  EXPECT_EQ(build("convolutional { name: 'c' param { filters: 4 } }"), "Invalid kernel filter dimensions");
}

// A convolution over a large batch runs in chunks of samples and polls for
// an interrupt between them, forward and backward (besides the layer's own
// poll before each pass): 3 input channels go backward through the unfold,
// 16 directly.
TEST(ConvolutionalLayer, ChunksPollForInterrupts) {
  for (const unsigned channels : {3u, 16u}) {
    DNXContext<float> ctx(1);
    dnxns::Network const desc = parse(CONV);
    auto layer = DNXEntity<float>::create(ctx, desc);
    const DNXFeaturesParam shape(16, 16, channels);
    layer->init(shape);
    Elements e;
    layer->traverse(e);
    e.list[0]->createParams();
    DSequence<float> x(shape.length, 400, 1);
    long before = vextest::interruptPolls();
    layer->forward(x);
    EXPECT_GT(vextest::interruptPolls() - before, 2) << channels << " channels";
    before = vextest::interruptPolls();
    layer->backward();
    EXPECT_GT(vextest::interruptPolls() - before, 2) << channels << " channels";
  }
}

// Layers whose kernels write every output value do not clear the output
// first: a batch after another gives what it gave before, to the bit (a
// kernel that added to its output would carry the other batch over). Two
// frames; both convolution paths, pooling, fully connected with and without
// biases.
TEST(ConvolutionalLayer, OutputsDoNotCarryOverBetweenBatches) {
  const std::string layers[] = {
      CONV,
      "convolutional { name: 'c' param { filters: 3 kernel { shape { x: 3 y: 3 } stride { x: 2 y: 2 } } } }",
      "pooling { name: 'p' param { kernel { shape { x: 2 y: 2 } stride { x: 2 y: 2 } } } }",
      "pooling { name: 'p' param { type: POOL_AVE kernel { shape { x: 3 y: 3 } stride { x: 2 y: 2 } } } }",
      "fully_connected { name: 'f' output: 7 param { biases {} } }", "fully_connected { name: 'f' output: 7 }"};
  for (const std::string& text : layers) {
    DNXContext<float> ctx(1);
    const DNXFeaturesParam shape(12, 10, 2);
    std::mt19937 gen(5);
    dnxns::Network const desc = parse(text);
    auto layer = randomLayer(ctx, desc, shape, gen);
    DSequence<float> x(shape.length, 3, 2), other(shape.length, 3, 2);
    for (uint32_t t = 0; t < 2; ++t) {
      upload(x.frameData(SC_VALUE, t), random(x.units, gen));
      upload(other.frameData(SC_VALUE, t), std::vector<float>(other.units, 1e4f));
    }
    const std::vector<float> first = used(layer->forward(x), SC_VALUE);
    layer->forward(other);
    EXPECT_EQ(first, used(layer->forward(x), SC_VALUE)) << text;
  }
}

// Layers whose kernels write the whole input gradient do not clear it first
// when nothing else adds to it: whatever the buffer held, a backward pass
// gives the same gradient, to the bit; with the input shared, the layer adds
// to what it held. Two frames; both convolution paths (4 and 2 input
// channels) and stride 2, max pooling over windows apart (tiling the input,
// with gaps between them, rows after the last, padding before the first)
// and overlapping, average pooling, fully connected with and without biases.
TEST(ConvolutionalLayer, InputGradientsDoNotCarryOver) {
  const struct {
    std::string text;
    unsigned channels;
  } cases[] = {
      {CONV, 4},
      {CONV, 2},
      {"convolutional { name: 'c' param { filters: 3 kernel { shape { x: 3 y: 3 } stride { x: 2 y: 2 } } } }", 2},
      {"pooling { name: 'p' param { kernel { shape { x: 2 y: 2 } stride { x: 2 y: 2 } } } }", 2},
      {"pooling { name: 'p' param { kernel { shape { x: 2 y: 2 } stride { x: 3 y: 3 } } } }", 2},
      {"pooling { name: 'p' param { kernel { shape { x: 2 y: 2 } stride { x: 3 y: 3 } padding: PADDING_VALID } } }",
       2},
      {"pooling { name: 'p' param { kernel { shape { x: 3 y: 3 } stride { x: 3 y: 3 } } } }", 2},
      {"pooling { name: 'p' param { kernel { shape { x: 3 y: 3 } stride { x: 2 y: 2 } } } }", 2},
      {"pooling { name: 'p' param { type: POOL_AVE kernel { shape { x: 3 y: 3 } stride { x: 2 y: 2 } } } }", 2},
      {"fully_connected { name: 'f' output: 7 param { biases {} } }", 2},
      {"fully_connected { name: 'f' output: 7 }", 2}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text + ", " + std::to_string(c.channels) + " channels");
    DNXContext<float> ctx(1);
    const DNXFeaturesParam shape(12, 10, c.channels);
    std::mt19937 gen(5);
    dnxns::Network const desc = parse(c.text);
    auto layer = randomLayer(ctx, desc, shape, gen);
    DSequence<float> x(shape.length, 3, 2);
    for (uint32_t t = 0; t < 2; ++t) upload(x.frameData(SC_VALUE, t), random(x.units, gen));
    std::vector<std::vector<float>> dy(2);
    const auto pass = [&](float held) {
      x.setAll(held, SC_GRADIENT);
      ctx.beginTraining();
      const DSequence<float>& y = layer->forward(x);
      for (uint32_t t = 0; t < 2; ++t) {
        if (dy[t].empty()) dy[t] = random(y.units, gen);
        upload(y.frameData(SC_GRADIENT, t), dy[t]);
      }
      layer->backward();
      ctx.endTraining();
      return used(x, SC_GRADIENT);
    };
    const std::vector<float> first = pass(1e4f);
    EXPECT_EQ(first, pass(-3.0f));
    layer->enableSharedInput();
    const std::vector<float> added = pass(0.5f);
    ASSERT_EQ(added.size(), first.size());
    for (size_t i = 0; i < first.size(); ++i) ASSERT_NEAR(added[i], first[i] + 0.5f, 1e-5f) << i;
  }
}

// conv (3 -> 4 channels, 3 x 3, SAME) -> relu -> max-pool 2 x 2 over two frames:
// each frame's backward pass routes its gradient through its own locations.
TEST(ConvolutionalLayer, ChainAgainstTorch) {
  const unsigned X = 8, Y = 6, C = 3, K = 4, B = 2, T = 2;
  DNXContext<float> ctx(1);
  dnxns::Network const desc = parse(
      "sequence { name: 's' item { convolutional { name: 'c' activation { type: RELU } param { filters: 4 "
      "kernel { shape { x: 3 y: 3 } } biases {} } } } item { pooling { name: 'p' param { kernel { shape "
      "{ x: 2 y: 2 } stride { x: 2 y: 2 } } } } } }");
  auto net = DNXEntity<float>::create(ctx, desc);
  net->init(DNXFeaturesParam(X, Y, C));
  Elements e;
  net->traverse(e);
  std::mt19937 gen(5);
  const auto w = random(C * 9 * K, gen), b = random(K, gen);
  upload(e.list[0]->W().data.data, w);
  upload(e.list[0]->bias().data, b);
  DSequence<float> x(X * Y * C, B, T);
  std::vector<float> xs, dys;
  const unsigned outLen = net->output().length;
  const DSequence<float>* y = nullptr;
  for (unsigned t = 0; t < T; ++t) {
    const auto xt = random(X * Y * C * B, gen);
    upload(x.frameData(SC_VALUE, t), xt);
    xs.insert(xs.end(), xt.begin(), xt.end());
  }
  ctx.beginTraining();
  y = &net->forward(x);
  for (unsigned t = 0; t < T; ++t) {
    const auto dyt = random(outLen * B, gen);
    upload(y->frameData(SC_GRADIENT, t), dyt);
    dys.insert(dys.end(), dyt.begin(), dyt.end());
  }
  net->backward();
  ctx.endTraining();

  pyoracle::Script py;
  py.add("F = torch.nn.functional");
  py.add("x = torch.tensor(" + py.vec(xs.data(), xs.size()) + ").reshape(" + std::to_string(T * B) +
         ", 3, 6, 8).requires_grad_()");
  py.add("w = torch.tensor(" + py.vec(w.data(), w.size()) + ").reshape(4, 3, 3, 3).requires_grad_()");
  py.add("b = torch.tensor(" + py.vec(b.data(), b.size()) + ").requires_grad_()");
  py.add("y = F.max_pool2d(F.relu(F.conv2d(x, w, b, padding=1)), 2, 2)");
  py.add("y.backward(torch.tensor(" + py.vec(dys.data(), dys.size()) + ").reshape(y.shape))");
  py.print("y");
  py.print("x.grad");
  py.print("w.grad");
  py.print("b.grad");
  const auto r = py.run();
  size_t at = 0;
  auto expect = [&](const std::vector<float>& ours, double tol, const char* what) {
    ASSERT_LE(at + ours.size(), r.size()) << what;
    for (size_t i = 0; i < ours.size(); ++i)
      ASSERT_NEAR(ours[i], r[at + i], tol * (1 + std::fabs(r[at + i]))) << what << " " << i;
    at += ours.size();
  };
  for (unsigned t = 0; t < T; ++t) expect(download(y->frameData(SC_VALUE, t), outLen * B), 1e-5, "y");
  for (unsigned t = 0; t < T; ++t) expect(download(x.frameData(SC_GRADIENT, t), X * Y * C * B), 1e-5, "dx");
  expect(download(e.list[0]->dW().data.data, w.size()), 1e-4, "dW");
  expect(download(e.list[0]->dbias().data, K), 1e-4, "db");
}

}  // namespace
