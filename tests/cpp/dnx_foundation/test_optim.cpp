// Optimizers step by step: gradient descent with momentum, AdaGrad and
// RMSProp against torch.optim (their update rules coincide); Adam against a
// numpy transcription of its rule (epsilon outside the bias correction,
// powers advanced once per training step), since torch places epsilon
// differently.
#include "dnxtest.h"
#include "pyoracle.h"
#include "testbind.h"

#include "dnxnet/common/dnxcontext.h"
#include "dnxnet/common/dnxparams.h"

#include <gtest/gtest.h>

#include <random>

using namespace dnxnet;
using dnxtest::closeness;
using dnxtest::get;
using dnxtest::imageOf;
using dnxtest::normals;
using dnxtest::packedOf;
using dnxtest::put;

namespace {

// Each Model applies this many updates, using gradient set s at step s; the resume test
// re-initialises after STEPS - 1 = 2 steps and then runs the last one.
constexpr int STEPS = 3;

// A weight (6 x 5) and a bias (6 x 1) stepped STEPS times with fixed gradients.
struct Model {
  // The two parameters every optimizer updates; w is 6 x 5 (30 values) and b is 6 x 1.
  DNXParameter<float> w, b;
  // Starting values in packed order, kept on the host so the torch script can start from the same
  // point after the device copies have been stepped.
  std::vector<float> w0, b0;
  // One gradient vector per step for each parameter: gw[s] has 30 values and gb[s] has 6.
  std::vector<std::vector<float>> gw, gb;

  Model() {
    // A fixed seed, with draws always in the order w0, b0, then gw and gb for each step, so every
    // Model built anywhere holds identical values; both tests depend on that.
    std::mt19937 gen(17);
    w.alloc(6, 5);
    b.alloc(6, 1);
    w0 = normals(30, gen);
    b0 = normals(6, gen);
    for (int s = 0; s < STEPS; ++s) {
      gw.push_back(normals(30, gen));
      gb.push_back(normals(6, gen));
    }
    // imageOf lays the packed values out in the parameter's device layout, with 0 in the padding.
    put(w.param(), imageOf(w.param(), w0, 0));
    put(b.param(), imageOf(b.param(), b0, 0));
  }
  // Writes step s's gradients, then updates w and b. The torch groups give b the rate 0.1, which
  // is twice w's 0.05, to match bias_factor 2 in describe; the oracle comparison therefore relies
  // on update(b, true) being the bias update.
  void step(DNXOptimizer<float>& opt, int s) {
    put(w.param(), imageOf(w.param(), gw[s], 0), SC_GRADIENT);
    put(b.param(), imageOf(b.param(), gb[s], 0), SC_GRADIENT);
    opt.update(w, false);
    opt.update(b, true);
    // Called once, after both parameters, which matches the Adam oracle advancing its t once per
    // opt.step().
    opt.endStep();
  }
};

dnxns::Optimizer describe(const std::string& method) {
  dnxns::Optimizer o;
  o.set_learning_rate(0.05f);
  o.set_bias_factor(2);
  if (method == "sgd") o.mutable_sgd()->set_momentum(0.9f);
  if (method == "ada_grad") o.mutable_ada_grad()->set_epsilon(1e-6f);
  if (method == "rms_prop") {
    o.mutable_rms_prop()->set_momentum(0.8f);
    o.mutable_rms_prop()->set_epsilon(1e-6f);
  }
  if (method == "adam") {
    o.mutable_adam()->set_beta1(0.8f);
    o.mutable_adam()->set_beta2(0.95f);
    o.mutable_adam()->set_epsilon(1e-3f);
  }
  return o;
}

}  // namespace

