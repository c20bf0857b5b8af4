// Activations forward and backward against torch.nn.functional with autograd
// (ELU, which stays exp(x) - 1 for positive x on purpose, against its numpy
// transcription), on multi-frame sequences with padding.
#include "dnxtest.h"
#include "pyoracle.h"
#include "testbind.h"

#include "dnxnet/components/dnxactivation.h"

#include <gtest/gtest.h>

#include <cmath>
#include <random>

using namespace dnxnet;
using dnxns::Activation;
using dnxtest::closeness;
using dnxtest::get;
using dnxtest::imageOf;
using dnxtest::nonzeroPadding;
using dnxtest::packedOf;
using dnxtest::put;

namespace {

// Inputs with 0, +-large and ordinary values; 2 frames of 7 x 9 (stride 128).
std::vector<float> inputs(size_t n) {
  // The fixed seed makes the inputs identical on every run; the deviation of 2 puts many values in
  // the curved parts of the activations.
  std::mt19937 g(11);
  std::vector<float> x = dnxtest::normals(n, g, 2);
  // Signed zeros, tiny values and values past the float range of exp: exp(88.5) still fits in a
  // float, while exp(89) and exp(100) overflow.
  const float special[] = {0, -0.0f, 100, -100, 88.5f, 89, 1e-3f, -1e-3f, 20, -20};
  // The ten specials go to elements 0, 5, …, 45, so n must be at least 46. Here n is 126.
  for (size_t i = 0; i < sizeof special / sizeof *special; ++i) x[i * 5] = special[i];
  return x;
}

}  // namespace

TEST(ActivationOracle, ForwardAndBackwardMatchTorch) {
  // Each pair holds an activation and the Python expression that torch evaluates on x as its
  // reference.
  const std::vector<std::pair<Activation::Type, std::string>> types{
      {Activation::SIGMOID, "torch.sigmoid(x)"}, {Activation::TANH, "torch.tanh(x)"},
      {Activation::RELU, "F.relu(x)"},           {Activation::LEAKY_RELU, "F.leaky_relu(x, 0.1)"},
      {Activation::SOFT_RELU, "F.softplus(x)"},  {Activation::SOFT_SIGN, "F.softsign(x)"},
      {Activation::ELU, "torch.exp(x) - 1"}};  // numpy-level transcription of exp(x) - 1
  // 7 features times a batch of 9 gives 63 units per frame, padded to a stride of 128, over 2
  // frames.
  DSequence<float> s;
  s.alloc(7, 9, 2);
  // n counts only data elements, 2 * 63 = 126, which is the layout the oracle sees.
  const size_t n = (size_t)s.units * s.frames;
  const std::vector<float> x = inputs(n);
  std::mt19937 gen(4);
  const std::vector<float> g = dnxtest::normals(n, gen);
  pyoracle::Script py;
  py.add("import torch.nn.functional as F");
  py.add("torch.set_default_dtype(torch.float32)");
  py.add("x0 = torch.from_numpy(" + py.vec(x.data(), n) + ").float()");
  py.add("g = torch.from_numpy(" + py.vec(g.data(), n) + ").float()");
  std::vector<std::vector<float>> mine;
  for (const auto& t : types) {
    // Values and gradients are reloaded for every type because the passes overwrite them in place.
    // Padding is set to 3 so the nonzeroPadding checks catch any ALL_FRAMES pass that leaves it
    // nonzero.
    put(s, imageOf(s, x, 3.0f), SC_VALUE);
    put(s, imageOf(s, g, 3.0f), SC_GRADIENT);
    const auto act = DNXActivation<float>::create(t.first);
    act->forward(s, ALL_FRAMES);
    act->backward(s, ALL_FRAMES);
    const std::vector<float> y = get(s, SC_VALUE), dy = get(s, SC_GRADIENT);
    EXPECT_EQ(nonzeroPadding(s, y), 0u) << t.second;
    EXPECT_EQ(nonzeroPadding(s, dy), 0u) << t.second;
    mine.push_back(packedOf(s, y));
    mine.push_back(packedOf(s, dy));
    // A fresh leaf for each type keeps torch from accumulating x.grad across activations.
    py.add("x = x0.clone().requires_grad_(True)");
    py.add("y = " + t.second);
    py.add("y.backward(g)");
    py.print("y");
    py.print("x.grad");
  }
  // The printed results come back in print order: for each type, n values of y and then n values
  // of x.grad.
  const std::vector<double> r = py.run();
  ASSERT_EQ(r.size(), 2 * n * types.size());
  // Even k is a forward result and odd k a backward one, of types[k / 2]. For example, k = 5 is
  // the RELU gradient.
  for (size_t k = 0; k < 2 * types.size(); ++k) {
    const std::vector<double> want(r.begin() + k * n, r.begin() + (k + 1) * n);
    // A closeness of at most 1 means every element lies within 1e-6 + 2e-5 * |reference|.
    EXPECT_LE(closeness(mine[k], want, 1e-6, 2e-5), 1) << types[k / 2].second << (k % 2 ? " backward" : " forward");
  }
}

