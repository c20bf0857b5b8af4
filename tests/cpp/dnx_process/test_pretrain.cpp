// Layer-wise pretraining through the classifier against torch: two stacked
// tied-weight denoising auto-encoders (masked, then Gaussian corruption)
// written out in torch from the classifier's own initial parameters, with
// the same corruption, stepped by torch's RMSprop.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "../dnx_layers/layertest.h"
#include "dnxnet/process/dnxclassifier.h"
#include "pyoracle.h"

namespace {

using namespace dnxnet;
using layertest::download;

const char* const MODEL = R"(
network { sequence { name: 'net'
  item { fully_connected { name: 'h1' output: 12 activation { type: RELU } param { biases {} }
                           pretrain { masked { dropout: 0.3 } } } }
  item { fully_connected { name: 'h2' output: 8 activation { type: TANH } param { biases {} }
                           pretrain { gaussian { scale: 0.1 } } } }
  item { fully_connected { name: 'out' output: 10 param { biases {} } } }
} }
cost: CROSS_ENTROPY_MULTICLASS
regression: SOFTMAX
optimizer { rms_prop { momentum: 0.9 } learning_rate: 0.01 }
)";

constexpr unsigned INPUTS = 28, H1 = 12, BATCH = 16, STEPS = 10;

struct Classifier {
  DNXProcessSchema<float> schema;
  DNXContext<float> ctx{5};
  std::unique_ptr<DNXSoftmaxClassifier<float>> c;
  std::vector<DNXParamElement<float>*> elements;  // h1, h2, out
  Classifier() {
    schema.readText(MODEL);
    c = std::make_unique<DNXSoftmaxClassifier<float>>(ctx, schema, 0);
    c->init(DNXFeaturesParam(7, 4, 1), 0);
    c->createParams(true);
    struct Collect : DNXVisitor<float> {
      std::vector<DNXParamElement<float>*>& list;
      explicit Collect(std::vector<DNXParamElement<float>*>& list) : list(list) {}
      bool visit(DNXElement<float>& e) override {
        if (auto* p = dynamic_cast<DNXParamElement<float>*>(&e)) list.push_back(p);
        return true;
      }
    } collect(elements);
    c->traverse(collect);
  }
  // Every weight (column-major, outputs x inputs) and bias vector, in order.
  std::vector<std::vector<float>> params() const {
    std::vector<std::vector<float>> out;
    for (auto* e : elements) {
      out.push_back(download(e->W().data.data, e->W().rows * e->W().cols));
      out.push_back(download(e->bias().data, e->bias().length()));
      if (e->bias2().length() != 0) out.push_back(download(e->bias2().data, e->bias2().length()));
    }
    return out;
  }
};

// A device sequence of one value.
struct Filled : DSequence<float> {
  Filled(unsigned features, float v) : DSequence<float>(features, BATCH, 1) { setAll(v, SC_VALUE); }
};

