// Runs a network built from a text description over a random multi-frame
// batch with random fully connected weights, and sets up a torch script with
// the same input (x: frames x batch x features), weights (W0, b0, W1, ...:
// torch's layout, in traversal order) and output gradient (dy), so that a
// test only writes the torch expression of the network.
#pragma once

#include <gtest/gtest.h>

#include <cmath>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "dnxnet/entities/dnxentity.h"
#include "layertest.h"
#include "pyoracle.h"

namespace netoracle {

using namespace dnxnet;

using layertest::download;
using layertest::parse;
using layertest::random;
using layertest::upload;

// The data elements of one buffer, frame after frame, padding dropped.
inline std::vector<float> packed(const DSequence<float>& s, SCType sc) {
  std::vector<float> out;
  for (uint32_t t = 0; t < s.frames; ++t) {
    const auto f = download(s.frameData(sc, t), (size_t)s.features * s.batch);
    out.insert(out.end(), f.begin(), f.end());
  }
  return out;
}

inline void unpack(const DSequence<float>& s, SCType sc, const std::vector<float>& v) {
  const size_t u = (size_t)s.features * s.batch;
  for (uint32_t t = 0; t < s.frames; ++t)
    upload(s.frameData(sc, t), std::vector<float>(v.begin() + t * u, v.begin() + (t + 1) * u));
}

class Case {
public:
  // The description outlives the network: layers keep pointers into it.
  Case(const std::string& text, uint32_t features, uint32_t batch, uint32_t frames, unsigned seed = 1)
      : desc(parse(text)), ctx(seed), gen(seed), x(features, batch, frames) {
    net = DNXEntity<float>::create(ctx, desc);
    net->init(DNXFeaturesParam(features, 1, 1));
    struct Weights : DNXVisitor<float> {
      Case& c;
      explicit Weights(Case& c) : c(c) {}
      bool visit(DNXElement<float>& e) override {
        auto* p = dynamic_cast<DNXParamElement<float>*>(&e);
        if (p == nullptr) return true;
        p->createParams();
        c.params.push_back(p);
        EXPECT_EQ(p->W().ld, p->W().rows);
        const auto w = random(p->W().rows * p->W().cols, c.gen);
        upload(p->W().data.data, w);
        std::string const i = std::to_string(c.elements++);
        c.py.add("W" + i + " = torch.tensor(" + c.py.vec(w.data(), w.size()) + ").reshape(" +
                 std::to_string(p->W().cols) + ", " + std::to_string(p->W().rows) + ").t()");
        if (p->bias().length() != 0) {
          const auto b = random(p->W().rows, c.gen);
          upload(p->bias().data, b);
          c.py.add("b" + i + " = torch.tensor(" + c.py.vec(b.data(), b.size()) + ")");
        } else {
          c.py.add("b" + i + " = None");
        }
        return true;
      }
    } weights(*this);
    net->traverse(weights);
    const auto xv = random((size_t)features * batch * frames, gen);
    x.setAllZero(SC_VALUE);
    unpack(x, SC_VALUE, xv);
    py.add("x = torch.tensor(" + py.vec(xv.data(), xv.size()) + ").reshape(" + std::to_string(frames) + ", " +
           std::to_string(batch) + ", " + std::to_string(features) + ").requires_grad_()");
    py.add("lin = torch.nn.functional.linear");
  }

  // forward, a random output gradient, backward; the input gradient starts
  // at stale values that a backward pass must clear.
  void run() {
    const DSequence<float>& out = net->forward(x);
    y = packed(out, SC_VALUE);
    const auto dy = random(y.size(), gen);
    unpack(out, SC_GRADIENT, dy);
    x.setAll(7.0f, SC_GRADIENT);
    net->backward();
    dx = packed(x, SC_GRADIENT);
    py.add("dy = torch.tensor(" + py.vec(dy.data(), dy.size()) + ")");
    frames = out.frames;
    batch = out.batch;
    features = out.features;
  }

  // Also compares ours with a torch expression (evaluated after y's).
  void also(const std::vector<float>& ours, const std::string& expression) {
    extra.insert(extra.end(), ours.begin(), ours.end());
    extraExpressions.push_back(expression);
  }

  // Compares y and dx with torch's expression of the output (over x, the
  // weights and biases), whose shape must be frames x batch x features.
  void expectTorch(const std::string& expression) {
    py.add("y = " + expression);
    py.add("y.backward(dy.reshape(y.shape))");
    py.print("y");
    py.print("x.grad");
    for (const auto& e : extraExpressions) py.print(e);
    std::vector<float> ours = y;
    ours.insert(ours.end(), dx.begin(), dx.end());
    ours.insert(ours.end(), extra.begin(), extra.end());
    const auto r = py.run();
    ASSERT_EQ(r.size(), ours.size());
    for (size_t i = 0; i < ours.size(); ++i)
      ASSERT_NEAR(ours[i], r[i], tolerance * (1 + std::fabs(r[i]))) << (i < y.size()               ? "y "
                                                                        : i < y.size() + dx.size() ? "dx "
                                                                                                   : "extra ")
                                                                    << i;
  }

  dnxns::Network desc;
  DNXContext<float> ctx;
  std::mt19937 gen;
  std::unique_ptr<DNXEntity<float>> net;
  DSequence<float> x;
  pyoracle::Script py;
  unsigned elements = 0;
  std::vector<DNXParamElement<float>*> params;  // in traversal order: W0, W1, ...
  double tolerance = 1e-5;                      // relative
  std::vector<float> y, dx, extra;
  std::vector<std::string> extraExpressions;
  uint32_t frames = 0, batch = 0, features = 0;
};

}  // namespace netoracle