TEST(Activation, EdgeCasesOfThePart) {
  DSequence<float> s;
  s.alloc(4, 1, 1);
  const float nan = NAN;
  auto run = [&](Activation::Type type, std::vector<float> x) {
    // Zero-fills the padding after the 4 data values so the whole buffer can be copied in.
    x.resize(s.length(), 0);
    put(s, x);
    DNXActivation<float>::create(type)->forward(s, 0);
    return get(s);
  };
  // RELU turns the NaN in element 0 into 0.
  EXPECT_EQ(run(Activation::RELU, {nan, -1, 2, 0})[0], 0.0f);
  EXPECT_NEAR(run(Activation::ELU, {2})[0], std::exp(2.0f) - 1, 1e-5);
  EXPECT_FLOAT_EQ(run(Activation::SOFT_RELU, {100})[0], 100.0f);  // stable where log(exp(x) + 1) overflows
  EXPECT_EQ(run(Activation::IDENTITY, {nan, -1, 2, 0})[1], -1.0f);
  // 3 is not one of the enum's supported values, so create throws.
  EXPECT_EQ(vextest::messageOf([&] { run(static_cast<Activation::Type>(3), {1}); }), "Unsupported activation type");
  // Coefficients of 0 and -1 leave the slope at 0.1, as the next check shows.
  DNXActivation<float>::setLeakyReluCoeff(0);
  DNXActivation<float>::setLeakyReluCoeff(-1);
  EXPECT_FLOAT_EQ(run(Activation::LEAKY_RELU, {-1})[0], -0.1f);
  // 0.2 is accepted. The setting is static and therefore shared with other tests, so it is set
  // back to 0.1 afterwards.
  DNXActivation<float>::setLeakyReluCoeff(0.2f);
  EXPECT_FLOAT_EQ(run(Activation::LEAKY_RELU, {-1})[0], -0.2f);
  DNXActivation<float>::setLeakyReluCoeff(0.1f);

  // One frame of three: only that frame changes.
  DSequence<float> f;
  // 10 features times a batch of 10 gives 100 units per frame, so index 120 within a frame falls
  // in its padding.
  f.alloc(10, 10, 3);
  put(f, std::vector<float>(f.length(), -1.0f));
  DNXActivation<float>::create(Activation::RELU)->forward(f, 1);
  const std::vector<float> h = get(f);
  EXPECT_EQ(h[0], -1.0f);
  EXPECT_EQ(h[f.stride], 0.0f);
  EXPECT_EQ(h[f.stride + 120], -1.0f);  // padding of the processed frame untouched by the dense form
  EXPECT_EQ(h[2 * f.stride], -1.0f);
}

