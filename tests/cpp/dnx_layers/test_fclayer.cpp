// The fully connected layer: dropout against torch with the layer's own mask,
// and one tied-weight auto-encoder step against torch autograd.
#include <gtest/gtest.h>

#include <google/protobuf/text_format.h>

#include <cmath>
#include <random>
#include <string>
#include <vector>

#include "dnxnet/entities/dnxfclayer.h"
#include "layertest.h"
#include "pyoracle.h"
#include "testbind.h"

namespace {

using namespace dnxnet;
using namespace layertest;

void expectNear(const std::vector<float>& ours, const std::vector<double>& r, size_t& at, const char* what) {
  ASSERT_LE(at + ours.size(), r.size()) << what;
  for (size_t i = 0; i < ours.size(); ++i)
    ASSERT_NEAR(ours[i], r[at + i], 1e-5 * (1 + std::fabs(r[at + i]))) << what << i;
  at += ours.size();
}

TEST(FullyConnectedLayer, BiasCountsAndLoopbackName) {
  EXPECT_EQ(DNXPretrainerFactory<float>::tail(parse<dnxns::FullyConnectedLayer>("output: 3")), 0u);
  EXPECT_EQ(DNXPretrainerFactory<float>::tail(parse<dnxns::FullyConnectedLayer>("param { biases {} }")), 1u);
  EXPECT_EQ(DNXPretrainerFactory<float>::tail(parse<dnxns::FullyConnectedLayer>("pretrain { rbm {} }")), 2u);
  EXPECT_EQ(DNXPretrainerFactory<float>::tail(parse<dnxns::FullyConnectedLayer>("pretrain {}")), 0u);
}

// sigmoid(W x + b) with dropout at rate 0.5 in training: the kept outputs are
// doubled, and the gradient flows through the kept ones only.
TEST(FullyConnectedLayer, DropoutAgainstTorch) {
  const unsigned in = 6, out = 40, batch = 4;
  DNXContext<float> ctx(9);
  ctx.noise().setDropoutRate(0.5f);
  const auto m = parse<dnxns::FullyConnectedLayer>(
      "name: 'fc' output: 40 dropout: true activation { type: SIGMOID } param { biases {} }");
  DNXLinearFullyConnectedLayer<float> layer(ctx, m);
  layer.init(DNXFeaturesParam(in, 1, 1));
  Elements e;
  layer.traverse(e);
  std::mt19937 gen(2);
  const auto w = random(in * out, gen), b = random(out, gen), x = random(in * batch, gen),
             dy = random(out * batch, gen);
  upload(e.list[0]->W().data.data, w);
  upload(e.list[0]->bias().data, b);
  DSequence<float> xs(in, batch, 1);
  upload(xs.frameData(SC_VALUE), x);
  ctx.beginTraining();
  const DSequence<float>& y = layer.forward(xs);
  const auto ys = download(y.frameData(SC_VALUE), out * batch);
  upload(y.frameData(SC_GRADIENT), dy);
  layer.backward();
  ctx.endTraining();
  unsigned dropped = 0;
  for (float v : ys) dropped += v == 0.0f;
  EXPECT_GT(dropped, out * batch / 4);
  EXPECT_LT(dropped, 3 * out * batch / 4);

  pyoracle::Script py;
  py.add("x = torch.tensor(" + py.vec(x.data(), x.size()) + ").reshape(4, 6).requires_grad_()");
  py.add("W = torch.tensor(" + py.vec(w.data(), w.size()) + ").reshape(6, 40).t().requires_grad_()");
  py.add("b = torch.tensor(" + py.vec(b.data(), b.size()) + ").requires_grad_()");
  py.add("ours = torch.tensor(" + py.vec(ys.data(), ys.size()) + ").reshape(4, 40)");
  py.add("mask = (ours != 0).double() * 2");
  py.add("y = torch.sigmoid(torch.nn.functional.linear(x, W, b)) * mask");
  py.add("y.backward(torch.tensor(" + py.vec(dy.data(), dy.size()) + ").reshape(4, 40))");
  py.print("y");
  py.print("x.grad");
  py.print("W.grad.t()");
  py.print("b.grad");
  const auto r = py.run();
  size_t at = 0;
  expectNear(ys, r, at, "y");
  expectNear(download(xs.frameData(SC_GRADIENT), in * batch), r, at, "dx");
  expectNear(download(e.list[0]->dW().data.data, in * out), r, at, "dW");
  expectNear(download(e.list[0]->dbias().data, out), r, at, "db");

  // Outside training the output is deterministic: no element dropped.
  const DSequence<float>& z = layer.forward(xs);
  for (float v : download(z.frameData(SC_VALUE), out * batch)) EXPECT_GT(v, 0.0f);
}

// One masked auto-encoder step at a negligible corruption rate: h = s(W x + b),
// r = s(W^T h + b2), gradients of the batch mean of 0.5 |r - x|^2 through the tied weights. The
// step leaves its gradients for the process's update: W itself is unchanged.
TEST(FullyConnectedLayer, AutoEncoderStepAgainstTorch) {
  const unsigned in = 5, out = 3, batch = 4;
  DNXContext<float> ctx(4);
  dnxns::Optimizer sgd;
  sgd.set_learning_rate(0.1f);
  ctx.init(sgd, 0);
  const auto m = parse<dnxns::FullyConnectedLayer>(
      "name: 'fc' output: 3 activation { type: RELU } pretrain { masked { dropout: 1e-7 } }");
  DNXLinearFullyConnectedLayer<float> layer(ctx, m);
  layer.init(DNXFeaturesParam(in, 1, 1));
  Elements e;
  layer.traverse(e);
  std::mt19937 gen(3);
  const auto w = random(in * out, gen), b = random(out, gen), b2 = random(in, gen), x = random(in * batch, gen);
  upload(e.list[0]->W().data.data, w);
  upload(e.list[0]->bias().data, b);
  upload(e.list[0]->bias2().data, b2);
  DSequence<float> xs(in, batch, 1);
  upload(xs.frameData(SC_VALUE), x);
  ctx.beginPretrain();
  layer.forward(xs);
  ctx.endPretrain();
  EXPECT_EQ(download(e.list[0]->W().data.data, in * out), w);
  EXPECT_EQ(download(xs.frameData(SC_VALUE), in * batch), x);

  pyoracle::Script py;
  py.add("x = torch.tensor(" + py.vec(x.data(), x.size()) + ").reshape(4, 5)");
  py.add("W = torch.tensor(" + py.vec(w.data(), w.size()) + ").reshape(5, 3).t().requires_grad_()");
  py.add("b = torch.tensor(" + py.vec(b.data(), b.size()) + ").requires_grad_()");
  py.add("b2 = torch.tensor(" + py.vec(b2.data(), b2.size()) + ").requires_grad_()");
  py.add("h = torch.sigmoid(x @ W.t() + b)");
  py.add("r = torch.sigmoid(h @ W + b2)");
  py.add("(0.5 * ((r - x) ** 2).sum() / 4).backward()");  // the cost gradient is per batch
  py.print("W.grad.t()");
  py.print("b.grad");
  py.print("b2.grad");
  const auto r = py.run();
  size_t at = 0;
  expectNear(download(e.list[0]->dW().data.data, in * out), r, at, "dW");
  expectNear(download(e.list[0]->dbias().data, out), r, at, "db");
  expectNear(download(e.list[0]->dbias2().data, in), r, at, "db2");
}

// A contrastive-divergence chain polls for an interrupt in every layer pass
// (the first, two per step, the layer's own output), and a Ctrl-C ends even
// the longest chain at once.
TEST(FullyConnectedLayer, LongRbmChainPollsForInterrupts) {
  const auto poll = [](unsigned cd) {
    DNXContext<float> ctx(4);
    const auto m =
        parse<dnxns::FullyConnectedLayer>("name: 'fc' output: 12 pretrain { rbm { cd: " + std::to_string(cd) + " } }");
    DNXLinearFullyConnectedLayer<float> layer(ctx, m);
    layer.init(DNXFeaturesParam(28, 1, 1));
    Elements e;
    layer.traverse(e);
    DSequence<float> xs(28, 4, 1);
    xs.setAll(0.5f, SC_VALUE);
    const long before = vextest::interruptPolls();
    ctx.beginPretrain();
    std::string const message = vextest::messageOf([&] { layer.forward(xs); });
    ctx.endPretrain();
    return std::to_string(vextest::interruptPolls() - before) + " " + message;
  };
  // Every step of the chain polls, in its two layer passes.
  EXPECT_EQ(poll(3), "8 <no exception>");
  vextest::setInterrupted(true);
  EXPECT_EQ(poll(4294967295u), "1 Caught user interruption!");
  vextest::setInterrupted(false);
}

}  // namespace