// Steps 1 and 10 of the classifier's pretraining, and torch's. A twin context
// of the same seed that builds the same model and draws the same noise calls
// in the same order hands over each step's corruption: h1's kept-input scale
// (0 or 1 / 0.7) and h2's additive normal noise.
TEST(PretrainOracle, StackedAutoEncodersMatchTorchAfterOneAndTenSteps) {
  Classifier lib, twin;
  const auto initial = lib.params();
  ASSERT_EQ(initial.size(), 8u);  // W1 b1 c1 W2 b2 c2 W3 b3

  pyoracle::Script py;
  const char* const names[] = {"W1", "b1", "c1", "W2", "b2", "c2"};
  const unsigned rows[] = {12, 8}, cols[] = {28, 12};
  for (unsigned k = 0; k < 6; ++k) {
    const auto& v = initial[k];
    std::string e = "torch.tensor(" + py.vec(v.data(), v.size()) + ")";
    if (k % 3 == 0) e += ".reshape(" + std::to_string(cols[k / 3]) + ", " + std::to_string(rows[k / 3]) + ").t()";
    py.add(std::string(names[k]) + " = " + e + ".clone().requires_grad_()");
  }
  py.add(
      "P = [W1, b1, c1, W2, b2, c2]\n"
      "opt = torch.optim.RMSprop(P, lr=0.01, alpha=0.9, eps=1e-8)\n"
      "def cost(x, xt, W, b, c):\n"
      "    h = torch.sigmoid(xt @ W.t() + b)\n"  // encodes with the sigmoid whatever the layer's activation
      "    r = torch.sigmoid(h @ W + c)\n"       // decodes through the transposed weights and its own bias
      "    return 0.5 * ((r - x) ** 2).sum() / x.shape[0]\n"
      "def step(x, m1, n2):\n"
      "    opt.zero_grad()\n"
      "    a1 = torch.relu(x @ W1.t() + b1).detach()\n"  // h2 learns from h1's output before the update
      "    (cost(x, x * m1, W1, b1, c1) + cost(a1, a1 + n2, W2, b2, c2)).backward()\n"
      "    opt.step()\n"
      "def show():\n"
      "    for p in P: emit(p.t() if p.dim() == 2 else p)");

  std::mt19937 gen(8);
  const Filled ones(INPUTS, 1.0f), zeros(H1, 0.0f);
  DSequence<float> mask(INPUTS, BATCH, 1), noise(H1, BATCH, 1);
  std::vector<std::vector<std::vector<float>>> ours;
  for (unsigned s = 1; s <= STEPS; ++s) {
    vex::HostMatrix<unsigned char> X(INPUTS, BATCH, vex::MEM_HOST);
    vex::HVector<unsigned> y(BATCH, vex::MEM_HOST);
    std::vector<float> xs(INPUTS * BATCH);
    for (size_t i = 0; i < xs.size(); ++i) xs[i] = float(X.data.data[i] = (unsigned char)(gen() % 3));
    for (unsigned i = 0; i < BATCH; ++i) y.data[i] = 0;
    lib.c->pretrain(DNXMemoryData<unsigned char>(X, y, DNXFeaturesParam(7, 4, 1)));
    twin.ctx.noise().generateBernoulliNoise(mask, ones, 0.3f);
    twin.ctx.noise().generateGaussianNoise(noise, zeros, 0.1f);
    const auto m = download(mask.frameData(SC_VALUE), INPUTS * BATCH);
    const auto n = download(noise.frameData(SC_VALUE), H1 * BATCH);
    py.add("step(torch.tensor(" + py.vec(xs.data(), xs.size()) + ").reshape(16, 28), torch.tensor(" +
           py.vec(m.data(), m.size()) + ").reshape(16, 28), torch.tensor(" + py.vec(n.data(), n.size()) +
           ").reshape(16, 12))");
    if (s == 1 || s == STEPS) {
      py.add("show()");
      ours.push_back(lib.params());
    }
  }
  const auto r = py.run();
  size_t at = 0;
  for (unsigned snapshot = 0; snapshot < 2; ++snapshot)
    for (unsigned k = 0; k < 6; ++k) {
      const auto& v = ours[snapshot][k];
      ASSERT_LE(at + v.size(), r.size());
      double moved = 0;
      for (size_t i = 0; i < v.size(); ++i, ++at) {
        ASSERT_NEAR(v[i], r[at], 1e-4 * (1 + std::fabs(r[at])))
            << names[k] << "[" << i << "] after step " << (snapshot == 0 ? 1 : STEPS);
        moved = std::max(moved, double(std::fabs(v[i] - initial[k][i])));
      }
      EXPECT_GT(moved, 0.005) << names[k];  // every pretrained vector moved
    }
  EXPECT_EQ(at, r.size());
  // The output layer has no pretrainer: pretraining leaves it alone.
  EXPECT_EQ(ours[1][6], initial[6]);
  EXPECT_EQ(ours[1][7], initial[7]);
}

}  // namespace