// tanh and the sigmoid built on it, swept over magnitudes from 1e-30 to 20
// and both signs, against double precision: tanh within 3 ulp, the sigmoid
// within 3 ulp of 1 absolutely (it is 1 + tanh(x / 2), halved); zeros keep
// their sign, infinities saturate, NaN stays NaN.
TEST(Activation, TanhAndSigmoidAccurateOverTheRange) {
  std::vector<float> x;
  // Each step multiplies by 1.0005, giving about 144000 magnitudes from 1e-30 up to 20, each added
  // with both signs.
  for (double m = 1e-30; m < 20; m *= 1.0005) {
    x.push_back(float(m));
    x.push_back(-float(m));
  }
  for (const float v : {0.0f, -0.0f, INFINITY, -INFINITY, NAN}) x.push_back(v);
  DSequence<float> s;
  const size_t n = x.size();
  // One frame of n features and a batch of 1. The resize that follows zero-fills the padding.
  s.alloc((uint32_t)n, 1, 1);
  x.resize(s.length(), 0);
  auto run = [&](Activation::Type type) {
    put(s, x);
    DNXActivation<float>::create(type)->forward(s, 0);
    return get(s);
  };
  const std::vector<float> th = run(Activation::TANH), sg = run(Activation::SIGMOID);
  // 2^-24 is the float rounding unit. The tanh bound is 3 * |t| * 2^-24, and the floor of 1e-45
  // (below the smallest denormal) keeps it from vanishing where t is tiny.
  const double ulp1 = std::ldexp(1.0, -24);
  for (size_t i = 0; i < n; ++i) {
    if (std::isnan(x[i])) {
      EXPECT_TRUE(std::isnan(th[i]) && std::isnan(sg[i]));
      continue;
    }
    // The reference values are computed in double precision from the same float inputs.
    const double t = std::tanh(double(x[i])), sig = 1 / (1 + std::exp(-double(x[i])));
    EXPECT_LE(std::fabs(th[i] - t), 3 * std::max(std::fabs(t) * ulp1, 1e-45)) << x[i];
    // Sign bits must match, which checks that -0, +0 and the tiny negative inputs keep their sign.
    EXPECT_EQ(std::signbit(th[i]), std::signbit(x[i])) << x[i];
    EXPECT_LE(std::fabs(sg[i] - sig), 3 * ulp1) << x[i];
  }
}

// The LSTM step: gates and cell of two frames through torch autograd.
TEST(ActivationOracle, LstmGatesMatchTorch) {
  const uint32_t H = 3, B = 5;
  DSequence<float> gates, cell, out;
  // Each sample holds 4H gate rows per frame. The Python transcription fixes their order: columns
  // 0-2, 3-5, 6-8 and 9-11 are z, f, i and o.
  gates.alloc(4 * H, B, 2);
  cell.alloc(H, B, 2);
  out.alloc(H, B, 2);
  std::mt19937 gen(8);
  const std::vector<float> a = dnxtest::normals(4 * H * B * 2, gen), dh = dnxtest::normals(H * B * 2, gen);
  put(gates, imageOf(gates, a, 0));
  // dh is the upstream gradient of out, matching the loss sum(h * D) used in torch.
  put(out, imageOf(out, dh, 0), SC_GRADIENT);
  const dnxns::Activation_Type types[3] = {Activation::SIGMOID, Activation::TANH, Activation::TANH};
  const auto lstm = DNXActivation<float>::createLstm(types, gates, cell);
  // Forward runs frame 0 before frame 1 because frame 1's cell builds on frame 0's. Backward runs
  // in reverse, so frame 0 receives the cell gradient carried back from frame 1.
  lstm->forward(out, 0);
  lstm->forward(out, 1);
  lstm->backward(out, 1);
  lstm->backward(out, 0);
  pyoracle::Script py;
  py.add("torch.set_default_dtype(torch.float32)");
  py.add("A = torch.from_numpy(" + py.vec(a.data(), a.size()) + ").float().reshape(2, 5, 12).requires_grad_(True)");
  py.add("D = torch.from_numpy(" + py.vec(dh.data(), dh.size()) + ").float().reshape(2, 5, 3)");
  // The cell starts at zeros, matching frame 0, which has no previous cell.
  py.add(
      "c = torch.zeros(5, 3)\nouts = []\nfor t in range(2):\n"
      "    z = torch.tanh(A[t, :, 0:3]); f = torch.sigmoid(A[t, :, 3:6])\n"
      "    i = torch.sigmoid(A[t, :, 6:9]); o = torch.sigmoid(A[t, :, 9:12])\n"
      "    c = f * c + z * i\n    outs.append(torch.tanh(c) * o)\n"
      "h = torch.stack(outs)\n(h * D).sum().backward()");
  py.print("h");
  py.print("A.grad");
  const std::vector<double> r = py.run();
  // r holds the 30 values of h followed by the 120 values of A.grad.
  ASSERT_EQ(r.size(), dh.size() + a.size());
  EXPECT_LE(closeness(packedOf(out, get(out)), std::vector<double>(r.begin(), r.begin() + dh.size()), 1e-6, 1e-5), 1);
  // The gate gradients get a looser relative tolerance, 1e-4 against 1e-5 for h.
  EXPECT_LE(closeness(packedOf(gates, get(gates, SC_GRADIENT)), std::vector<double>(r.begin() + dh.size(), r.end()),
                      1e-6, 1e-4),
            1);
}
