// A sequence task end to end: an LSTM network read from a model description
// learns to tell noisy sine waves from noisy square waves of 50 time steps.
// The data sets hand a network one frame per record, so the test builds the
// multi-frame batches itself and drives the network, the output stage, the
// cost and the optimizer the way a training step of the process does.
#include <gtest/gtest.h>

#include <cmath>
#include <memory>
#include <random>
#include <vector>

#include "dnxnet/components/dnxcost.h"
#include "dnxnet/dnxprocessschema.h"
#include "dnxnet/entities/dnxentity.h"
#include "dnxnet/process/dnxvisitors.h"
#include "testbind.h"

namespace {

using namespace dnxnet;

const char* const MODEL = R"(
network { sequence { name: 'waves'
  item { recurrent { name: 'lstm' hidden: 16 lstm { } param { biases { } } } }
  item { fully_connected { name: 'out' output: 2 param { biases { } } } }
} }
cost: CROSS_ENTROPY_MULTICLASS
regression: SOFTMAX
optimizer { adam { beta1: 0.9 beta2: 0.999 } learning_rate: 0.01 }
)";

constexpr unsigned FRAMES = 50, BATCH = 32;
const double PI = std::acos(-1.0);

// One batch of waves with random period, phase, amplitude and noise: class 1
// is the square wave of the sine (class 0) it is drawn with. Every frame
// carries the class as its target; the last frame's decision is scored.
struct Waves {
  DSequence<float> x{1, BATCH, FRAMES}, target{2, BATCH, FRAMES};
  std::vector<unsigned> labels;

  explicit Waves(std::mt19937& gen) : labels(BATCH) {
    std::uniform_real_distribution<double> period(6, 20), phase(0, 2 * PI), amplitude(0.5, 1.5);
    std::normal_distribution<double> noise(0, 0.2);
    std::vector<float> xs((size_t)FRAMES * BATCH), ts((size_t)FRAMES * BATCH * 2, 0.0f);
    for (unsigned c = 0; c < BATCH; ++c) {
      labels[c] = gen() % 2;
      const double p = period(gen), f = phase(gen), a = amplitude(gen);
      for (unsigned t = 0; t < FRAMES; ++t) {
        const double s = std::sin(2 * PI * t / p + f);
        xs[(size_t)t * BATCH + c] = float(a * (labels[c] ? (s < 0 ? -1 : 1) : s) + noise(gen));
        ts[((size_t)t * BATCH + c) * 2 + labels[c]] = 1;
      }
    }
    put(x, xs);
    put(target, ts);
  }

  static void put(const DSequence<float>& s, const std::vector<float>& v) {
    s.setAllZero(SC_VALUE);
    for (unsigned t = 0; t < s.frames; ++t)
      ASSERT_EQ(cudaMemcpy(s.frameData(SC_VALUE, t), v.data() + (size_t)t * s.units, s.units * sizeof(float),
                           cudaMemcpyHostToDevice),
                cudaSuccess);
  }
};

struct Model {
  DNXProcessSchema<float> schema;
  DNXContext<float> ctx{17};
  std::unique_ptr<DNXEntity<float>> net;
  std::unique_ptr<DNXCostFunction<float>> cost;
  std::unique_ptr<DNXRegression<float>> regression;

  Model() {
    schema.readText(MODEL);
    net = DNXEntity<float>::create(ctx, schema.message.network());
    net->init(DNXFeaturesParam(1, 1, 1));
    DNXParamCreator<float> creator(true);
    net->traverse(creator);
    ctx.init(schema.message.optimizer(), 0);
    cost = DNXCostFunction<float>::create(schema.message.cost());
    regression = DNXRegression<float>::create(ctx, schema.message.regression());
  }

  const DSequence<float>& forward(const Waves& w) { return regression->forward(net->forward(w.x)); }

  float step(const Waves& w) {
    ctx.beginTraining();
    const DSequence<float>& y = forward(w);
    cost->backward(y, w.target);
    regression->backward();
    net->backward();
    DNXParamUpdate<float> updater;
    net->traverse(updater);
    ctx.opt()->endStep();
    ctx.endTraining();
    return cost->forward(y, w.target) / FRAMES;
  }

  // Correct decisions at the last frame.
  unsigned score(const Waves& w) {
    const DSequence<float>& y = forward(w);
    std::vector<float> p(2 * BATCH);
    EXPECT_EQ(cudaMemcpy(p.data(), y.frameData(SC_VALUE, FRAMES - 1), p.size() * sizeof(float), cudaMemcpyDeviceToHost),
              cudaSuccess);
    unsigned right = 0;
    for (unsigned c = 0; c < BATCH; ++c) right += (p[2 * c + 1] > p[2 * c]) == (w.labels[c] == 1);
    return right;
  }
};

TEST(SequenceTask, LstmTellsSineFromSquareWaves) {
  Model m;
  std::mt19937 gen(2024);
  std::vector<float> costs;
  for (unsigned k = 0; k < 500; ++k) costs.push_back(m.step(Waves(gen)));
  for (float c : costs) ASSERT_TRUE(std::isfinite(c));
  double first = 0, last = 0;
  for (unsigned k = 0; k < 20; ++k) {
    first += costs[k];
    last += costs[costs.size() - 1 - k];
  }
  EXPECT_LT(last, 0.5 * first);

  unsigned right = 0, total = 0;
  for (unsigned k = 0; k < 16; ++k, total += BATCH) right += m.score(Waves(gen));
  EXPECT_GT(double(right) / total, 0.95) << right << " of " << total;
}

}  // namespace