TEST(OptimizerOracle, StepsMatchTorchAndTheAdamRule) {
  // Each pair is our method name and the Python expression that builds its oracle over groups.
  const std::vector<std::pair<std::string, std::string>> methods{
      {"sgd", "torch.optim.SGD(groups, lr=0.05, momentum=0.9)"},
      {"ada_grad", "torch.optim.Adagrad(groups, lr=0.05, eps=1e-6)"},
      {"rms_prop", "torch.optim.RMSprop(groups, lr=0.05, alpha=0.8, eps=1e-6)"},
      {"adam", "Adam(groups)"}};
  DNXContext<float> ctx(3);
  pyoracle::Script py;
  // Adam oracle. Example for t = 1: lr_t = 0.05 * sqrt(1 - 0.95) / (1 - 0.8) = 0.05 * 0.2236 / 0.2
  // ≈ 0.0559. The factor r multiplies this by 2 for b's group, since 0.1 / 0.05 = 2. Epsilon 1e-3
  // is added to sqrt(v) after the correction.
  py.add(
      "class Adam:\n"
      "    def __init__(self, groups):\n"
      "        self.groups = groups; self.t = 0\n"
      "        self.m = [torch.zeros_like(g['params'][0]) for g in groups]\n"
      "        self.v = [torch.zeros_like(g['params'][0]) for g in groups]\n"
      "    def step(self):\n"
      "        self.t += 1\n"
      "        lr_t = 0.05 * (1 - 0.95 ** self.t) ** 0.5 / (1 - 0.8 ** self.t)\n"
      "        for k, g in enumerate(self.groups):\n"
      "            p = g['params'][0]; r = lr_t * g.get('lr', 0.05) / 0.05\n"
      "            self.m[k] = 0.8 * self.m[k] + 0.2 * p.grad\n"
      "            self.v[k] = 0.95 * self.v[k] + 0.05 * p.grad * p.grad\n"
      "            with torch.no_grad():\n"
      "                p -= r * self.m[k] / (1e-3 + self.v[k].sqrt())");
  // Two entries per method, w then b, so method k uses mine[2k] and mine[2k + 1].
  std::vector<std::vector<float>> mine;
  for (const auto& m : methods) {
    Model model;
    // Iteration 0 is passed in, so each method starts its step count afresh.
    ctx.init(describe(m.first), 0);
    for (int s = 0; s < STEPS; ++s) model.step(*ctx.opt(), s);
    // packedOf drops the padding, leaving the 30 values in the order torch sees them.
    mine.push_back(packedOf(model.w.param(), get(model.w.param())));
    mine.push_back(packedOf(model.b.param(), get(model.b.param())));
    // The script starts from w0, not from the stepped device values.
    py.add("w = torch.from_numpy(" + py.vec(model.w0.data(), 30) + ").requires_grad_(True)");
    py.add("b = torch.from_numpy(" + py.vec(model.b0.data(), 6) + ").requires_grad_(True)");
    py.add("groups = [{'params': [w]}, {'params': [b], 'lr': 0.1}]");
    py.add("opt = " + m.second);
    // The script replays the same gradients in the same step order.
    for (int s = 0; s < STEPS; ++s) {
      py.add("w.grad = torch.from_numpy(" + py.vec(model.gw[s].data(), 30) + ")");
      py.add("b.grad = torch.from_numpy(" + py.vec(model.gb[s].data(), 6) + ")");
      py.add("opt.step()");
    }
    // Each method prints w (30 values) and then b (6 values), giving 36 per method in method
    // order.
    py.print("w");
    py.print("b");
  }
  const std::vector<double> r = py.run();
  ASSERT_EQ(r.size(), 36 * methods.size());
  for (size_t k = 0; k < methods.size(); ++k) {
    // Method k's results start at offset 36k: w takes the first 30 and b the last 6.
    const double* at = r.data() + 36 * k;
    EXPECT_LE(closeness(mine[2 * k], std::vector<double>(at, at + 30), 1e-6, 1e-5), 1) << methods[k].first;
    EXPECT_LE(closeness(mine[2 * k + 1], std::vector<double>(at + 30, at + 36), 1e-6, 1e-5), 1) << methods[k].first;
  }
}

// Runs the same three Adam steps twice: once under a single init, and once re-initialised before
// the last step with iteration STEPS - 1. The outputs can match only if that iteration argument
// sets where the step count resumes.
TEST(Optimizer, AdamResumedMatchesAnUninterruptedRun) {
  DNXContext<float> ctx(3);
  // Both models draw identical starting values and gradients from seed 17.
  Model through, resumed;
  ctx.init(describe("adam"), 0);
  for (int s = 0; s < STEPS; ++s) through.step(*ctx.opt(), s);
  ctx.init(describe("adam"), 0);
  for (int s = 0; s < STEPS - 1; ++s) resumed.step(*ctx.opt(), s);
  ctx.init(describe("adam"), STEPS - 1);  // resume after STEPS - 1 iterations
  // Gradient set 2, the same one the uninterrupted run used in its third step.
  resumed.step(*ctx.opt(), STEPS - 1);
  EXPECT_LE(closeness(get(resumed.w.param()), get(through.w.param()), 1e-7, 1e-6), 1);
  EXPECT_LE(closeness(get(resumed.b.param()), get(through.b.param()), 1e-7, 1e-6), 1);
}

