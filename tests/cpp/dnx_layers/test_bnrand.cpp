// Batch normalisation and random modulation layers built from a description:
// training and inference against torch (running statistics by a numpy
// transcription of their weighting), the input and parameter gradients
// against autograd, the parameter stream round trip; the noise layer's demo
// mode, gradients and log density against direct computation.
#include <gtest/gtest.h>

#include <google/protobuf/text_format.h>

#include <cmath>
#include <functional>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "dnxnet/entities/dnxlayer.h"
#include "inc/vexexcept.h"
#include "layertest.h"
#include "pyoracle.h"
#include "testbind.h"

namespace {

using namespace dnxnet;
using namespace layertest;

// The padding of every frame block of a buffer.
std::vector<float> tails(const DSequence<float>& s, SCType sc) {
  // The whole buffer is read, frames * stride elements, and only the offsets at or past units
  // within each frame block are kept.
  const auto all = download(s.frameData(sc), s.length());
  std::vector<float> out;
  for (size_t i = 0; i < all.size(); ++i)
    if (i % s.stride >= s.units) out.push_back(all[i]);
  return out;
}

// v holds units values per frame back to back; each frame's padding is left untouched.
void setUsed(const DSequence<float>& s, SCType sc, const std::vector<float>& v) {
  for (uint32_t t = 0; t < s.frames; ++t) {
    const auto first = v.begin() + (size_t)t * s.units;
    upload(s.frameData(sc, t), std::vector<float>(first, first + s.units));
  }
}

// Consumes ours.size() results starting at at and moves at past them, so calls must follow the
// order of the script's prints. The tolerance is tol * (1 + |r|).
void expectNear(const std::vector<float>& ours, const std::vector<double>& r, size_t& at, double tol,
                const std::string& what) {
  ASSERT_LE(at + ours.size(), r.size()) << what;
  for (size_t i = 0; i < ours.size(); ++i)
    ASSERT_NEAR(ours[i], r[at + i], tol * (1 + std::fabs(r[at + i]))) << what << " " << i;
  at += ours.size();
}

// Nine significant digits are enough to print any float so it reads back exactly, for example the
// constants eps and decay.
std::string num(double v) {
  std::ostringstream s;
  s.precision(9);
  s << v;
  return s.str();
}

struct BnCase {
  const char* what;
  unsigned x, y, channels, batch, frames;
  bool scaled;
};

// Evaluation before any training (x / sqrt(eps)), two training batches with
// their gradients, evaluation with the running statistics, and the same
// evaluation after the parameter block went through a stream into a new layer.
TEST(BatchNormLayer, AgainstTorch) {
  const float eps = 1e-3f, decay = 0.9f;
  const BnCase cases[] = {
      {"per unit, one channel, two frames", 3, 2, 1, 5, 2, true},
      {"per channel, three channels", 4, 3, 3, 4, 1, true},
      {"per channel, unscaled, two frames", 5, 5, 2, 3, 2, false},
  };
  for (const BnCase& c : cases) {
    SCOPED_TRACE(c.what);
    std::string const text = "batch_norm { name: 'bn' param { epsilon: 0.001 decay: 0.9 scaled: " +
                             std::string(c.scaled ? "true" : "false") + " } }";
    dnxns::Network const desc = parse(text);
    const DNXFeaturesParam shape(c.x, c.y, c.channels);
    // F is the feature count of one sample. Statistics are kept per unit when there is one channel
    // and per channel otherwise: n = 6 for the first case and 3 for the second.
    const unsigned F = shape.length, B = c.batch, T = c.frames;
    const unsigned n = c.channels == 1 ? F : c.channels;
    DNXContext<float> ctx(3);
    auto layer = DNXEntity<float>::create(ctx, desc);
    layer->init(shape);
    Elements e;
    layer->traverse(e);
    ASSERT_EQ(e.list.size(), 1u);
    auto& bn = *e.list[0];
    std::vector<std::string> names;
    bn.initParamNames(names, 1000);
    EXPECT_EQ(names.size(), c.scaled ? 2u : 0u);
    // For example, n = 6 gives 768 + 12 + 2 = 782 elements.
    EXPECT_EQ(bn.paramLength(), 3u * 256u + 2u * n + 2u);

    std::mt19937 gen(11);
    DSequence<float> x(F, B, T);
    const auto x1 = random(F * B * T, gen), x2 = random(F * B * T, gen), x3 = random(F * B * T, gen);
    const auto dy = random(F * B * T, gen);
    const auto gamma = c.scaled ? random(n, gen) : std::vector<float>(n, 1.0f);
    const auto beta = c.scaled ? random(n, gen) : std::vector<float>(n, 0.0f);

    setUsed(x, SC_VALUE, x1);
    // This evaluation happens before gamma and beta are uploaded below.
    const auto fresh = used(layer->forward(x), SC_VALUE);
    for (size_t i = 0; i < fresh.size(); ++i) ASSERT_NEAR(fresh[i], x1[i] / std::sqrt(eps), 1e-4) << i;

    upload(bn.W().data.data, gamma);
    upload(bn.bias().data, beta);
    // In training, x1 is the first batch: forward, backward, and the gradients read back. x2 is a
    // second forward that only moves the running statistics. x3 is evaluated after training.
    ctx.beginTraining();
    const DSequence<float>& y = layer->forward(x);
    const auto y1 = used(y, SC_VALUE);
    setUsed(y, SC_GRADIENT, dy);
    layer->backward();
    const auto dx = used(x, SC_GRADIENT);
    const auto dgamma = download(bn.dW().data.data, n), dbeta = download(bn.dbias().data, n);
    setUsed(x, SC_VALUE, x2);
    layer->forward(x);
    ctx.endTraining();
    setUsed(x, SC_VALUE, x3);
    const auto y3 = used(layer->forward(x), SC_VALUE);
    // Two training batches give a weight of 1 + 0.9 = 1.9, the s of the running-statistics formula
    // in the script.
    EXPECT_EQ(dynamic_cast<DNXBatchNormImpl<float>&>(bn).statWeight, 1 + decay);

    std::stringstream stream;
    bn.writeParams(stream);
    // Four bytes per float element, for example 4 * 782 = 3128 for the first case.
    EXPECT_EQ(stream.str().size(), 4u * bn.paramLength());
    auto copy = DNXEntity<float>::create(ctx, desc);
    copy->init(shape);
    Elements ce;
    copy->traverse(ce);
    ce.list[0]->readParams(stream);
    EXPECT_EQ(dynamic_cast<DNXBatchNormImpl<float>&>(*ce.list[0]).statWeight, 1 + decay);
    // x still holds x3, so the copy must reproduce y3 exactly.
    EXPECT_EQ(used(copy->forward(x), SC_VALUE), y3);

    pyoracle::Script py;
    std::string const dims = std::to_string(T * B) + ", " + std::to_string(c.channels) + ", " + std::to_string(c.y) +
                             ", " + std::to_string(c.x);
    // The packed input has the feature index fastest, then sample, then frame, so the rows of this
    // reshape are the T * B samples.
    std::string const view =
        c.channels == 1 ? "reshape(" + std::to_string(T * B) + ", " + std::to_string(F) + ")" : "reshape(" + dims + ")";
    py.add("F = torch.nn.functional");
    py.add("eps, d = " + num(eps) + ", " + num(decay));
    py.add("def seq(v): return torch.tensor(v)." + view);
    py.add("x1, x2, x3 = seq(" + py.vec(x1.data(), x1.size()) + "), seq(" + py.vec(x2.data(), x2.size()) + "), seq(" +
           py.vec(x3.data(), x3.size()) + ")");
    py.add("x1.requires_grad_()");
    py.add("g = torch.tensor(" + py.vec(gamma.data(), n) + ").requires_grad_()");
    py.add("b = torch.tensor(" + py.vec(beta.data(), n) + ").requires_grad_()");
    // With no running buffers, training mode uses the batch statistics, and the momentum argument
    // has no effect.
    py.add("y1 = F.batch_norm(x1, None, None, g, b, True, 0.0, eps)");
    py.add("y1.backward(seq(" + py.vec(dy.data(), dy.size()) + "))");
    // Running statistics: the first batch's mean and unbiased variance, then
    // both averaged with the new batch weighted 1 and the past d / (1 + d).
    py.add("axes = tuple(i for i in range(x1.dim()) if i != 1)");
    // m is the number of elements per channel. numpy's var divides by m, so multiplying by m / (m
    // - 1) makes it unbiased.
    py.add(
        "def stats(v):\n    a = v.detach().numpy()\n    m = a.size // a.shape[1]\n"
        "    return a.mean(axis=axes), a.var(axis=axes) * m / (m - 1)");
    py.add("m1, v1 = stats(x1)\nm2, v2 = stats(x2)");
    py.add("s = 1 + d\nrm = m2 / s + d / s * m1\nrv = v2 / s + d / s * v1");
    py.add("y3 = F.batch_norm(x3, torch.tensor(rm), torch.tensor(rv), g, b, False, 0.0, eps)");
    py.print("y1");
    py.print("x1.grad");
    py.print("g.grad");
    py.print("b.grad");
    py.print("y3");
    const auto r = py.run();
    size_t at = 0;
    expectNear(y1, r, at, 1e-5, "y");
    expectNear(dx, r, at, 1e-4, "dx");
    if (c.scaled) {
      expectNear(dgamma, r, at, 1e-4, "dgamma");
      expectNear(dbeta, r, at, 1e-4, "dbeta");
    } else {
      // Unscaled layers have no parameter gradients to compare, so the printed g.grad and b.grad
      // (n values each) are skipped.
      at += 2 * n;
    }
    expectNear(y3, r, at, 1e-4, "y3");
    // y is the layer's output buffer, so this checks its padding after every forward above.
    for (float v : tails(y, SC_VALUE)) ASSERT_EQ(v, 0.0f);
  }
}

TEST(BatchNormLayer, SettingsAndErrors) {
  DNXContext<float> ctx(1);
  auto element = [&](const std::string& param) {
    return DNXBatchNormElement<float>::create(ctx, "bn", parse<dnxns::BatchNormParam>(param));
  };
  struct Setting {
    const char* param;
    float epsilon, decay;
  } const settings[] = {
      {"", 1e-5f, 0.999f},
      {"epsilon: -1 decay: -2", 1e-5f, 0.999f},
      {"epsilon: nan decay: nan", 1e-5f, 0.999f},
      {"epsilon: 0.01 decay: 1", 0.01f, 1.0f},
  };
  for (const Setting& s : settings) {
    const auto e = element(s.param);
    const auto& impl = dynamic_cast<const DNXBatchNormImpl<float>&>(*e);
    EXPECT_EQ(impl.epsilon, s.epsilon) << s.param;
    EXPECT_EQ(impl.decay, s.decay) << s.param;
  }
  // A decay above 1 is refused, and the message names the element.
  EXPECT_EQ(vextest::messageOf([&] { element("decay: 1.5"); }), "invalid decay parameter in 'bn'");

  // Sized for 3 channels of 2 x 2, fed 10 features.
  const auto e = element("");
  // 2 x 2 x 3 is 12 features per sample, while the input has 10, so the training forward fails to
  // reshape.
  e->init(DNXFeaturesParam(2, 2, 3));
  e->createParams();
  DSequence<float> x(10, 2, 1), y(10, 2, 1);
  ctx.beginTraining();
  EXPECT_EQ(vextest::messageOf([&] { e->forward(x, y); }), "incompatible reshape parameters");
  ctx.endTraining();
}

// With decay 1 the running statistics are plain averages of the batches'.
TEST(BatchNormLayer, PlainAverageWithDecayOne) {
  DNXContext<float> ctx(1);
  dnxns::BatchNormParam p;
  p.set_decay(1);
  auto e = DNXBatchNormElement<float>::create(ctx, "bn", p);
  auto& impl = dynamic_cast<DNXBatchNormImpl<float>&>(*e);
  e->init(DNXFeaturesParam(1, 1, 1));
  e->createParams();
  // One unit, two samples per batch: means 1, 3, 5; unbiased variances 2, 8, 18.
  const float batches[3][2] = {{0, 2}, {1, 5}, {2, 8}};
  DSequence<float> x(1, 2, 1), y(1, 2, 1);
  ctx.beginTraining();
  for (const auto& b : batches) {
    upload(x.frameData(SC_VALUE), {b[0], b[1]});
    e->forward(x, y);
  }
  ctx.endTraining();
  // Three batches under decay 1 weight each batch equally, so the weight is 3.
  EXPECT_EQ(impl.statWeight, 3.0f);
  // The mean is (1 + 3 + 5) / 3 = 3 and the variance is (2 + 8 + 18) / 3 = 28 / 3 ≈ 9.333.
  EXPECT_NEAR(download(impl.runningMean.data, 1)[0], 3.0f, 1e-6);
  EXPECT_NEAR(download(impl.runningVariance.data, 1)[0], 28.0f / 3, 1e-5);
}

// Central difference of loss() in the device float at p.
double slope(float* p, float h, const std::function<double()>& loss) {
  const float v = download(p, 1)[0];
  // Moves the value to v + h and then v - h, then restores v exactly so later slopes start from
  // the same point. The error is of order h².
  upload(p, {v + h});
  const double up = loss();
  upload(p, {v - h});
  const double down = loss();
  upload(p, {v});
  return (up - down) / (2 * h);
}

// Finite differences of L = sum(w * y), a second oracle for the gradients:
// batch normalisation in training (input, scale, shift) and the noise
// layer's log deviations with its demo noise held fixed.
TEST(FilterLayers, FiniteDifferences) {
  // 8 features match the 2 x 2 x 2 shape; each loss runs one frame of 3 samples.
  const unsigned F = 8, B = 3;
  std::mt19937 gen(21);
  const auto xs = random(F * B, gen), w = random(F * B, gen);
  for (const char* text : {"batch_norm { name: 'bn' param { scaled: true } }", "noise { name: 'rm' demo: true }"}) {
    SCOPED_TRACE(text);
    DNXContext<float> ctx(2);
    dnxns::Network const desc = parse(text);
    auto layer = DNXEntity<float>::create(ctx, desc);
    layer->init(DNXFeaturesParam(2, 2, 2));
    Elements e;
    layer->traverse(e);
    auto& el = *e.list[0];
    el.initParams();
    DSequence<float> x(F, B, 1);
    upload(x.frameData(SC_VALUE), xs);
    // Random weights and biases replace the initial ones, so the gradients are not checked at one
    // special point.
    upload(el.W().data.data, random(el.W().rows * el.W().cols, gen));
    if (el.bias().length() != 0) upload(el.bias().data, random(el.bias().length(), gen));
    ctx.beginTraining();
    auto loss = [&] {
      auto const y = used(layer->forward(x), SC_VALUE);
      double s = 0;
      for (size_t i = 0; i < y.size(); ++i) s += double(w[i]) * y[i];
      return s;
    };
    // Setting the output gradient to w makes backward produce the derivatives of L = sum(w * y).
    upload(layer->forward(x).frameData(SC_GRADIENT), w);
    layer->backward();
    const auto dx = download(x.frameData(SC_GRADIENT), F * B);
    const size_t np = el.W().rows * el.W().cols;
    const auto dW = download(el.dW().data.data, np), db = download(el.dbias().data, el.dbias().length());
    const float h = 1e-2f;
    // The numeric slopes are taken in float with h = 0.01, hence the loose 2e-3 relative bound.
    auto near = [](double ours, double numeric) {
      return std::fabs(ours - numeric) <= 2e-3 * (1 + std::fabs(numeric));
    };
    // One frame of 24 units fits within a single stride, so x's data elements are contiguous from
    // frameData.
    for (size_t i = 0; i < dx.size(); ++i)
      EXPECT_PRED2(near, dx[i], slope(x.frameData(SC_VALUE) + i, h, loss)) << "dx " << i;
    for (size_t i = 0; i < np; ++i) EXPECT_PRED2(near, dW[i], slope(el.W().data.data + i, h, loss)) << "dW " << i;
    for (size_t i = 0; i < db.size(); ++i) EXPECT_PRED2(near, db[i], slope(el.bias().data + i, h, loss)) << "db " << i;
    ctx.endTraining();
  }
}

struct NoiseLayer {
  // Members are built in declaration order: ctx and desc exist before create uses them. Because
  // the layer is declared after desc, it is destroyed before the description it keeps pointers
  // into.
  explicit NoiseLayer(bool demo, const DNXFeaturesParam& shape)
      : ctx(7),
        desc(parse(std::string("noise { name: 'rm' demo: ") + (demo ? "true" : "false") + " }")),
        layer(DNXEntity<float>::create(ctx, desc)) {
    layer->init(shape);
    layer->traverse(elements);
    element = &dynamic_cast<DNXRandModImpl<float>&>(*elements.list[0]);
    element->initParams();
  }
  DNXContext<float> ctx;
  dnxns::Network const desc;
  std::unique_ptr<DNXEntity<float>> layer;
  Elements elements;
  DNXRandModImpl<float>* element;
};

TEST(RandModLayer, DemoReusesNoise) {
  const unsigned F = 7, B = 3, T = 2;
  std::mt19937 gen(4);
  const auto xs = random(F * B * T, gen);
  DSequence<float> x(F, B, T);
  setUsed(x, SC_VALUE, xs);
  for (bool demo : {true, false}) {
    NoiseLayer l(demo, DNXFeaturesParam(F, 1, 1));
    const auto first = used(l.layer->forward(x), SC_VALUE);
    const auto eps = used(l.element->noise, SC_VALUE);
    // Since y = x + eps exp(s), this holds only while the initial log deviations are 0.
    for (size_t i = 0; i < xs.size(); ++i) ASSERT_NEAR(first[i] - xs[i], eps[i], 1e-6) << i;
    const DSequence<float>& y = l.layer->forward(x);
    // In demo mode a second forward reuses the noise and repeats the output; otherwise new noise
    // changes it.
    EXPECT_EQ(used(y, SC_VALUE) == first, demo);
    for (float v : tails(y, SC_VALUE)) ASSERT_EQ(v, 0.0f);
  }
}

// dx = dy exactly; ds_u = sum over frames and samples of dy eps exp(s_u).
TEST(RandModLayer, Gradients) {
  const unsigned F = 6, B = 4, T = 2;
  // 3 x 2 x 1 gives the 6 features used for the input.
  NoiseLayer l(false, DNXFeaturesParam(3, 2, 1));
  std::mt19937 gen(8);
  const auto s = random(F, gen), xs = random(F * B * T, gen), dy = random(F * B * T, gen);
  upload(l.element->W().data.data, s);
  DSequence<float> x(F, B, T);
  setUsed(x, SC_VALUE, xs);
  const DSequence<float>& y = l.layer->forward(x);
  const auto ys = used(y, SC_VALUE), eps = used(l.element->noise, SC_VALUE);
  setUsed(y, SC_GRADIENT, dy);
  l.layer->backward();
  EXPECT_EQ(used(x, SC_GRADIENT), dy);
  std::vector<double> ds(F, 0.0);
  for (size_t i = 0; i < dy.size(); ++i) {
    // The packed order puts the feature fastest, so i mod F is the unit.
    const unsigned u = i % F;
    ASSERT_NEAR(ys[i], xs[i] + eps[i] * std::exp(s[u]), 1e-5) << i;
    ds[u] += double(dy[i]) * eps[i] * std::exp(s[u]);
  }
  const auto ours = download(l.element->dW().data.data, F);
  for (unsigned u = 0; u < F; ++u) EXPECT_NEAR(ours[u], ds[u], 1e-5 * (1 + std::fabs(ds[u]))) << u;
  // The noise buffer's gradient padding must stay 0.
  for (float v : tails(l.element->noise, SC_GRADIENT)) ASSERT_EQ(v, 0.0f);
}

TEST(RandModLayer, LogProb) {
  const unsigned F = 5, B = 3;
  NoiseLayer l(false, DNXFeaturesParam(F, 1, 1));
  DSequence<float> x(F, B, 1);
  x.setAllZero(SC_VALUE);
  l.layer->forward(x);
  // The noise is overwritten after the forward; getLogProb then uses the noise held at the time of
  // the call.
  l.element->noise.setAll(0.0f, SC_VALUE);
  const DSequence<float>& lp = l.element->getLogProb();
  // With s = 0 and eps = 0 the density reduces to -0.5 log(2π) ≈ -0.9189385.
  for (float v : used(lp, SC_VALUE)) ASSERT_NEAR(v, -0.9189385f, 1e-7);
  for (float v : tails(lp, SC_VALUE)) ASSERT_EQ(v, 0.0f);

  std::mt19937 gen(6);
  const auto s = random(F, gen), eps = random(F * B, gen);
  upload(l.element->W().data.data, s);
  setUsed(l.element->noise, SC_VALUE, eps);
  const auto ours = used(l.element->getLogProb(), SC_VALUE);
  for (size_t i = 0; i < eps.size(); ++i) {
    // Example with s = 0 and eps = 1: sd = 1 and v = 1, giving -0.9189 - 0 - 0.5 = -1.4189.
    const double sd = std::exp(double(s[i % F])), v = eps[i] * sd;
    // The log density of the perturbation eps sd under N(0, sd^2).
    ASSERT_NEAR(ours[i], -0.5 * std::log(2 * M_PI) - std::log(sd) - v * v / (2 * sd * sd), 1e-5) << i;
  }
}

}  // namespace