TEST(Optimizer, SettingsAndFailures) {
  DNXContext<float> ctx(3);
  // No optimizer exists before the first init.
  EXPECT_EQ(ctx.opt(), nullptr);
  dnxns::Optimizer plain;
  ctx.init(plain, 0);
  // An empty description gives a rate of 1e-4.
  EXPECT_FLOAT_EQ(ctx.opt()->learningRate(), 1e-4f);
  ctx.opt()->setLearningRate(0);
  // A rate of 0 is ignored, so the earlier rate stays.
  EXPECT_FLOAT_EQ(ctx.opt()->learningRate(), 1e-4f);

  // Momentum 0.9, rate 0.01, g = 1: the first step moves w by -0.01, the second by -0.019.
  dnxns::Optimizer sgd;
  sgd.set_learning_rate(0.01f);
  sgd.mutable_sgd()->set_momentum(0.9f);
  ctx.init(sgd, 0);
  // Kept so the test can show that the failed inits below leave this optimizer installed.
  DNXOptimizer<float>* installed = ctx.opt();
  dnxns::Optimizer bad;
  // beta1 of 1.0 is refused with the message checked below.
  bad.mutable_adam()->set_beta1(1.0f);
  EXPECT_EQ(vextest::messageOf([&] { ctx.init(bad, 0); }), "Invalid Adam optimization parameters");
  dnxns::Optimizer badRms;
  badRms.mutable_rms_prop()->set_momentum(1.0f);
  EXPECT_EQ(vextest::messageOf([&] { ctx.init(badRms, 0); }), "invalid optimization momentum parameter");
  EXPECT_EQ(ctx.opt(), installed);
  // The failed constructions left the installed optimizer's device settings.
  DNXParameter<float> p;
  p.alloc(1, 1);
  // The gradient is 1 across the whole length, padding included. The value starts at 0, as a fresh
  // allocation is zeroed.
  put(p.param(), std::vector<float>(p.param().length(), 1.0f), SC_GRADIENT);
  ctx.opt()->update(p, false);
  EXPECT_NEAR(get(p.param())[0], -0.01f, 1e-7);
  // No endStep is called between the two updates, yet the momentum still carries over.
  ctx.opt()->update(p, false);
  EXPECT_NEAR(get(p.param())[0], -0.029f, 1e-7);

  // L2 0.5, rate 0.1: the step uses g + 0.1 w; the parameter keeps g. L1 ignores a value of 0.
  dnxns::Optimizer reg;
  reg.set_learning_rate(0.1f);
  reg.set_l2_loss(0.5f);
  reg.set_l1_loss(1.0f);
  ctx.init(reg, 0);
  DNXParameter<float> q;
  q.alloc(2, 1);
  put(q.param(), imageOf(q.param(), {2.0f, 0.0f}, 0));
  put(q.param(), imageOf(q.param(), {1.0f, 1.0f}, 0), SC_GRADIENT);
  ctx.opt()->update(q, false);
  const std::vector<float> v = get(q.param());
  // Trace: 2 - 0.1 * (1 + 0.2 + 0.1) = 2 - 0.13 = 1.87. The extra 0.1 appears only for the nonzero
  // weight, as the zero weight's result below shows.
  EXPECT_NEAR(v[0], 2.0f - 0.1f * (1.0f + 0.1f * 2.0f + 0.1f), 1e-6);
  // With w = 0 only the plain gradient step remains: 0 - 0.1 * 1 = -0.1.
  EXPECT_NEAR(v[1], -0.1f * 1.0f, 1e-6);
  // The stored gradient is still the 1 written above and does not include the regularisation
  // terms.
  EXPECT_EQ(get(q.param(), SC_GRADIENT)[0], 1.0f);
}
